#include "bindings/lazy_imports.hpp"

#include <string>

#include "bindings/gil.hpp"

namespace quorvel::py {

namespace {

// ForeignCode sections open in all threads, and in the calling thread. Both change only
// with the interpreter lock held, which the forking thread holds across fork().
int g_foreign = 0;
thread_local int t_foreign = 0;
// Set in a child forked while another thread was inside a section (lazy_imports.hpp).
bool g_cut_short = false;

enum class Lookup { Unknown, Absent, Present };
Lookup g_awkward = Lookup::Unknown;
PyObject* g_awkward_module = nullptr;  // kept for the process once found

// os.register_at_fork(after_in_child=...): runs in the child, on the thread that forked,
// with the lock held. The sections of the threads the child does not have are gone.
PyObject* after_fork_in_child(PyObject*, PyObject*) {
  if (g_foreign != t_foreign) g_cut_short = true;
  g_foreign = t_foreign;
  main_thread_forked();
  Py_RETURN_NONE;
}

PyMethodDef g_after_fork_def = {"_after_fork_in_child", after_fork_in_child, METH_NOARGS, nullptr};

// In a child cut short (lazy_imports.hpp): whether importing `name` would take a module lock
// that a thread of the parent may have held, that is whether `name` or a package above it is
// not whole. Sets ImportError when it would.
bool refused_in_child(const char* name) {
  if (!g_cut_short) return false;
  const std::string dotted = name;
  for (size_t end = dotted.find('.');; end = dotted.find('.', end + 1)) {
    if (!module_whole(dotted.substr(0, end).c_str())) {
      const std::string top = dotted.substr(0, dotted.find('.'));
      const std::string message =
          "cannot import " + top +
          " in this process: it was forked while another thread was importing modules for quorvelin_rs, "
          "an import that cannot finish in the child; import numpy and awkward before forking";
      Ref text = Ref::check(PyUnicode_FromString(message.c_str()));
      Ref module = Ref::check(PyUnicode_FromString(top.c_str()));
      PyErr_SetImportError(text.get(), module.get(), nullptr);
      return true;
    }
    if (end == std::string::npos) return false;
  }
}

}  // namespace

ForeignCode::ForeignCode() {
  ++g_foreign;
  ++t_foreign;
}

ForeignCode::~ForeignCode() {
  --t_foreign;
  --g_foreign;
}

PyObject* import_on_first_use(const char* name) {
  ForeignCode section;
  if (refused_in_child(name)) return nullptr;
  return PyImport_ImportModule(name);
}

bool module_missing(const char* module) {
  if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) return false;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  bool missing = false;
  PyObject* name = value ? PyObject_GetAttrString(value, "name") : nullptr;
  if (name) {
    missing = PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, module) == 0;
    Py_DECREF(name);
  } else {
    PyErr_Clear();
  }
  PyErr_Restore(type, value, tb);
  return missing;
}

PyObject* awkward_module() {
  if (g_awkward == Lookup::Present) return g_awkward_module;
  if (g_awkward == Lookup::Absent) return nullptr;
  // Not the fallback below: awkward is there, only not in this child.
  if (refused_in_child("awkward")) throw_error_set();
  PyObject* module = import_on_first_use("awkward");
  if (module) {
    g_awkward_module = module;
    g_awkward = Lookup::Present;
    return module;
  }
  // awkward is optional: any ImportError (not installed, or installed and broken) leaves
  // the results to their fallback of NumPy arrays.
  if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw_error_set();
  PyErr_Clear();
  g_awkward = Lookup::Absent;
  return nullptr;
}

bool module_whole(const char* name) {
  PyObject* module = PyDict_GetItemString(PyImport_GetModuleDict(), name);  // borrowed
  if (module == nullptr || module == Py_None) return false;
  // The import system marks a module's spec `_initializing` while the module runs, and
  // waits for that import (its module lock) when another import finds the module so.
  PyObject* saved_type;
  PyObject* saved_value;
  PyObject* saved_tb;
  PyErr_Fetch(&saved_type, &saved_value, &saved_tb);
  bool whole = true;
  if (PyObject* spec = PyObject_GetAttrString(module, "__spec__")) {
    if (spec != Py_None) {
      if (PyObject* initializing = PyObject_GetAttrString(spec, "_initializing")) {
        whole = PyObject_IsTrue(initializing) == 0;
        Py_DECREF(initializing);
      }
    }
    Py_DECREF(spec);
  }
  PyErr_Clear();  // no spec, or no flag: not being imported
  PyErr_Restore(saved_type, saved_value, saved_tb);
  return whole;
}

bool awkward_imported() { return g_awkward == Lookup::Present || module_whole("awkward"); }

void register_fork_hook() {
  static bool registered = false;
  if (registered) return;
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* os = PyDict_GetItemString(modules, "os");  // imported at interpreter start
  if (!os) return;
  Ref hook = Ref::check(PyCFunction_New(&g_after_fork_def, nullptr));
  Ref register_at_fork = Ref::check(PyObject_GetAttrString(os, "register_at_fork"));
  Ref args = Ref::check(PyTuple_New(0));
  Ref kwargs = Ref::check(Py_BuildValue("{sO}", "after_in_child", hook.get()));
  Ref done = Ref::check(PyObject_Call(register_at_fork.get(), args.get(), kwargs.get()));
  registered = true;
}

}  // namespace quorvel::py
