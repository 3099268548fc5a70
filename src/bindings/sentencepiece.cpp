// SentencePieceTokenizer: byte-fallback BPE models from tokenizer.json. Single documents
// use the object's own scratch (its word cache persists across calls); batches and files
// run on the object's batch workers, whose scratches persist across chunks and calls.
#include "bindings/sentencepiece.hpp"

#include <algorithm>
#include <memory>

#include "batch/batch.hpp"
#include "batch/sentencepiece_batch.hpp"
#include "bindings/args.hpp"
#include "bindings/batch_call.hpp"
#include "bindings/borrow.hpp"
#include "bindings/convert.hpp"
#include "bindings/docstrings.hpp"
#include "bindings/entry.hpp"
#include "bindings/inputs.hpp"
#include "bindings/outputs.hpp"
#include "bindings/report.hpp"
#include "bindings/token_ids.hpp"
#include "bindings/types.hpp"
#include "bindings/vocab_views.hpp"
#include "load_tokenizer/hf_sentencepiece.hpp"
#include "util/internal_error.hpp"

namespace quorvel::py {

namespace {

// Everything one tokenizer owns on the C++ side. Members are initialized in declaration order, and
// batch is built from the member `model`, since the parameter `m` has already been moved from.
// Keep `model` declared before `batch`, or the workers would be built from a model that does not
// exist yet.
struct SpState {
  explicit SpState(SentencePieceBPE&& m) : model(std::move(m)), scratch(new_sentencepiece_scratch()), batch(model) {}
  SentencePieceBPE model;        // read-only; shared by batch work on pool threads
  SentencePieceScratch scratch;  // encode and encode_no_normalize only
  SentencePieceBatchWorkers batch;
};

// The Python object holds only a raw owning pointer to its SpState, so the C++ members are
// constructed and destroyed separately from the Python allocation.
struct SentencePieceTokenizerObject {
  PyObject_HEAD
  SpState* state;
  BorrowFlag borrow;

