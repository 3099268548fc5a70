// The training functions: `train_bpe` learns a byte-level BPE vocabulary from bytes, a
// path or a file source; `pretokenized_counts` shows the pretoken counts it learns from.
// Both hold the interpreter lock for the whole call (the counting and large merges run on
// the pool, which never touches Python objects) and print their progress lines to the
// process's own standard streams.
#include "bindings/train.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "batch/count_file_pretokens.hpp"
#include "batch/pretoken_counts.hpp"
#include "bindings/args.hpp"
#include "bindings/convert.hpp"
#include "bindings/entry.hpp"
#include "bindings/file_source_types.hpp"
#include "bindings/input_error.hpp"
#include "bindings/numpy_api.hpp"
#include "bpe_train/file_source_counts.hpp"
#include "bpe_train/merge_loop.hpp"
#include "bpe_train/words.hpp"
#include "input/file_read.hpp"
#include "input/input.hpp"
#include "util/debug_quote.hpp"
#include "util/internal_error.hpp"
#include "util/utf8.hpp"

namespace quorvel::py {

namespace {

constexpr std::string_view kDefaultSeparator = "<|endoftext|>";

std::string_view bytes_view(PyObject* obj) {
  return {PyBytes_AS_STRING(obj), static_cast<size_t>(PyBytes_GET_SIZE(obj))};
}

// None or absent: no separator; bytes (or a subclass): viewed in place.
std::optional<std::string_view> to_separator(PyObject* obj) {
  if (!obj || obj == Py_None) return std::nullopt;
  return with_note("separator", [&]() -> std::string_view {
    if (!PyBytes_Check(obj)) raise_not_instance(obj, "bytes");
    return bytes_view(obj);
  });
}

Ref bytes_object(std::string_view s) {
  return Ref::check(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// The extension of the last path component, as a path library reads it: the text after
// the last '.', except that a name whose only '.' is its first character has none.
std::string_view path_extension(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return {};
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

TieBreaking to_tie_breaking(std::string_view name) {
  if (name == "huggingface") return TieBreaking::HuggingFace;
  if (name == "raw_token_ids") return TieBreaking::RawTokenIds;
  if (name == "assembled_bytes") return TieBreaking::AssembledBytes;
  raise(PyExc_ValueError,
        "tie_breaking must be 'huggingface', 'raw_token_ids', or 'assembled_bytes', got " + debug_quote(name));
}

Ref training_result_to_python(TrainingResult result) {
  Ref vocab = Ref::check(PyDict_New());
  for (size_t id = 0; id < result.vocab.size(); ++id) {
    Ref key = Ref::check(PyLong_FromSize_t(id));
    Ref value = bytes_object(result.vocab[id]);
    if (PyDict_SetItem(vocab.get(), key.get(), value.get()) < 0) throw_error_set();
    std::string().swap(result.vocab[id]);
  }
  Ref merges = Ref::check(PyList_New(static_cast<Py_ssize_t>(result.merges.size())));
  for (size_t i = 0; i < result.merges.size(); ++i) {
    Ref left = bytes_object(result.merges[i].first);
    Ref right = bytes_object(result.merges[i].second);
    PyObject* pair = PyTuple_Pack(2, left.get(), right.get());
    if (!pair) throw_error_set();
    PyList_SET_ITEM(merges.get(), static_cast<Py_ssize_t>(i), pair);
  }
  return Ref::check(PyTuple_Pack(2, vocab.get(), merges.get()));
}

Ref train_from_input(PyObject* in_data, uint64_t vocab_size, const std::vector<std::string>& special_tokens,
                     std::string_view tie_breaking, std::optional<std::string_view> separator_arg) {
  if (vocab_size >= (uint64_t{1} << 32)) internal_error("vocab_size must be less than 2^32");
  const TieBreaking mode = to_tie_breaking(tie_breaking);
  const std::string_view separator = separator_arg.value_or(kDefaultSeparator);

  import_numpy_before_pool(true);  // numpy_api.hpp
  PretokenCounts counts;
  FileBuffer corpus;  // the bytes of a path input, which the counts' keys borrow
  if (auto source = extract_file_source(in_data)) {
    auto counted = without_lock_interruptible([&](Interrupt* interrupt) { return count_file_source(*source, interrupt); });
    if (!counted.ok()) raise_input_error(counted.error(), "FileSource processing failed: ");
    counts = std::move(counted.value());
  } else if (PyBytes_Check(in_data)) {
    // bytes cannot change: the lock may be released while they are read.
    const std::string_view text = bytes_view(in_data);
    counts = without_lock_interruptible(
        [&](Interrupt* interrupt) { return count_pretokens_parallel(text, separator, interrupt); });
  } else {
    std::string path;
    if (failed_with_python_error([&] { path = to_path(in_data); }))
      FailedReading().replace(PyExc_TypeError, "in_data must be bytes, a path, or a FileSource");
    if (path_extension(path) == "parquet")
      raise(PyExc_RuntimeError, "The 'parquet' feature is not enabled in this build, cannot read parquet files");
    if (classify_path(path).compression != Compression::None) {
      // Decompressed as encode_files reads the path, and streamed: memory stays bounded by
      // the pieces in flight, not by what the file decodes to. Its errors read
      // "{path}: {reason}", as after the prefix of a plain path's.
      const FileFormat format = TextFormat{std::string(separator)};
      auto counted = without_lock_interruptible(
          [&](Interrupt* interrupt) { return count_file_pretokens(format, path, interrupt); });
      if (!counted.ok()) raise_input_error(counted.error(), "Failed to open file ");
      counts = std::move(counted.value());
    } else {
      // Without the lock, and stopped by Ctrl-C while a pipe waits.
      auto read = without_lock_interruptible([&](Interrupt* interrupt) {
        const ReadCancel cancel(interrupt);
        return read_file(path, true, &cancel);
      });
      if (!read.ok()) raise(PyExc_OSError, "Failed to open file " + utf8_lossy(path) + ": " + read.error().text);
      corpus = std::move(read.value());
      counts = without_lock_interruptible(
          [&](Interrupt* interrupt) { return count_pretokens_parallel(corpus.view(), separator, interrupt); });
    }
  }

  TrainingResult result = without_lock_interruptible([&](Interrupt* interrupt) {
    TrainingInput input = prepare_training(std::move(counts), interrupt);
    return learn_merges(std::move(input), special_tokens, vocab_size, mode, interrupt);
  });
  return training_result_to_python(std::move(result));
}

const char* const kTrainParams[] = {"in_data", "vocab_size", "special_tokens", "tie_breaking", "separator"};
const Signature kTrainSignature{"train_bpe", nullptr, kTrainParams, 5, 3};

PyObject* train_bpe(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_object([&]() -> Ref {
    PyObject* a[5];
    bind_fastcall(kTrainSignature, args, nargs, kwnames, a);
    const uint64_t vocab_size = with_note("vocab_size", [&] { return to_u64(a[1]); });
    std::vector<std::string> special_tokens = with_note("special_tokens", [&] {
      std::vector<Ref> items = sequence_items(a[2]);
      std::vector<std::string> out;
      out.reserve(items.size());
      for (const Ref& item : items) out.emplace_back(to_str(item.get()));
      return out;
    });
    const std::string_view tie_breaking =
        a[3] ? with_note("tie_breaking", [&] { return to_str(a[3]); }) : std::string_view("huggingface");
    const std::optional<std::string_view> separator = to_separator(a[4]);
    return train_from_input(a[0], vocab_size, special_tokens, tie_breaking, separator);
  });
}

const char* const kCountParams[] = {"text", "separator"};
const Signature kCountSignature{"pretokenized_counts", nullptr, kCountParams, 2, 1};

PyObject* pretokenized_counts(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_object([&]() -> Ref {
    PyObject* a[2];
    bind_fastcall(kCountSignature, args, nargs, kwnames, a);
    if (!PyBytes_Check(a[0])) with_note("text", [&]() -> int { raise_not_instance(a[0], "bytes"); });
    const std::string_view separator = to_separator(a[1]).value_or(kDefaultSeparator);
    const std::string_view text = bytes_view(a[0]);
    import_numpy_before_pool(true);  // numpy_api.hpp
    const PretokenCounts counts = without_lock_interruptible(
        [&](Interrupt* interrupt) { return count_pretokens_parallel(text, separator, interrupt); });
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(counts.size())));
    Py_ssize_t i = 0;
    for (const auto& [key, count] : counts.map) {
      check_signals_at(static_cast<uint64_t>(i));  // the slots not yet filled are empty
      Ref piece = bytes_object(key.view());
      Ref n = Ref::check(PyLong_FromUnsignedLongLong(count));
      PyObject* pair = PyTuple_Pack(2, piece.get(), n.get());
      if (!pair) throw_error_set();
      PyList_SET_ITEM(list.get(), i++, pair);
    }
    return list;
  });
}

PyMethodDef g_train_def = {"train_bpe", as_cfunction(train_bpe), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
                           "train_bpe(in_data, vocab_size, special_tokens, tie_breaking=\"huggingface\", "
                           "separator=None)\n--\n\n"};
PyMethodDef g_count_def = {"pretokenized_counts", as_cfunction(pretokenized_counts),
                           METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
                           "pretokenized_counts(text, separator=None)\n--\n\n"};

}  // namespace

PyMethodDef* train_bpe_def() { return &g_train_def; }
PyMethodDef* pretokenized_counts_def() { return &g_count_def; }

}  // namespace quorvel::py
