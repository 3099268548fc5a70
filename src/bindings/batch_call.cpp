/*
 * Carries the batch and file methods from bound Python arguments to a Python result. A batch call
 * borrows the object, reads its options and documents, gets NumPy ready, scans for forbidden
 * patterns, encodes, and hands the ids to batch_result. The scan, the encode and the padding run
 * with the interpreter lock released; their failures and hits come back as values and are raised
 * once it is held again.
 */
#include "bindings/batch_call.hpp"

#include "batch/encode_files.hpp"
#include "batch/plan.hpp"
#include "bindings/convert.hpp"
#include "bindings/file_source_types.hpp"
#include "bindings/input_error.hpp"
#include "bpe/id_block_cache.hpp"
#include "bindings/gil.hpp"
#include "bindings/matcher.hpp"
#include "bindings/numpy_api.hpp"
#include "bindings/outputs.hpp"
#include "bindings/special_token_found.hpp"
#include "util/internal_error.hpp"

namespace quorvel::py {

bool parallel_flag(PyObject* arg) {
  return arg ? with_note("parallel", [&] { return to_bool(arg); }) : true;
}

BatchCall read_batch_call(const Signature& sig, BatchForm form, PyObject* const* a) {
  BatchCall call;
  // Set for every form, since scan_forbidden and batch_result dereference `wrap` without a null
  // check.
  call.wrap = &default_wrap_options();
  if (form == BatchForm::Compat) call.wrap = &extract_wrap_options(a[1], call.options_holder);
  if (form == BatchForm::Padded) call.pad = extract_pad_options(a[1]);
  // The first keyword-only slot follows the positional ones: index 1 for inputs alone, 2 when
  // options are present.
  call.parallel = parallel_flag(a[sig.n_positional]);
  call.inputs = read_batch_inputs(a[0]);
  return call;
}

void scan_forbidden(const BatchCall& call) {
  if (!call.wrap->matcher || call.inputs.documents.empty()) return;
  std::vector<uint64_t> found =
      without_lock([&] { return scan_forbidden_patterns(*call.wrap->matcher, call.inputs.documents, call.parallel); });
  if (!found.empty()) raise_special_token_found(found);
}

Ref batch_result(BatchForm form, BatchCall& call, BatchOutput&& batch, uint32_t id_bound) {
  // The documents' objects are no longer needed once the ids exist.
  drop_items(call.inputs.elements);
  // From here on neither the documents nor their elements may be read.
  call.inputs = BatchInputs();
  switch (form) {
    case BatchForm::Awkward: return batch_to_awkward(std::move(batch));
    case BatchForm::List:
    case BatchForm::Compat: {
      // The List form shares this path with the default options that read_batch_call left in
      // `wrap`.
      return wrap_rows(std::move(batch), *call.wrap, id_bound, call.parallel);
    }
    case BatchForm::Padded: {
      auto assembled = without_lock([&] {
        return assemble_padded_matrix(batch.ids.data(), batch.ids.size(), batch.counts.data(), batch.counts.size(),
                                      call.pad, call.parallel);
      });
      if (auto* message = std::get_if<std::string>(&assembled)) raise(PyExc_ValueError, *message);
      // The matrix is complete, so the batch's ids need not stay in memory during the conversion.
      batch = BatchOutput();
      return padded_matrix_to_python(std::move(std::get<PaddedMatrix>(assembled)));
    }
  }
  internal_error("unknown batch form");
}

Ref batch_method(const BatchClass& cls, const Signature& sig, BatchForm form, PyObject* self, PyObject* const* args,
                 Py_ssize_t nargs, PyObject* kwnames) {
  // bind_fastcall writes sig.size() slots, so a signature used here may have at most three
  // parameters: inputs, options and parallel.
  PyObject* a[3];
  bind_fastcall(sig, args, nargs, kwnames, a);
  // Held to the end of the call, on errors too: other Python threads can run while the lock is
  // released, and an exclusive borrow by one of them must fail meanwhile.
  SharedBorrow borrow(cls.borrow(self));
  BatchTarget& target = cls.target(self);
  BatchCall call = read_batch_call(sig, form, a);
  // Before the work, which may make the pool (numpy_api.hpp).
  if (form == BatchForm::Awkward || form == BatchForm::Padded) {
    ensure_numpy();
  } else {
    import_numpy_before_pool(call.parallel);
  }
  BatchOutput batch;
  // An empty batch skips the scan and the encode, and batch_result turns the empty output into the
  // requested form.
  if (!call.inputs.documents.empty()) {
    scan_forbidden(call);
    BatchSettings settings;
    settings.parallel = call.parallel;
    // Python may change the environment whenever the lock is released.
    settings.lpt = lpt_enabled();
    // Awkward content is bytes: only a list of str is known to be UTF-8.
    settings.known_utf8 = !call.inputs.awkward && call.inputs.kind == DocumentKind::Text;
    InputResult<BatchOutput> r = without_lock_interruptible([&](Interrupt* interrupt) {
      settings.interrupt = interrupt;
      return batch_encode(target, call.inputs.documents, settings);
    });
    if (!r) raise_input_error(r.error());
    batch = std::move(r.value());
  }
  return batch_result(form, call, std::move(batch), cls.id_bound(self));
}

Ref files_method(const BatchClass& cls, const Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames) {
  PyObject* a[2];
  bind_fastcall(sig, args, nargs, kwnames, a);
  SharedBorrow borrow(cls.borrow(self));
  BatchSettings settings;
  settings.parallel = parallel_flag(a[1]);
  // The Python argument becomes a plain spec while the lock is still held, because encode_files
  // runs without it.
  const FileSourceSpec spec = resolve_encode_source(a[0]);
  settings.lpt = lpt_enabled();
  BatchTarget& target = cls.target(self);
  ensure_numpy();  // before the work, which may make the pool (numpy_api.hpp)
  InputResult<BatchOutput> result = without_lock_interruptible([&](Interrupt* interrupt) {
    settings.interrupt = interrupt;
    return encode_files(target, spec, settings);
  });
  if (!result) raise_input_error(result.error());
  return batch_to_awkward(std::move(result.value()));
}

}  // namespace quorvel::py
