#define QUORVEL_NUMPY_DEFINE_API
#include "bindings/numpy_api.hpp"

#include "bindings/lazy_imports.hpp"
#include "platform/thread_pool.hpp"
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
  // NumPy's import_array, with the module imported as a first-use import. Only a NumPy
  // that is not installed is the internal error; any other failure of the import (a
  // KeyboardInterrupt during it, or the ImportError NumPy gives once such an interrupt
  // has cut its core's initialisation short) is raised as lazy_imports.hpp says, and the
  // next call tries again.
  Ref numpy = Ref::steal(import_on_first_use("numpy._core._multiarray_umath"));
  if (!numpy && (module_missing("numpy._core") || module_missing("numpy._core._multiarray_umath"))) {
    PyErr_Clear();  // NumPy 1.x keeps it under numpy.core
    numpy = Ref::steal(import_on_first_use("numpy.core._multiarray_umath"));
  }
  if (!numpy) {
    if (module_missing("numpy")) no_capsule();
    raise_import_failure("numpy");
  }
  if (_import_array() < 0) {
    if (PyErr_ExceptionMatches(PyExc_Exception)) no_capsule();
    throw_error_set();
  }
  ready = true;
}

void import_numpy_before_pool(bool parallel) {
  if (!parallel || !pool_sized_by_room()) return;
  try {
    ensure_numpy();
    return;
  } catch (const InternalError&) {
    return;  // not installed, or no table: this call does without it
  } catch (const ErrorAlreadySet&) {
  }
  if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw_error_set();
  PyErr_Clear();
}

bool dtype_equivalent(PyArrayObject* array, int type_num) {
  PyArray_Descr* want = PyArray_DescrFromType(type_num);
  if (!want) throw_error_set();
  bool eq = PyArray_EquivTypes(PyArray_DESCR(array), want);
  Py_DECREF(want);
  return eq;
}

}  // namespace quorvel::py
