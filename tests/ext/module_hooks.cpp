// Test hooks, compiled into the module only for test builds: the tests drive the batch
// conversions, the padded assembly, the forbidden-pattern scan, the borrows, NFC and the
// internal-error path directly with hand-made data. The module exports them as one C
// symbol, which the test-only extension _quorvel_testing turns into its functions; an
// installed module has neither the hooks nor the symbol.
#include <cstring>

#include "bindings/args.hpp"
#include "bindings/borrow.hpp"
#include "bindings/bpe_tokenizer.hpp"
#include "bindings/file_source_types.hpp"
#include "bindings/pretokenizer_iter.hpp"
#include "bindings/sentencepiece.hpp"
#include "bindings/convert.hpp"
#include "bindings/entry.hpp"
#include "bindings/gil.hpp"
#include "bindings/inputs.hpp"
#include "bindings/matcher.hpp"
#include "bindings/outputs.hpp"
#include "bindings/padding.hpp"
#include "bindings/special_token_found.hpp"
#include "bindings/types.hpp"
#include "bindings/wrap.hpp"
#include "batch/file_pipeline.hpp"
#include "bpe/nfc.hpp"
#include "input/decompress.hpp"
#include "platform/cpu_features.hpp"
#include "util/internal_error.hpp"

namespace quorvel::py {

namespace {

const char* const kDocumentsParams[] = {"inputs"};
const Signature kDocuments{"_debug_documents", "OwnedBuffer", kDocumentsParams, 1, 1};

// (kind, [document bytes...]) as read_batch_inputs sees `inputs`.
PyObject* debug_documents(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_object([&] {
    PyObject* a[1];
    bind_fastcall(kDocuments, args, nargs, kwnames, a);
    BatchInputs batch = read_batch_inputs(a[0]);
    const char* kind = batch.awkward ? "awkward" : batch.kind == DocumentKind::Text ? "str" : "bytes";
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(batch.documents.size())));
    for (size_t i = 0; i < batch.documents.size(); ++i) {
      std::string_view d = batch.documents[i];
      PyObject* b = PyBytes_FromStringAndSize(d.data(), static_cast<Py_ssize_t>(d.size()));
      if (!b) throw_error_set();
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), b);
    }
    return Ref::check(Py_BuildValue("(sO)", kind, list.get()));
  });
}

BatchOutput batch_from_python(PyObject* ids, PyObject* counts) {
  BatchOutput batch;
  std::vector<uint32_t> v = to_u32_vector(ids);
  batch.ids.append(v.data(), v.size());
  for (const Ref& c : sequence_items(counts)) batch.counts.push_back(to_u64(c.get()));
  return batch;
}

const char* const kBatchParams[] = {"ids", "counts", "form", "options", "parallel"};
const Signature kBatch{"_debug_batch", "OwnedBuffer", kBatchParams, 5, 3};

// Converts a hand-made batch the way a batch method would: form "awkward"
// (encode_batch), "list" (encode_batch_list), "wrap" (_encode_batch_list_compat rows) or
// "padded" (encode_batch_padded).
PyObject* debug_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_object([&]() -> Ref {
    PyObject* a[5];
    bind_fastcall(kBatch, args, nargs, kwnames, a);
    BatchOutput batch = batch_from_python(a[0], a[1]);
    std::string_view form = to_str(a[2]);
    bool parallel = a[4] ? to_bool(a[4]) : true;
    if (form == "awkward") return batch_to_awkward(std::move(batch));
    if (form == "list") return wrap_rows(batch, default_wrap_options(), UINT32_MAX, parallel);
    if (form == "wrap") {
      Ref holder;
      const WrapOptions& options = extract_wrap_options(a[3] ? a[3] : Py_None, holder);
      return wrap_rows(batch, options, UINT32_MAX, parallel);
    }
    if (form == "padded") {
      PadOptions options = extract_pad_options(a[3] ? a[3] : Py_None);
      auto result = without_lock([&] {
        return assemble_padded_matrix(batch.ids.data(), batch.ids.size(), batch.counts.data(), batch.counts.size(),
                                      options, parallel);
      });
      if (auto* message = std::get_if<std::string>(&result)) raise(PyExc_ValueError, *message);
      return padded_matrix_to_python(std::move(std::get<PaddedMatrix>(result)));
    }
    raise(PyExc_ValueError, "unknown form");
  });
}

const char* const kScanParams[] = {"matcher", "inputs", "parallel"};
const Signature kScan{"_debug_scan", "OwnedBuffer", kScanParams, 3, 2};

// The forbidden-pattern scan of _encode_batch_list_compat over `inputs`.
PyObject* debug_scan(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_object([&] {
    PyObject* a[3];
    bind_fastcall(kScan, args, nargs, kwnames, a);
    PyTypeObject* type = require_type(substring_matcher_type, "_SubstringMatcher");
    if (!is_instance_of(a[0], type)) raise_not_instance(a[0], "_SubstringMatcher");
    const SubstringMatcher& matcher = native_matcher(a[0]);
    bool parallel = a[2] ? to_bool(a[2]) : true;
    BatchInputs batch = read_batch_inputs(a[1]);
    std::vector<uint64_t> found =
        without_lock([&] { return scan_forbidden_patterns(matcher, batch.documents, parallel); });
    if (!found.empty()) raise_special_token_found(found);
    return Ref::borrow(Py_None);
  });
}

