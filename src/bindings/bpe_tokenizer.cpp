/*
 * Defines the Python class BPETokenizer: its constructors, getters and method table, and the type
 * object built from them. A loader yields a Result, which is either raised as a Python error or
 * moved into a fresh object by new_bpe_tokenizer. The getters and repr read the `main` tokenizer
 * under a shared borrow. The batch and file methods use the common bodies of batch_call, which
 * reach this class through kBatchClass.
 */
#include "bindings/bpe_tokenizer.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/batch_call.hpp"
#include "bindings/bridge.hpp"
#include "bindings/convert.hpp"
#include "bindings/docstrings.hpp"
#include "bindings/entry.hpp"
#include "bindings/report.hpp"
#include "bindings/types.hpp"
#include "bindings/vocab_views.hpp"
#include "load_tokenizer/hf.hpp"
#include "load_tokenizer/hf_bpe.hpp"
#include "load_tokenizer/tiktoken.hpp"
#include "util/internal_error.hpp"

namespace quorvel::py {

Ref new_bpe_tokenizer(Tokenizer&& tok) {
  // Fetched before the state is made, so a missing type fails before anything is moved out of
  // `tok`.
  PyTypeObject* type = require_type(bpe_tokenizer_type, "BPETokenizer");
  // The unique_ptr owns the state until the object exists; if the allocation throws, the state is
  // freed and nothing leaks.
  auto state = std::make_unique<BpeState>(std::move(tok));
  auto* obj = allocate_instance<BpeTokenizerObject>(type);
  obj->state = state.release();
  // The flag is constructed in place inside the already allocated object. Its argument is ignored:
  // a flag always starts free.
  new (&obj->borrow) BorrowFlag(0);
  // The returned Ref takes over the one reference to the new object instead of adding another.
  return Ref::steal(reinterpret_cast<PyObject*>(obj));
}

namespace {

// A rank file may be a pipe that no writer opens yet, and a large one takes a third of a
// second to load: other threads run meanwhile, and Ctrl-C stops it.
Tokenizer load_or_raise(const std::string& path) {
  // Only the load itself runs without the lock. The error, if there is one, travels back in the
  // Result because raising it needs the lock.
  Result<Tokenizer> loaded =
      without_lock_interruptible([&](Interrupt* interrupt) { return load_tiktoken(path, interrupt); });
  if (!loaded) raise_report(loaded.error());
  return std::move(loaded.value());
}

// No parameters at all, so bind_tuple rejects any argument with a TypeError.
const Signature kNew{"__new__", "BPETokenizer", nullptr, 0, 0};

// The type argument goes unused, as new_bpe_tokenizer looks the type up itself. The vocabulary
// comes from the default path.
PyObject* bpe_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded_object([&] {
    // A null `out` is fine for this empty signature: there are no slots to clear, and any argument
    // raises before a slot would be written.
    bind_tuple(kNew, args, kwargs, nullptr);
    Result<std::string> path = default_vocabulary_path();
    if (!path) raise_report(path.error());
    return new_bpe_tokenizer(load_or_raise(path.value()));
  });
}

const char* const kPath[] = {"path"};
const Signature kFromTiktoken{"from_tiktoken", "BPETokenizer", kPath, 1, 1};
const Signature kFromHf{"from_hf", "BPETokenizer", kPath, 1, 1};

// Registered with METH_STATIC, so the first parameter carries no instance and is ignored.
PyObject* from_tiktoken(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_object([&] {
    PyObject* a[1];
    bind_fastcall(kFromTiktoken, args, nargs, kwnames, a);
    // Copied into a std::string while the lock is held, so the load does not touch the Python
    // object.
    std::string path = with_note("path", [&] { return to_path(a[0]); });
    return new_bpe_tokenizer(load_or_raise(path));
  });
}

PyObject* from_hf(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_object([&] {
    PyObject* a[1];
    bind_fastcall(kFromHf, args, nargs, kwnames, a);
    std::string path = with_note("path", [&] { return to_path(a[0]); });
    // A large file takes a good part of a second to load: other threads run meanwhile,
    // and Ctrl-C stops it.
    Result<Tokenizer> built = without_lock_interruptible([&](Interrupt* interrupt) -> Result<Tokenizer> {
      // The same interrupt is passed to the reading and the building, so either stage can be
      // stopped.
      Result<TokenizerJson> json = read_tokenizer_json(path, interrupt);
      // Moves the reading error into a Result<Tokenizer>; the lambda states its return type
      // because its two return statements would otherwise deduce different ones.
      if (!json) return std::move(json.error());
      return load_hf_bpe(json.value(), interrupt);
    });  // the parsed records are released in there, whatever the outcome
    if (!built) raise_report(built.error());
    return new_bpe_tokenizer(std::move(built.value()));
  });
}

// Returns a reference into the object's state, so callers keep a borrow for as long as they use
// it. An object without a state is reported as an internal error instead of being dereferenced.
const Tokenizer& main_of(PyObject* self) {
  BpeTokenizerObject* obj = as_bpe(self);
  if (!obj->state) internal_error("BPETokenizer used before construction");
  return obj->state->main;
}

// Turns a function over the tokenizer into a getter of the C signature that PyGetSetDef needs. The
// body is a template argument, so each attribute gets its own plain function pointer, and the
// closure pointer stays unused. The borrow lasts until the body has built its Python result.
template <Ref (*Body)(const Tokenizer&)>
PyObject* shared_getter(PyObject* self, void*) {
  return guarded_object([&] {
    SharedBorrow borrow(as_bpe(self)->borrow);
    return Body(main_of(self));
  });
}

Ref get_vocab_size(const Tokenizer& tok) { return Ref::check(PyLong_FromUnsignedLongLong(vocab_size(tok))); }

Ref get_vocab(const Tokenizer& tok) {
  // A tokenizer without a vocabulary gives an empty dict, not an error.
  if (!tok.vocab) return Ref::check(PyDict_New());
  return vocab_to_dict(*tok.vocab);
}

// Rebuilds the ordered merge list from a map that goes from a pair of ids to the merged id. The
// entries are copied out, sorted by merged id, and only then translated to token bytes: the sort
// needs the map's own ids, which the translation replaces.
Ref get_merges(const Tokenizer& tok) {
  struct Entry {
    uint32_t merged, left, right;
  };
  std::vector<Entry> entries;
  // Without a merge map the entries stay empty and the result is an empty list.
  if (tok.merges) {
    entries.reserve(tok.merges->size());
    // A key packs the left id into its upper 32 bits and the right id into its lower 32:
    // 0x0000000500000007 is left 5, right 7. The second cast drops the upper half.
    for (const auto& [pair, merged] : *tok.merges)
      entries.push_back({merged, static_cast<uint32_t>(pair >> 32), static_cast<uint32_t>(pair)});
  }
  // The merge map's own ids are the priority (merge-list order when it was renumbered).
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.merged < b.merged; });
  const Vocab& vocab = *tok.vocab;
  // Null when the merge map already uses vocabulary ids; otherwise a table from the map's ids to
  // those of the vocabulary.
  const uint32_t* to_token = tok.to_token();
  auto token = [&](uint32_t id) {
    if (to_token) id = to_token[id];
    // An id past the end of the vocabulary becomes an empty byte string, so the pair keeps its
    // place in the list.
    return id < vocab.size() ? vocab[id].view() : std::string_view();
  };
  // These are views of the vocabulary's bytes, not copies, so they hold only while the tokenizer
  // does; the borrow in shared_getter covers the conversion to Python objects below.
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  pairs.reserve(entries.size());
  for (const Entry& e : entries) pairs.emplace_back(token(e.left), token(e.right));
  return byte_pairs_to_list(pairs);
}