  // Deleting a null pointer does nothing, and the pointer is cleared afterwards, so a repeated
  // call is harmless.
  void destroy() {
    delete state;
    state = nullptr;
  }
};

SentencePieceTokenizerObject* as_sp(PyObject* self) { return reinterpret_cast<SentencePieceTokenizerObject*>(self); }

// Access to the model, scratch and workers goes through here, so an object whose state is null
// ends in an internal error and not in a null dereference.
SpState& state_of(PyObject* self) {
  SentencePieceTokenizerObject* obj = as_sp(self);
  if (!obj->state) internal_error("SentencePieceTokenizer used before construction");
  return *obj->state;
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
// From here on the signatures also list `parallel`, apart from the positional names; the
// docstrings show it after the `*`, as keyword-only. The two that take `options` require it.
const Signature kEncodeBatch{"encode_batch", "SentencePieceTokenizer", kInputs, 1, 1, kParallel, 1};
const Signature kEncodeBatchList{"encode_batch_list", "SentencePieceTokenizer", kInputs, 1, 1, kParallel, 1};
const Signature kCompat{"_encode_batch_list_compat", "SentencePieceTokenizer", kInputsOptions, 2, 2, kParallel, 1};
const Signature kPadded{"encode_batch_padded", "SentencePieceTokenizer", kInputsOptions, 2, 2, kParallel, 1};
const Signature kEncodeFiles{"encode_files", "SentencePieceTokenizer", kSource, 1, 1, kParallel, 1};

PyObject* from_hf(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_object([&]() -> Ref {
    PyObject* a[1];
    bind_fastcall(kFromHf, args, nargs, kwnames, a);
    // Converted to a std::string while the lock is still held, because the work below must not
    // touch Python objects.
    std::string path = with_note("path", [&] { return to_path(a[0]); });
    // As BPETokenizer.from_hf: without the lock, and Ctrl-C stops it.
    Result<SentencePieceBPE> built = without_lock_interruptible([&](Interrupt* interrupt) -> Result<SentencePieceBPE> {
      // Both stages get the same interrupt. A failed read returns its report at once, and the
      // model is not built.
      Result<TokenizerJson> json = read_tokenizer_json(path, interrupt);
      if (!json) return std::move(json.error());
      return load_hf_sentencepiece(json.value(), interrupt);
    });  // the parsed records are released in there
    // Raised only here, with the lock held again, since setting an exception needs the
    // interpreter.
    if (!built) raise_report(built.error());
    return new_sentencepiece_tokenizer(std::move(built.value()));
  });
}

PyObject* encode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_object([&]() -> Ref {
    PyObject* a[1];
    bind_fastcall(kEncode, args, nargs, kwnames, a);
    // Exclusive although the model is only read: encoding changes the scratch with its word cache,
    // which two calls must not use at the same time.
    ExclusiveBorrow borrow(as_sp(self)->borrow);
    DocumentRef doc = extract_document(a[0]);
    // Bytes input may hold anything, so it is checked before the encoder sees it; a returned
    // message becomes a ValueError. Text documents skip the check.
    if (doc.kind != DocumentKind::Text) {
      if (auto err = check_document_utf8(doc.text)) raise(PyExc_ValueError, *err);
    }
    SpState& state = state_of(self);
    IdBuffer ids;
    encode_with_added_tokens(state.model, state.scratch, doc.text, ids);
    return numpy_from_ids(std::move(ids));
  });
}

PyObject* encode_no_normalize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_object([&]() -> Ref {
    PyObject* a[1];
    bind_fastcall(kEncodeNoNormalize, args, nargs, kwnames, a);
    ExclusiveBorrow borrow(as_sp(self)->borrow);
    // The argument goes through to_str and not extract_document, so the UTF-8 check of encode has
    // no counterpart here.
    std::string_view text = with_note("input", [&] { return to_str(a[0]); });
    SpState& state = state_of(self);
    IdBuffer ids;
    // Not a recursive call: the argument types select the encoder's overload of the same name. It
    // shares the scratch with encode, hence the exclusive borrow above.
    encode_no_normalize(state.model, state.scratch, text, ids);
    return numpy_from_ids(std::move(ids));
  });
}

PyObject* decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_object([&]() -> Ref {
    PyObject* a[1];
    bind_fastcall(kDecode, args, nargs, kwnames, a);
    // A shared borrow is enough, because decoding reads the model and leaves the scratch alone.
    SharedBorrow borrow(as_sp(self)->borrow);
    TokenIds tokens = with_note("tokens", [&] { return extract_token_ids(a[0]); });
    const std::string text = decode_sentencepiece(state_of(self).model, tokens.ids.data(), tokens.ids.size());
    // Returns bytes, not str: with byte-fallback tokens an id sequence can end in the middle of a
    // character, which is not valid UTF-8. The explicit length keeps NUL bytes.
    return Ref::check(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  });
}

BorrowFlag& borrow_of(PyObject* self) { return as_sp(self)->borrow; }

BatchTarget& batch_target_of(PyObject* self) { return state_of(self).batch; }

// Clamps before narrowing. A vocabulary of 4294967296 entries gives 4294967295 here, where a bare
// cast would wrap to 0.
uint32_t id_bound_of(PyObject* self) {
  return static_cast<uint32_t>(std::min<size_t>(state_of(self).model.vocab.size(), UINT32_MAX));
}

// Connects this class to the shared batch_entry and files_entry templates, which reach the borrow
// flag, the workers and the id bound through these three functions.
const BatchClass kBatchClass{borrow_of, batch_target_of, id_bound_of};

Ref get_vocab_size(const SentencePieceBPE& m) { return Ref::check(PyLong_FromSize_t(m.vocab.size())); }

Ref get_vocab(const SentencePieceBPE& m) { return vocab_to_dict(m.vocab); }

// In rank order, that is the order of the merges list.
Ref get_merges(const SentencePieceBPE& m) {
  // Rank comes first in each element, so the default pair comparison sorts by rank, with the
  // packed id pair deciding between equal ranks.
  std::vector<std::pair<uint32_t, uint64_t>> by_rank;
  by_rank.reserve(m.merges.size());
  for (const auto& [pair, merge] : m.merges) by_rank.emplace_back(merge.rank, pair);
  std::sort(by_rank.begin(), by_rank.end());
  // An id outside the vocabulary gives an empty view instead of an out-of-range read.
  auto token = [&](uint64_t id) { return id < m.vocab.size() ? m.vocab[id].view() : std::string_view(); };
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  pairs.reserve(by_rank.size());
  // The key packs the left id into the upper 32 bits and the right id into the lower:
  // 0x0000000500000007 stands for tokens 5 and 7. The views point into the vocabulary, which the
  // borrow in getter() covers until the list is built.
  for (const auto& [rank, pair] : by_rank) pairs.emplace_back(token(pair >> 32), token(pair & 0xFFFFFFFFu));
  return byte_pairs_to_list(pairs);
}

// PyGetSetDef needs a plain function pointer, so the body is a template argument and each property
// gets its own instantiation. The borrow check and the error handling are thus written once.
template <Ref (*Body)(const SentencePieceBPE&)>
PyObject* getter(PyObject* self, void*) {
  return guarded_object([&] {
    SharedBorrow borrow(as_sp(self)->borrow);
    return Body(state_of(self).model);
  });
}

PyObject* repr(PyObject* self) {
  return guarded_object([&] {
    SharedBorrow borrow(as_sp(self)->borrow);
    return make_str(describe_sentencepiece(state_of(self).model));
  });
}

// These flags must match the parameters of the entry functions: an argument array, its count and
// the keyword names.
constexpr int kMethod = METH_FASTCALL | METH_KEYWORDS;

// from_hf is static and ignores its self argument. The batch methods share one template and differ
// only in their signature and BatchForm, which selects the shape of the result.
PyMethodDef g_methods[] = {
    {"from_hf", as_cfunction(from_hf), kMethod | METH_STATIC, "from_hf(path)\n--\n\n"},
    {"encode", as_cfunction(encode), kMethod,
     "encode($self, input)\n--\n\nEncode a single document (str or UTF-8 bytes), with a pretoken "
     "cache\nthat persists across calls."},
    {"encode_no_normalize", as_cfunction(encode_no_normalize), kMethod, "encode_no_normalize($self, input)\n--\n\n"},
    {"decode", as_cfunction(decode), kMethod, "decode($self, tokens)\n--\n\n"},
    {"encode_batch", as_cfunction((batch_entry<&kBatchClass, &kEncodeBatch, BatchForm::Awkward>)), kMethod,
     "encode_batch($self, inputs, *, parallel=True)\n--\n\n"
     "Encode a batch of documents in parallel, releasing the GIL. Accepts\n"
     "the same inputs, returns the same awkward.Array shape, and honors the\n"
     "same `parallel` keyword as BPETokenizer.encode_batch. Documents must\n"
     "be valid UTF-8."},
    {"encode_batch_list", as_cfunction((batch_entry<&kBatchClass, &kEncodeBatchList, BatchForm::List>)), kMethod,
     "encode_batch_list($self, inputs, *, parallel=True)\n--\n\n"
     "See BPETokenizer.encode_batch_list: the same batch encode with its lists\n"
     "built natively, for the SentencePiece backend."},
    {"_encode_batch_list_compat", as_cfunction((batch_entry<&kBatchClass, &kCompat, BatchForm::Compat>)), kMethod,
     "_encode_batch_list_compat($self, inputs, options, *, parallel=True)\n--\n\n"
     "See BPETokenizer._encode_batch_list_compat: the same non-public\n"
     "compat entrypoint (row assembly options via _WrapTruncate), for the\n"
     "SentencePiece backend."},
    {"encode_batch_padded", as_cfunction((batch_entry<&kBatchClass, &kPadded, BatchForm::Padded>)), kMethod,
     "encode_batch_padded($self, inputs, options, *, parallel=True)\n--\n\n"
     "See BPETokenizer.encode_batch_padded: the same padded-matrix batch\n"
     "encode, for the SentencePiece backend."},
    {"encode_files", as_cfunction((files_entry<&kBatchClass, &kEncodeFiles>)), kMethod,
     "encode_files($self, source, *, parallel=True)\n--\n\n"
     "Encode all documents from files in parallel. Accepts the same\n"
     "sources, applies the same chunking policy, and honors the same\n"
     "`parallel` keyword as BPETokenizer.encode_files, and likewise\n"
     "returns an awkward.Array with one row of token ids per document."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make these attributes read-only. Each access to `vocab` or `merges` builds its
// result anew, so callers in a loop should keep it.
PyGetSetDef g_getset[] = {
    {"vocab_size", getter<get_vocab_size>, nullptr, doc::kVocabSize, nullptr},
    {"vocab", getter<get_vocab>, nullptr, doc::kVocab, nullptr},
    {"merges", getter<get_merges>, nullptr, doc::kMerges, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const PyType_Slot g_slots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {0, nullptr},
};

}  // namespace

Ref new_sentencepiece_tokenizer(SentencePieceBPE&& model) {
  PyTypeObject* type = require_type(sentencepiece_tokenizer_type, "SentencePieceTokenizer");
  // The unique_ptr owns the state until the instance exists. If allocate_instance throws, the
  // model is freed on the way out; release() then hands it to the object, whose destroy() deletes
  // it.
  auto state = std::make_unique<SpState>(std::move(model));
  auto* obj = allocate_instance<SentencePieceTokenizerObject>(type);
  obj->state = state.release();
  // The flag needs placement new because allocation alone does not construct it; without this the
  // first borrow would read an object that was never initialized.
  new (&obj->borrow) BorrowFlag(0);
  return Ref::steal(reinterpret_cast<PyObject*>(obj));
}

BorrowFlag& sentencepiece_borrow_flag(PyObject* obj) { return as_sp(obj)->borrow; }

PyTypeObject* sentencepiece_tokenizer_type() {
  static PyTypeObject* type = nullptr;
  // The class is created on the first call and shared by later ones; after a throw the pointer is
  // still null and the build is tried again.
  if (!type) {
    static const ClassRecord record{"builtins.SentencePieceTokenizer",
                                    "",
                                    sizeof(SentencePieceTokenizerObject),
                                    false,
                                    false,
                                    dealloc_instance<SentencePieceTokenizerObject>,
                                    g_slots,
                                    g_methods,
                                    g_getset,
                                    nullptr};
    type = build_class(record);
  }
  return type;
}

}  // namespace quorvel::py
