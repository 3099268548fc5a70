#include "bindings/bridge.hpp"

#include <algorithm>
#include <cstring>

#include "batch/batch.hpp"
#include "batch/batch_output.hpp"
#include "batch/bpe_hooks.hpp"
#include "batch/encode_files.hpp"
#include "batch/plan.hpp"
#include "bpe/encode.hpp"
#include "bindings/args.hpp"
#include "bindings/batch_call.hpp"
#include "bindings/bpe_tokenizer.hpp"
#include "bindings/convert.hpp"
#include "bindings/entry.hpp"
#include "bindings/file_source_types.hpp"
#include "bindings/input_error.hpp"
#include "bindings/gil.hpp"
#include "bindings/inputs.hpp"
#include "bindings/outputs.hpp"
#include "bindings/token_ids.hpp"
#include "util/internal_error.hpp"

namespace quorvel::py {

namespace {

BpeState& state_of(PyObject* self) {
  BpeTokenizerObject* obj = as_bpe(self);
  if (!obj->state) internal_error("BPETokenizer used before construction");
  return *obj->state;
}

// ---- single documents ----

const char* const kInput[] = {"input"};
const Signature kEncode{"encode", "BPETokenizer", kInput, 1, 1};

IdBuffer encode_document(Tokenizer& tok, std::string_view text) {
  IdBuffer ids;
  encode_text(tok, reinterpret_cast<const uint8_t*>(text.data()), text.size(), ids);
  return ids;
}

const char* const kTokens[] = {"tokens"};
const Signature kDecode{"decode", "BPETokenizer", kTokens, 1, 1};

// ---- batches ----

const char* const kInputs[] = {"inputs"};
const char* const kInputsOptions[] = {"inputs", "options"};
const char* const kParallel[] = {"parallel"};
const Signature kEncodeBatch{"encode_batch", "BPETokenizer", kInputs, 1, 1, kParallel, 1};
const Signature kEncodeBatchList{"encode_batch_list", "BPETokenizer", kInputs, 1, 1, kParallel, 1};
const Signature kCompat{"_encode_batch_list_compat", "BPETokenizer", kInputsOptions, 2, 2,
                        kParallel, 1};
const Signature kPadded{"encode_batch_padded", "BPETokenizer", kInputsOptions, 2, 2, kParallel, 1};

BatchTarget batch_target(BpeState& state) {
  return BatchTarget{state.workers, state.serial, state.main, bpe_encode_hooks()};
}

Ref batch_method(const Signature& sig, BatchForm form, PyObject* self, PyObject* const* args,
                 Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  bind_fastcall(sig, args, nargs, kwnames, a);
  BpeTokenizerObject* obj = as_bpe(self);
  SharedBorrow borrow(obj->borrow);
  BpeState& state = state_of(self);
  BatchCall call = read_batch_call(sig, form, a);
  BatchOutput batch;
  if (!call.inputs.documents.empty()) {
    scan_forbidden(call);
    // Python may change the environment whenever the lock is released.
    const bool lpt = lpt_enabled();
    batch = without_lock(
        [&] { return batch_encode(batch_target(state), call.inputs.documents, call.parallel, lpt); });
  }
  const size_t vocab = state.main.vocab->size();
  return batch_result(form, call, std::move(batch), static_cast<uint32_t>(std::min<size_t>(vocab, UINT32_MAX)));
}

const char* const kSource[] = {"source"};
const Signature kEncodeFiles{"encode_files", "BPETokenizer", kSource, 1, 1, kParallel, 1};

}  // namespace

PyObject* bpe_encode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_object([&] {
    PyObject* a[1];
    bind_fastcall(kEncode, args, nargs, kwnames, a);
    ExclusiveBorrow borrow(as_bpe(self)->borrow);
    DocumentRef doc = extract_document(a[0]);
    IdBuffer ids = encode_document(state_of(self).main, doc.text);
    return numpy_from_ids(std::move(ids));
  });
}

PyObject* bpe_decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_object([&] {
    PyObject* a[1];
    bind_fastcall(kDecode, args, nargs, kwnames, a);
    SharedBorrow borrow(as_bpe(self)->borrow);
    TokenIds tokens = with_note("tokens", [&] { return extract_token_ids(a[0]); });
    const Vocab& vocab = *state_of(self).main.vocab;
    size_t total = 0;
    for (uint32_t id : tokens.ids) {
      if (id >= vocab.size()) {
        raise(PyExc_ValueError, "token id " + std::to_string(id) +
                                    " is out of range for a vocabulary of " +
                                    std::to_string(vocab.size()) + " tokens");
      }
      total += vocab[id].size();
    }
    Ref out = Ref::check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total)));
    char* dst = PyBytes_AS_STRING(out.get());
    for (uint32_t id : tokens.ids) {
      std::string_view token = vocab[id].view();
      if (!token.empty()) std::memcpy(dst, token.data(), token.size());
      dst += token.size();
    }
    return out;
  });
}

PyObject* bpe_encode_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return guarded_object(
      [&] { return batch_method(kEncodeBatch, BatchForm::Awkward, self, args, nargs, kwnames); });
}

PyObject* bpe_encode_batch_list(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return guarded_object(
      [&] { return batch_method(kEncodeBatchList, BatchForm::List, self, args, nargs, kwnames); });
}

PyObject* bpe_encode_batch_list_compat(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  return guarded_object(
      [&] { return batch_method(kCompat, BatchForm::Compat, self, args, nargs, kwnames); });
}

PyObject* bpe_encode_batch_padded(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return guarded_object(
      [&] { return batch_method(kPadded, BatchForm::Padded, self, args, nargs, kwnames); });
}

PyObject* bpe_encode_files(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return guarded_object([&]() -> Ref {
    PyObject* a[2];
    bind_fastcall(kEncodeFiles, args, nargs, kwnames, a);
    SharedBorrow borrow(as_bpe(self)->borrow);
    const bool parallel = parallel_flag(a[1]);
    const FileSourceSpec spec = resolve_encode_source(a[0]);
    const bool lpt = lpt_enabled();
    BpeState& state = state_of(self);
    InputResult<BatchOutput> result =
        without_lock([&] { return encode_files(batch_target(state), spec, parallel, lpt); });
    if (!result.ok()) raise_input_error(result.error());
    return batch_to_awkward(std::move(result.value()));
  });
}

}  // namespace quorvel::py