BorrowFlag& borrow_flag_of(PyObject* obj) {
  if (is_instance_of(obj, require_type(bpe_tokenizer_type, "BPETokenizer"))) return as_bpe(obj)->borrow;
  if (is_instance_of(obj, require_type(sentencepiece_tokenizer_type, "SentencePieceTokenizer")))
    return sentencepiece_borrow_flag(obj);
  if (is_instance_of(obj, require_type(file_source_type, "FileSource"))) return file_source_borrow_flag(obj);
  if (is_instance_of(obj, require_type(pretokenizer_iter_type, "PretokenizerIter")))
    return pretokenizer_iter_borrow_flag(obj);
  raise_not_instance(obj, "BPETokenizer | SentencePieceTokenizer | FileSource | PretokenizerIter");
}

const char* const kHoldParams[] = {"obj", "exclusive", "callback"};
const Signature kHold{"_debug_hold_borrow", "OwnedBuffer", kHoldParams, 3, 3};

// Calls callback() while holding a shared or exclusive borrow of obj, as a method body
// would, so tests can meet the borrow errors deterministically.
PyObject* debug_hold_borrow(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_object([&]() -> Ref {
    PyObject* a[3];
    bind_fastcall(kHold, args, nargs, kwnames, a);
    BorrowFlag& flag = borrow_flag_of(a[0]);
    if (to_bool(a[1])) {
      ExclusiveBorrow borrow(flag);
      return Ref::check(PyObject_CallNoArgs(a[2]));
    }
    SharedBorrow borrow(flag);
    return Ref::check(PyObject_CallNoArgs(a[2]));
  });
}

const char* const kResolveParams[] = {"source"};
const Signature kResolve{"_debug_resolve_source", "OwnedBuffer", kResolveParams, 1, 1};

// How encode_files reads its source: ("text", separator or None, paths) or
// ("jsonl", field, paths), paths as bytes.
PyObject* debug_resolve_source(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_object([&] {
    PyObject* a[1];
    bind_fastcall(kResolve, args, nargs, kwnames, a);
    FileSourceSpec spec = resolve_encode_source(a[0]);
    Ref paths = Ref::check(PyList_New(0));
    for (const std::string& p : spec.paths) {
      Ref b = Ref::check(PyBytes_FromStringAndSize(p.data(), static_cast<Py_ssize_t>(p.size())));
      if (PyList_Append(paths.get(), b.get()) < 0) throw_error_set();
    }
    if (const auto* t = std::get_if<TextFormat>(&spec.format)) {
      Ref sep = t->separator ? Ref::check(PyBytes_FromStringAndSize(t->separator->data(),
                                                                    static_cast<Py_ssize_t>(t->separator->size())))
                             : Ref::borrow(Py_None);
      return Ref::check(Py_BuildValue("(sOO)", "text", sep.get(), paths.get()));
    }
    const auto& j = std::get<JsonlFormat>(spec.format);
    Ref field = make_str(j.field);
    return Ref::check(Py_BuildValue("(sOO)", "jsonl", field.get(), paths.get()));
  });
}

// The CPU tier in effect after the QUORVEL_CPU_TIER override.
PyObject* debug_cpu_tier(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
  return guarded_object([&] { return make_str(cpu::tier_name()); });
}

// Sets the piece size of the file road (0: the default), so that small files cross
// several pieces and several runs of zstd frames; returns the size in effect before.
PyObject* debug_piece_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return guarded_object([&] {
    if (nargs != 1) raise(PyExc_TypeError, "_debug_piece_bytes takes one argument");
    const uint64_t before = file_piece_bytes();
    set_file_piece_bytes_for_tests(to_u64(args[0]));
    return Ref::check(PyLong_FromUnsignedLongLong(before));
  });
}

// The NFC form that tokenizers with an NFC normalizer encode: the bytes as they are when
// nfc_form leaves them (already NFC, or not valid UTF-8).
PyObject* debug_nfc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return guarded_object([&] {
    if (nargs != 1 || !PyBytes_Check(args[0])) raise(PyExc_TypeError, "_debug_nfc takes one bytes argument");
    const auto* text = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(args[0]));
    std::string nfc;
    if (!nfc_form(text, static_cast<size_t>(PyBytes_GET_SIZE(args[0])), nfc)) return Ref::borrow(args[0]);
    return Ref::check(PyBytes_FromStringAndSize(nfc.data(), static_cast<Py_ssize_t>(nfc.size())));
  });
}

PyObject* debug_internal_error(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
  return guarded_object([&]() -> Ref { internal_error("internal error raised on request"); });
}

constexpr int kStatic = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef g_methods[] = {
    {"_debug_documents", as_cfunction(debug_documents), kStatic, nullptr},
    {"_debug_batch", as_cfunction(debug_batch), kStatic, nullptr},
    {"_debug_scan", as_cfunction(debug_scan), kStatic, nullptr},
    {"_debug_hold_borrow", as_cfunction(debug_hold_borrow), kStatic, nullptr},
    {"_debug_resolve_source", as_cfunction(debug_resolve_source), kStatic, nullptr},
    {"_debug_cpu_tier", as_cfunction(debug_cpu_tier), kStatic, nullptr},
    {"_debug_piece_bytes", as_cfunction(debug_piece_bytes), kStatic, nullptr},
    {"_debug_internal_error", as_cfunction(debug_internal_error), kStatic, nullptr},
    {"_debug_nfc", as_cfunction(debug_nfc), kStatic, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

}  // namespace quorvel::py

// The hook table (ended by a null entry) for _quorvel_testing, which finds it with dlsym.
extern "C" __attribute__((visibility("default"))) PyMethodDef* quorvel_test_hook_methods() {
  return quorvel::py::g_methods;
}
