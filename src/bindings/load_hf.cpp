// load_hf_json: a tokenizer from tokenizer.json contents held in memory.
#include "bindings/load_hf.hpp"

#include <cstring>
#include <string>
#include <string_view>
#include <variant>

#include "bindings/args.hpp"
#include "bindings/bpe_tokenizer.hpp"
#include "bindings/convert.hpp"
#include "bindings/entry.hpp"
#include "bindings/report.hpp"
#include "bindings/sentencepiece.hpp"
#include "load_tokenizer/hf_sentencepiece.hpp"
#include "load_tokenizer/hf.hpp"
#include "load_tokenizer/hf_bpe.hpp"

namespace quorvel::py {

namespace {

// The text of `data`: a str's UTF-8 form, a bytes buffer in place, or a copy of a
// bytearray's contents (kept in `copy`).
std::string_view tokenizer_json_text(PyObject* data, std::string& copy) {
  if (PyUnicode_Check(data)) {
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(data, &len);
    if (!text) throw_error_set();  // a lone surrogate: its UnicodeEncodeError
    return {text, static_cast<size_t>(len)};
  } else if (PyBytes_Check(data)) {
    return {PyBytes_AS_STRING(data), static_cast<size_t>(PyBytes_GET_SIZE(data))};
  } else if (PyByteArray_Check(data)) {
    copy.assign(PyByteArray_AS_STRING(data), static_cast<size_t>(PyByteArray_GET_SIZE(data)));
    return copy;
  }
  raise(PyExc_TypeError, "expected tokenizer.json contents as str or bytes, got " + type_str(data));
}

// What the contents give: a SentencePiece model for byte_fallback, a BPE one otherwise,
// or the refusal.
using Built = std::variant<ErrorReport, SentencePieceBPE, Tokenizer>;

// Reads `text`, which stays put (a str's or bytes' buffer, or a copy) while the lock is
// released; touches no Python object.
Built build_from_json(std::string_view text, Interrupt* interrupt) {
  JsonResult<TokenizerJson> json = parse_tokenizer_json(text, interrupt);
  if (!json) {
    ErrorReport error = tokenizer_json_parse_error(std::move(json.error()));
    if (auto hint = tokenizer_json_hint(text)) error.notes.push_back(std::move(*hint));
    return error;
  }
  if (json.value().model.byte_fallback) {
    Result<SentencePieceBPE> built = load_hf_sentencepiece(json.value(), interrupt);
    if (!built) return std::move(built.error());
    return std::move(built.value());
  }
  Result<Tokenizer> built = load_hf_bpe(json.value(), interrupt);
  if (!built) return std::move(built.error());
  return std::move(built.value());
}

const char* const kParams[] = {"data"};
const Signature kSignature{"load_hf_json", nullptr, kParams, 1, 1};

PyObject* load_hf_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_object([&]() -> Ref {
    PyObject* a[1];
    bind_fastcall(kSignature, args, nargs, kwnames, a);
    std::string copy;
    std::string_view text = tokenizer_json_text(a[0], copy);
    // The records are released before the object is built, and without the lock.
    Built built = without_lock_interruptible([&](Interrupt* interrupt) { return build_from_json(text, interrupt); });
    if (auto* error = std::get_if<ErrorReport>(&built)) raise_report(*error);
    if (auto* sp = std::get_if<SentencePieceBPE>(&built)) return new_sentencepiece_tokenizer(std::move(*sp));
    return new_bpe_tokenizer(std::move(std::get<Tokenizer>(built)));
  });
}

PyMethodDef g_def = {"load_hf_json", as_cfunction(load_hf_json), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
                     "load_hf_json(data)\n--\n\n"
                     "Load a tokenizer from in-memory HuggingFace `tokenizer.json` contents\n"
                     "(str or bytes). Returns a SentencePieceTokenizer when the model uses\n"
                     "byte_fallback, a BPETokenizer otherwise \xe2\x80\x94 the same split as the two\n"
                     "classes' from_hf constructors."};

}  // namespace

PyMethodDef* load_hf_json_def() { return &g_def; }

}  // namespace quorvel::py
