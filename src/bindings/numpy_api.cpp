#define QUORVEL_NUMPY_DEFINE_API
#include "bindings/numpy_api.hpp"

#include "bindings/lazy_imports.hpp"
#include "util/internal_error.hpp"

namespace quorvel::py {

namespace {

[[noreturn]] void no_capsule() {
  PyErr_Clear();
  internal_error("Failed to access NumPy array API capsule");
}

}  // namespace

void ensure_numpy() {
  // Touched with the interpreter lock held only; two threads that both find it unset both
  // fetch the same table, which the import machinery keeps safe.
  static bool ready = false;
  if (ready) return;
  // NumPy's import_array, with the module imported as a first-use import. Only an
  // ImportError means NumPy is unavailable; any other failure of the import (a
  // KeyboardInterrupt during it, say) is the caller's to see, and the next call tries
  // again.
  Ref numpy = Ref::steal(import_on_first_use("numpy._core._multiarray_umath"));
  if (!numpy && PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
    PyErr_Clear();  // NumPy 1.x keeps it under numpy.core
    numpy = Ref::steal(import_on_first_use("numpy.core._multiarray_umath"));
  }
  if (!numpy) {
    if (PyErr_ExceptionMatches(PyExc_ImportError)) no_capsule();
    throw_error_set();
  }
  if (_import_array() < 0) {
    if (PyErr_ExceptionMatches(PyExc_Exception)) no_capsule();
    throw_error_set();
  }
  ready = true;
}

bool dtype_equivalent(PyArrayObject* array, int type_num) {
  PyArray_Descr* want = PyArray_DescrFromType(type_num);
  if (!want) throw_error_set();
  bool eq = PyArray_EquivTypes(PyArray_DESCR(array), want);
  Py_DECREF(want);
  return eq;
}

}  // namespace quorvel::py
