// _quorvel_testing: the test-only extension (as CPython keeps _testcapi apart from the
// modules it tests). Its functions are the hooks of a quorvelin_rs built for tests, found
// in that module's shared object by the one symbol it exports for them, so they act on
// the module's own types and state. Importing it imports quorvelin_rs first.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <dlfcn.h>

namespace {

using HookTable = PyMethodDef* (*)();

int exec_module(PyObject* module) {
  PyObject* target = PyImport_ImportModule("quorvelin_rs");
  if (!target) return -1;
  PyObject* file = PyObject_GetAttrString(target, "__file__");
  Py_DECREF(target);
  if (!file) return -1;
  const char* path = PyUnicode_AsUTF8(file);
  if (!path) {
    Py_DECREF(file);
    return -1;
  }
  // Already loaded by the import above: this only finds it.
  void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  Py_DECREF(file);
  if (!handle) {
    PyErr_SetString(PyExc_ImportError, "quorvelin_rs is not loaded");
    return -1;
  }
  auto table = reinterpret_cast<HookTable>(dlsym(handle, "quorvel_test_hook_methods"));
  dlclose(handle);
  if (!table) {
    PyErr_SetString(PyExc_ImportError, "quorvelin_rs was built without test hooks (QUORVEL_BUILD_TEST_EXTENSION=OFF)");
    return -1;
  }
  return PyModule_AddFunctions(module, table());
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "_quorvel_testing",
    "Test hooks of quorvelin_rs; built only for its tests.",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__quorvel_testing() { return PyModuleDef_Init(&g_module); }
