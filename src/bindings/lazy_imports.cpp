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
// Whether the exception the last import_on_first_use of this thread left set is the refusal
// of such a child, whose text already says what helps.
thread_local bool t_refused = false;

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
  t_refused = refused_in_child(name);
  if (t_refused) return nullptr;
  return PyImport_ImportModule(name);
}

namespace {

// Whether the main thread has ended: the script is done and the interpreter waits for the
// other threads, runs its exit handlers or is finalizing. From then on Python refuses to
// register exit handlers, and with that any import of concurrent.futures.thread (awkward's
// reaches it through fsspec). Public calls only, and threading is not imported for it. A
// failure of these calls counts as "no", unless it is not an Exception (Ctrl-C): that is
// thrown.
bool main_thread_ended() {
  bool ended = false;
  if (PyObject* is_finalizing = PySys_GetObject("is_finalizing")) {  // borrowed
    if (PyObject* finalizing = PyObject_CallNoArgs(is_finalizing)) {
      ended = finalizing == Py_True;
      Py_DECREF(finalizing);
    }
  }
  PyObject* threading = PyDict_GetItemString(PyImport_GetModuleDict(), "threading");  // borrowed
  if (!ended && !PyErr_Occurred() && threading) {
    if (PyObject* main = PyObject_CallMethod(threading, "main_thread", nullptr)) {
      if (PyObject* alive = PyObject_CallMethod(main, "is_alive", nullptr)) {
        ended = alive == Py_False;
        Py_DECREF(alive);
      }
      Py_DECREF(main);
    }
  }
  if (PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_error_set();
    PyErr_Clear();
  }
  return ended;
}

}  // namespace

void raise_import_failure(const char* package) {
  // Ctrl-C stays Ctrl-C (and SystemExit an exit); the child's refusal says it all.
  if (t_refused || !PyErr_ExceptionMatches(PyExc_Exception)) throw_error_set();
  Ref cause = take_pending_exception();

  const std::string hint =
      PyErr_GivenExceptionMatches(cause.get(), PyExc_RuntimeError) && main_thread_ended()
          ? "Python refuses that import once the main thread has ended: import numpy and awkward, or make "
            "the first call that returns NumPy or awkward arrays, before the main thread ends"
          : std::string("`import ") + package + "` fails alike in this interpreter; the cause (__cause__) shows where";
  Ref kind = Ref::check(PyType_GetName(Py_TYPE(cause.get())));
  Ref said = Ref::steal(PyObject_Str(cause.get()));
  // Without the line end of a text of several lines (NumPy's advice), before the hint.
  if (said) said = Ref::steal(PyObject_CallMethod(said.get(), "rstrip", nullptr));
  if (!said) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_error_set();
    PyErr_Clear();  // an exception that cannot say itself: its type alone
  }
  Ref text = Ref::check(said && PyUnicode_GetLength(said.get()) > 0
                            ? PyUnicode_FromFormat("quorvelin_rs could not import %s, which this call needs for its "
                                                   "result: %U: %U. %s",
                                                   package, kind.get(), said.get(), hint.c_str())
                            : PyUnicode_FromFormat("quorvelin_rs could not import %s, which this call needs for its "
                                                   "result: %U. %s",
                                                   package, kind.get(), hint.c_str()));
  // An ImportError, as `import` gives, named as the import system names them; a
  // ModuleNotFoundError stays one, and keeps the name of the module that is missing (a
  // submodule, say): a caller may read `name == "numpy"` as "NumPy is not installed".
  const bool not_found = PyErr_GivenExceptionMatches(cause.get(), PyExc_ModuleNotFoundError);
  PyObject* error_type = not_found ? PyExc_ModuleNotFoundError : PyExc_ImportError;
  Ref name = Ref::check(not_found ? PyObject_GetAttrString(cause.get(), "name") : PyUnicode_FromString(package));
  Ref args = Ref::check(PyTuple_Pack(1, text.get()));
  Ref kwargs = Ref::check(Py_BuildValue("{sO}", "name", name.get()));
  Ref error = Ref::check(PyObject_Call(error_type, args.get(), kwargs.get()));
  PyException_SetCause(error.get(), cause.release());
  PyErr_SetObject(error_type, error.get());
  throw_error_set();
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
  if (!PyErr_ExceptionMatches(PyExc_ImportError)) raise_import_failure("awkward");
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
