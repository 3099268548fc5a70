// The NumPy C API, reached through its `_ARRAY_API` table, which is fetched once per
// process on first use (never at import), with the interpreter lock held.
#pragma once
#include "bindings/python.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_22_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL quorvel_numpy_array_api
#ifndef QUORVEL_NUMPY_DEFINE_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace quorvel::py {

// Makes the API table usable; an internal error "Failed to access NumPy array API
// capsule" when NumPy is not installed or its table cannot be read. Any other failure of
// the import raises as lazy_imports.hpp says and leaves the table to the next call.
void ensure_numpy();

// NumPy's import takes address space of its own (its BLAS starts a thread per CPU, each
// with its buffers: 363 MiB of it on 8 CPUs), which the worker pool, sized by the room left
// under an address-space limit when it is made, would otherwise count as room for the
// calls' work: imported after it, NumPy found none, and its BLAS ended the process. So under
// such a limit a call that makes the pool (a parallel one) imports NumPy first. A call whose
// result needs NumPy calls ensure_numpy() before its work; others call this, which imports
// nothing elsewhere: the import cost a first call of the list forms, training or the counts
// 130 ms against 1-5 ms, and under a limit of processes its BLAS ended the process. It leaves
// a NumPy that cannot be imported to a later call that needs it (a KeyboardInterrupt during
// the import propagates).
void import_numpy_before_pool(bool parallel);

// True when `obj` is a NumPy array (the API must be ready).
inline bool is_ndarray(PyObject* obj) { return PyArray_Check(obj); }

// Whether the array's dtype is equivalent to the given type number's native dtype.
bool dtype_equivalent(PyArrayObject* array, int type_num);

}  // namespace quorvel::py
