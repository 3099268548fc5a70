#include "bindings/lazy_imports.hpp"

#include <unistd.h>

namespace quorvel::py {

namespace {

// ForeignCode sections open in all threads, and in the calling thread. Both change only
// with the interpreter lock held.
int g_foreign = 0;
thread_local int t_foreign = 0;

enum class Lookup { Unknown, Absent, Present };
Lookup g_awkward = Lookup::Unknown;
PyObject* g_awkward_module = nullptr;  // kept for the process once found

// os.register_at_fork(before=...): runs on the forking thread with the lock held, before
// the interpreter takes its import lock. Gives the lock away until the other threads
// have left their ForeignCode sections.
PyObject* wait_for_imports(PyObject*, PyObject*) {
  while (g_foreign > t_foreign) {
    Py_BEGIN_ALLOW_THREADS usleep(1000);
    Py_END_ALLOW_THREADS
  }
  Py_RETURN_NONE;
}

PyMethodDef g_wait_def = {"_wait_for_first_use_imports", wait_for_imports, METH_NOARGS, nullptr};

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

bool awkward_imported() {
  if (g_awkward == Lookup::Present) return true;
  // A plain look into sys.modules: PyImport_GetModule would wait for an import that is
  // still running.
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* found = PyDict_GetItemString(modules, "awkward");
  return found != nullptr && found != Py_None;
}

void register_fork_hook() {
  static bool registered = false;
  if (registered) return;
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* os = PyDict_GetItemString(modules, "os");  // imported at interpreter start
  if (!os) return;
  Ref hook = Ref::check(PyCFunction_New(&g_wait_def, nullptr));
  Ref register_at_fork = Ref::check(PyObject_GetAttrString(os, "register_at_fork"));
  Ref args = Ref::check(PyTuple_New(0));
  Ref kwargs = Ref::check(Py_BuildValue("{sO}", "before", hook.get()));
  Ref done = Ref::check(PyObject_Call(register_at_fork.get(), args.get(), kwargs.get()));
  registered = true;
}

}  // namespace quorvel::py
