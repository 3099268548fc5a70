// Module start-up: the init function only returns the multi-phase definition; the
// execution step registers, in a fixed order, the exception, the classes and the
// functions. Besides, it reads the environment settings once, with the interpreter lock
// held (warning of a value it refused), registers the fork handlers and makes the keeping
// of blocks (its lock is one the fork handlers take). Nothing else happens at import: the
// worker pool, CPU detection, Unicode tables and the NumPy API are set up by their first
// user.
#include <cstdlib>
#include <string>

#include "bindings/bpe_tokenizer.hpp"
#include "bindings/entry.hpp"
#include "bindings/file_source_types.hpp"
#include "bindings/lazy_imports.hpp"
#include "bindings/load_hf.hpp"
#include "bindings/matcher.hpp"
#include "bindings/padding.hpp"
#include "bindings/pretokenizer_iter.hpp"
#include "bindings/python.hpp"
#include "bindings/sentencepiece.hpp"
#include "bindings/special_token_found.hpp"
#include "bindings/train.hpp"
#include "bindings/types.hpp"
#include "bindings/wrap.hpp"
#include "platform/fork.hpp"
#include "platform/kept_blocks.hpp"
#include "platform/options.hpp"
#include "util/internal_error.hpp"

namespace quorvel::py {
namespace {

// Adds `value` under `name` and appends the name to the module's __all__.
void add_name(PyObject* module, const char* name, PyObject* value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error_set();
    PyErr_Clear();
    all = Ref::check(PyList_New(0));
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw_error_set();
  }
  if (!PyList_Check(all.get())) raise(PyExc_TypeError, "__all__ must be a list");
  Ref key = Ref::check(PyUnicode_FromString(name));
  if (PyList_Append(all.get(), key.get()) < 0) {
    PyErr_Clear();
    internal_error("could not append __name__ to __all__");
  }
  if (PyObject_SetAttrString(module, name, value) < 0) throw_error_set();
}

void add_function(PyObject* module, PyMethodDef* def) {
  Ref module_name = Ref::check(PyModule_GetNameObject(module));
  Ref fn = Ref::check(PyCMethod_New(def, module, module_name.get(), nullptr));
  Ref fn_name = Ref::check(PyObject_GetAttrString(fn.get(), "__name__"));
  const char* name = PyUnicode_AsUTF8(fn_name.get());
  if (!name) throw_error_set();
  add_name(module, name, fn.get());
}

void add_type(PyObject* module, const char* name, PyTypeObject* (*getter)()) {
  PyTypeObject* type = getter();
  if (!type) throw_error_set();
  add_name(module, name, reinterpret_cast<PyObject*>(type));
}

int init_module(PyObject* module) {
  return guarded<int>(-1, [&] {
    if (!PyModule_Check(module)) raise(PyExc_TypeError, "expected a module object");
    const RuntimeOptions options = options_from([](const char* name) -> const char* { return std::getenv(name); });
    install_runtime_options(options);
    for (const std::string& refused : options.refused)
      if (PyErr_WarnEx(PyExc_RuntimeWarning, refused.c_str(), 1) < 0) throw_error_set();
    watch_forks();
    // Made now, not by the first call that keeps a block: a fork-guarded lock made while
    // another thread forks waits for that fork, and a fork can wait for the pool's making,
    // so a child forked then inherited this half-made static and waited on it for ever.
    kept_blocks();
    register_fork_hook();
    add_name(module, "SpecialTokenFound", create_special_token_found());
    add_function(module, train_bpe_def());
    add_type(module, "FileSource", file_source_type);
    add_type(module, "TextFileSource", text_file_source_type);
    add_type(module, "JsonlFileSource", jsonl_file_source_type);
    add_type(module, "PretokenizerIter", pretokenizer_iter_type);
    add_type(module, "_SubstringMatcher", substring_matcher_type);
    add_type(module, "_WrapTruncate", wrap_truncate_type);
    add_type(module, "PadTruncate", pad_truncate_type);
    add_type(module, "BPETokenizer", bpe_tokenizer_type);
    add_type(module, "SentencePieceTokenizer", sentencepiece_tokenizer_type);
    add_function(module, pretokenizer_def());
    add_function(module, pretokenized_counts_def());
    add_function(module, load_hf_json_def());
    return 0;
  });
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(init_module)},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "quorvelin_rs",
    "",  // an empty docstring, present
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace quorvel::py

PyMODINIT_FUNC PyInit_quorvelin_rs(void) { return PyModuleDef_Init(&quorvel::py::g_module); }