// Does not look at the state, so batch_method can take the borrow first and leave that check to
// batch_target_of.
BorrowFlag& borrow_of(PyObject* self) { return as_bpe(self)->borrow; }

// The batch workers live in the same state as `main`, so an object without a state has to be
// refused here as well.
BatchTarget& batch_target_of(PyObject* self) {
  BpeTokenizerObject* obj = as_bpe(self);
  if (!obj->state) internal_error("BPETokenizer used before construction");
  return obj->state->batch;
}

uint32_t id_bound_of(PyObject* self) {
  // Clamped before the cast, which would otherwise wrap: a size of 2^32 + 1 would become 1, while
  // the clamp gives 4294967295.
  return static_cast<uint32_t>(std::min<size_t>(main_of(self).vocab->size(), UINT32_MAX));
}

// The members follow the order of BatchClass: borrow, target, id_bound. The address of this object
// is a template argument of batch_entry and files_entry, so it must have static storage.
const BatchClass kBatchClass{borrow_of, batch_target_of, id_bound_of};

const char* const kInputs[] = {"inputs"};
const char* const kInputsOptions[] = {"inputs", "options"};
const char* const kParallel[] = {"parallel"};
const char* const kSource[] = {"source"};
// The two counts are the positional parameters and how many of them are required. `parallel` is
// keyword-only and, with no table of required flags given, optional; parallel_flag then takes it
// as true.
const Signature kEncodeBatch{"encode_batch", "BPETokenizer", kInputs, 1, 1, kParallel, 1};
const Signature kEncodeBatchList{"encode_batch_list", "BPETokenizer", kInputs, 1, 1, kParallel, 1};
// The options must stay second, because read_batch_call reads them from slot 1 and expects
// `parallel` right after the positional slots.
const Signature kCompat{"_encode_batch_list_compat", "BPETokenizer", kInputsOptions, 2, 2, kParallel, 1};
const Signature kPadded{"encode_batch_padded", "BPETokenizer", kInputsOptions, 2, 2, kParallel, 1};
const Signature kEncodeFiles{"encode_files", "BPETokenizer", kSource, 1, 1, kParallel, 1};

