// load_hf_json: a tokenizer from tokenizer.json contents held in memory.
#include "bindings/load_hf.hpp"

#include <cstring>
#include <string>
#include <string_view>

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

const char* const kParams[] = {"data"};
const Signature kSignature{"load_hf_json", nullptr, kParams, 1, 1};

PyObject* load_hf_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_object([&]() -> Ref {
    PyObject* a[1];
    bind_fastcall(kSignature, args, nargs, kwnames, a);
    std::string copy;
    std::string_view text = tokenizer_json_text(a[0], copy);
    JsonResult<TokenizerJson> json = parse_tokenizer_json(text);
    if (!json) {
      ErrorReport error = tokenizer_json_parse_error(std::move(json.error()));
      if (auto hint = tokenizer_json_hint(text)) error.notes.push_back(std::move(*hint));
      raise_report(error);
    }
    if (json.value().model.byte_fallback) {
      Result<SentencePieceBPE> built = load_hf_sentencepiece(json.value());
      json = JsonResult<TokenizerJson>(TokenizerJson());
      if (!built) raise_report(built.error());
      return new_sentencepiece_tokenizer(std::move(built.value()));
    }
    Result<Tokenizer> built = load_hf_bpe(json.value());
    json = JsonResult<TokenizerJson>(TokenizerJson());  // release the records before building the object
    if (!built) raise_report(built.error());
    return new_bpe_tokenizer(std::move(built.value()));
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
