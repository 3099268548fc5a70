// SentencePieceTokenizer: registered with its whole surface; its instances come only from
// tokenizer.json models with byte fallback, whose backend is not part of this build yet,
// so no instance can be made and every method reports the backend as unavailable.
#include "bindings/args.hpp"
#include "bindings/borrow.hpp"
#include "bindings/convert.hpp"
#include "bindings/docstrings.hpp"
#include "bindings/report.hpp"
#include "bindings/entry.hpp"
#include "bindings/types.hpp"
#include "load_tokenizer/hf.hpp"

namespace quorvel::py {

namespace {

struct SentencePieceTokenizerObject {
  PyObject_HEAD
  void* model;  // the backend's model and scratch, once it exists
  BorrowFlag borrow;

  void destroy() {}
};

[[noreturn]] void unavailable() {
  raise(PyExc_NotImplementedError, "the SentencePiece backend is not available in this build yet");
}

const char* const kPath[] = {"path"};
const char* const kInput[] = {"input"};
const char* const kTokens[] = {"tokens"};
const char* const kInputs[] = {"inputs"};
const char* const kInputsOptions[] = {"inputs", "options"};
const char* const kSource[] = {"source"};
const char* const kParallel[] = {"parallel"};

const Signature kFromHf{"from_hf", "SentencePieceTokenizer", kPath, 1, 1};
const Signature kEncode{"encode", "SentencePieceTokenizer", kInput, 1, 1};
const Signature kEncodeNoNormalize{"encode_no_normalize", "SentencePieceTokenizer", kInput, 1, 1};
const Signature kDecode{"decode", "SentencePieceTokenizer", kTokens, 1, 1};
const Signature kEncodeBatch{"encode_batch", "SentencePieceTokenizer", kInputs, 1, 1, kParallel, 1};
const Signature kEncodeBatchList{"encode_batch_list", "SentencePieceTokenizer", kInputs, 1, 1,
                                 kParallel, 1};
const Signature kCompat{"_encode_batch_list_compat", "SentencePieceTokenizer", kInputsOptions, 2,
                        2, kParallel, 1};
const Signature kPadded{"encode_batch_padded", "SentencePieceTokenizer", kInputsOptions, 2, 2,
                        kParallel, 1};
const Signature kEncodeFiles{"encode_files", "SentencePieceTokenizer", kSource, 1, 1, kParallel, 1};

template <const Signature* Sig>
PyObject* method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_object([&]() -> Ref {
    PyObject* a[4];
    bind_fastcall(*Sig, args, nargs, kwnames, a);
    unavailable();
  });
}

// Reads and parses the file so that unreadable and malformed files are reported as
// they will be; building the model needs the backend.
PyObject* from_hf(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_object([&]() -> Ref {
    PyObject* a[1];
    bind_fastcall(kFromHf, args, nargs, kwnames, a);
    std::string path = with_note("path", [&] { return to_path(a[0]); });
    {
      Result<TokenizerJson> json = read_tokenizer_json(path);
      if (!json) raise_report(json.error());
    }
    unavailable();
  });
}

PyObject* getter(PyObject*, void*) {
  return guarded_object([&]() -> Ref { unavailable(); });
}

PyObject* repr(PyObject*) {
  return guarded_object([&]() -> Ref { unavailable(); });
}

constexpr int kMethod = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef g_methods[] = {
    {"from_hf", as_cfunction(from_hf), kMethod | METH_STATIC, "from_hf(path)\n--\n\n"},
    {"encode", as_cfunction(method<&kEncode>), kMethod,
     "encode($self, input)\n--\n\nEncode a single document (str or UTF-8 bytes), with a pretoken "
     "cache\nthat persists across calls."},
    {"encode_no_normalize", as_cfunction(method<&kEncodeNoNormalize>), kMethod,
     "encode_no_normalize($self, input)\n--\n\n"},
    {"decode", as_cfunction(method<&kDecode>), kMethod, "decode($self, tokens)\n--\n\n"},
    {"encode_batch", as_cfunction(method<&kEncodeBatch>), kMethod,
     "encode_batch($self, inputs, *, parallel=True)\n--\n\n"
     "Encode a batch of documents in parallel, releasing the GIL. Accepts\n"
     "the same inputs, returns the same awkward.Array shape, and honors the\n"
     "same `parallel` keyword as BPETokenizer.encode_batch. Documents must\n"
     "be valid UTF-8."},
    {"encode_batch_list", as_cfunction(method<&kEncodeBatchList>), kMethod,
     "encode_batch_list($self, inputs, *, parallel=True)\n--\n\n"
     "See BPETokenizer.encode_batch_list: the same batch encode with its lists\n"
     "built natively, for the SentencePiece backend."},
    {"_encode_batch_list_compat", as_cfunction(method<&kCompat>), kMethod,
     "_encode_batch_list_compat($self, inputs, options, *, parallel=True)\n--\n\n"
     "See BPETokenizer._encode_batch_list_compat: the same non-public\n"
     "compat entrypoint (row assembly options via _WrapTruncate), for the\n"
     "SentencePiece backend."},
    {"encode_batch_padded", as_cfunction(method<&kPadded>), kMethod,
     "encode_batch_padded($self, inputs, options, *, parallel=True)\n--\n\n"
     "See BPETokenizer.encode_batch_padded: the same padded-matrix batch\n"
     "encode, for the SentencePiece backend."},
    {"encode_files", as_cfunction(method<&kEncodeFiles>), kMethod,
     "encode_files($self, source, *, parallel=True)\n--\n\n"
     "Encode all documents from files in parallel. Accepts the same\n"
     "sources, applies the same chunking policy, and honors the same\n"
     "`parallel` keyword as BPETokenizer.encode_files, and likewise\n"
     "returns an awkward.Array with one row of token ids per document."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_getset[] = {
    {"vocab_size", getter, nullptr, doc::kVocabSize, nullptr},
    {"vocab", getter, nullptr, doc::kVocab, nullptr},
    {"merges", getter, nullptr, doc::kMerges, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const PyType_Slot g_slots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {0, nullptr},
};

}  // namespace

PyTypeObject* sentencepiece_tokenizer_type() {
  static PyTypeObject* type = nullptr;
  if (!type) {
    static const ClassRecord record{"builtins.SentencePieceTokenizer", "",
                                    sizeof(SentencePieceTokenizerObject), false, false,
                                    dealloc_instance<SentencePieceTokenizerObject>, g_slots,
                                    g_methods, g_getset, nullptr};
    type = build_class(record);
  }
  return type;
}

}  // namespace quorvel::py
