#include "bindings/batch_call.hpp"

#include "bindings/convert.hpp"
#include "bpe/id_block_cache.hpp"
#include "bindings/gil.hpp"
#include "bindings/matcher.hpp"
#include "bindings/outputs.hpp"
#include "bindings/special_token_found.hpp"
#include "util/internal_error.hpp"

namespace quorvel::py {

bool parallel_flag(PyObject* arg) {
  return arg ? with_note("parallel", [&] { return to_bool(arg); }) : true;
}

BatchCall read_batch_call(const Signature& sig, BatchForm form, PyObject* const* a) {
  BatchCall call;
  call.wrap = &default_wrap_options();
  if (form == BatchForm::Compat) call.wrap = &extract_wrap_options(a[1], call.options_holder);
  if (form == BatchForm::Padded) call.pad = extract_pad_options(a[1]);
  call.parallel = parallel_flag(a[sig.n_positional]);
  call.inputs = read_batch_inputs(a[0]);
  return call;
}

void scan_forbidden(const BatchCall& call) {
  if (!call.wrap->matcher || call.inputs.documents.empty()) return;
  std::vector<uint64_t> found = without_lock(
      [&] { return scan_forbidden_patterns(*call.wrap->matcher, call.inputs.documents, call.parallel); });
  if (!found.empty()) raise_special_token_found(found);
}

Ref batch_result(BatchForm form, BatchCall& call, BatchOutput&& batch, uint32_t id_bound) {
  // The documents' objects are no longer needed once the ids exist.
  drop_items(call.inputs.elements);
  call.inputs = BatchInputs();
  switch (form) {
    case BatchForm::Awkward:
      return batch_to_awkward(std::move(batch));
    case BatchForm::List:
    case BatchForm::Compat: {
      Ref rows = wrap_rows(batch, *call.wrap, id_bound, call.parallel);
      recycle_id_block(std::move(batch.ids));
      return rows;
    }
    case BatchForm::Padded: {
      auto assembled = without_lock([&] {
        return assemble_padded_matrix(batch.ids.data(), batch.ids.size(), batch.counts.data(), batch.counts.size(),
                                      call.pad, call.parallel);
      });
      if (auto* message = std::get_if<std::string>(&assembled)) raise(PyExc_ValueError, *message);
      batch = BatchOutput();
      return padded_matrix_to_python(std::move(std::get<PaddedMatrix>(assembled)));
    }
  }
  internal_error("unknown batch form");
}

}  // namespace quorvel::py