// Takes the same shared borrow as the getters, so repr raises while an exclusive borrow is held.
PyObject* bpe_repr(PyObject* self) {
  return guarded_object([&] {
    SharedBorrow borrow(as_bpe(self)->borrow);
    return make_str(describe_tokenizer(main_of(self)));
  });
}

// With these flags the interpreter passes a vector of values and a tuple of keyword names, which
// is the layout bind_fastcall reads.
constexpr int kMethod = METH_FASTCALL | METH_KEYWORDS;

// The interpreter keeps pointers into this table, so it must live as long as the type; the null
// row marks its end. In each docstring the part before "--" is what Python shows as the text
// signature, so it has to agree with the Signature that binds the call. The batch rows differ only
// in the Signature and BatchForm they give to batch_entry.
PyMethodDef g_methods[] = {
    {"from_tiktoken", as_cfunction(from_tiktoken), kMethod | METH_STATIC, "from_tiktoken(path)\n--\n\n"},
    {"from_hf", as_cfunction(from_hf), kMethod | METH_STATIC, "from_hf(path)\n--\n\n"},
    {"encode", as_cfunction(bpe_encode), kMethod,
     "encode($self, input)\n--\n\n"
     "Encode a single document (str or bytes) with the main tokenizer,\n"
     "whose pretoken cache persists across calls."},
    {"encode_batch", as_cfunction((batch_entry<&kBatchClass, &kEncodeBatch, BatchForm::Awkward>)), kMethod,
     "encode_batch($self, inputs, *, parallel=True)\n--\n\n"
     "Encode a batch of documents in parallel on the worker pool, releasing the GIL.\n"
     "Takes a list of str or a list of bytes (all elements of the same\n"
     "type), or an awkward Array of strings/bytestrings \xe2\x80\x94 whose flat\n"
     "buffers are used directly, with no per-document Python objects. For\n"
     "files, use encode_files. Returns an awkward.Array with one row of\n"
     "token ids per document (a single flat buffer plus offsets, not one\n"
     "numpy array per document).\n\n"
     "Documents are grouped into chunks of at least MIN_CHUNK_BYTES (small\n"
     "batches are encoded serially), and a document larger than a chunk is\n"
     "split at pretoken-safe boundaries and reassembled with identical\n"
     "tokens \xe2\x80\x94 a single huge document still uses all cores. Chunks are\n"
     "encoded by pooled workers whose pretoken caches persist across calls.\n\n"
     "`parallel=False` encodes everything on the calling thread instead,\n"
     "with identical output, never touching the process-global thread pool\n"
     "\xe2\x80\x94 for calls inside multiprocessing worker processes (the\n"
     "quorvelin.Tokenizer wrapper detects those and passes it\n"
     "automatically)."},
    {"encode_batch_list", as_cfunction((batch_entry<&kBatchClass, &kEncodeBatchList, BatchForm::List>)), kMethod,
     "encode_batch_list($self, inputs, *, parallel=True)\n--\n\n"
     "encode_batch returned as plain Python lists (one list of ints per\n"
     "document), assembled natively for callers that need lists \xe2\x80\x94\n"
     "the same inputs and `parallel` keyword as encode_batch, which would otherwise\n"
     "convert the awkward result one Python object at a time."},
    {"_encode_batch_list_compat", as_cfunction((batch_entry<&kBatchClass, &kCompat, BatchForm::Compat>)), kMethod,
     "_encode_batch_list_compat($self, inputs, options, *, parallel=True)\n--\n\n"
     "Non-public entrypoint for the compat wrappers: encode_batch_list\n"
     "with row assembly options (`options` is a _WrapTruncate \xe2\x80\x94\n"
     "prefix/suffix wrapping, max_tokens truncation, and the fused\n"
     "forbidden-specials scan, which raises SpecialTokenFound on any hit)."},
    {"encode_batch_padded", as_cfunction((batch_entry<&kBatchClass, &kPadded, BatchForm::Padded>)), kMethod,
     "encode_batch_padded($self, inputs, options, *, parallel=True)\n--\n\n"
     "encode_batch assembled into one padded/truncated (rows x width)\n"
     "uint32 matrix plus each row's real length, serving the compatibility\n"
     "APIs \xe2\x80\x94 see src/bindings/padding for the semantics (`options` is a\n"
     "PadTruncate) and quorvelin.Tokenizer.encode_batch_padded for the\n"
     "friendly keyword signature."},
    {"encode_files", as_cfunction((files_entry<&kBatchClass, &kEncodeFiles>)), kMethod,
     "encode_files($self, source, *, parallel=True)\n--\n\n"
     "Encode all documents from files in parallel, releasing the GIL.\n"
     "Returns an awkward.Array with one row of token ids per document.\n\n"
     "`source` is a TextFileSource / JsonlFileSource, a single path, or a\n"
     "list of paths (defaults per extension: .jsonl \xe2\x86\x92 JSONL with field\n"
     "\"text\", anything else \xe2\x86\x92 plain text with each file as one document).\n"
     "Everything happens in C++: files are mmapped (or decompressed into\n"
     "memory for .gz/.zst) and cut into chunks at document boundaries; a\n"
     "file that is one huge document is split at pretoken-safe boundaries\n"
     "and reassembled with identical tokens, so it still uses all cores.\n"
     "Chunks are encoded by pooled workers whose pretoken caches persist\n"
     "across calls.\n\n"
     "`parallel=False` loads and encodes everything on the calling thread\n"
     "instead, with identical output, never touching the process-global\n"
     "thread pool \xe2\x80\x94 for calls inside multiprocessing worker processes (the\n"
     "quorvelin.Tokenizer wrapper detects those and passes it\n"
     "automatically)."},
    {"decode", as_cfunction(bpe_decode), kMethod, "decode($self, tokens)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The null after each getter is the absent setter, which makes the attribute read-only from
// Python.
PyGetSetDef g_getset[] = {
    {"vocab_size", shared_getter<get_vocab_size>, nullptr, doc::kVocabSize, nullptr},
    {"vocab", shared_getter<get_vocab>, nullptr, doc::kVocab, nullptr},
    {"merges", shared_getter<get_merges>, nullptr, doc::kMerges, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Only creation and repr are listed as slots; the deallocator goes into the class record. The zero
// row ends the list.
const PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(bpe_new)},
    {Py_tp_repr, reinterpret_cast<void*>(bpe_repr)},
    {0, nullptr},
};

}  // namespace

PyTypeObject* bpe_tokenizer_type() {
  static PyTypeObject* type = nullptr;
  // Built on the first request and then shared by all callers. If build_class throws, the pointer
  // stays null and the next call tries again.
  if (!type) {
    // The instance size and the deallocator must name the same struct that new_bpe_tokenizer
    // allocates, or objects would be laid out or torn down wrongly.
    static const ClassRecord record{"builtins.BPETokenizer",
                                    "BPETokenizer()\n--\n\n",
                                    sizeof(BpeTokenizerObject),
                                    false,
                                    true,
                                    dealloc_instance<BpeTokenizerObject>,
                                    g_slots,
                                    g_methods,
                                    g_getset,
                                    nullptr};
    type = build_class(record);
  }
  return type;
}

}  // namespace quorvel::py
