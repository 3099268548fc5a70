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
// capsule" when NumPy is not installed or its table cannot be read. Any other exception
// of the import propagates and leaves the table to the next call.
void ensure_numpy();

// True when `obj` is a NumPy array (the API must be ready).
inline bool is_ndarray(PyObject* obj) { return PyArray_Check(obj); }

// Whether the array's dtype is equivalent to the given type number's native dtype.
bool dtype_equivalent(PyArrayObject* array, int type_num);

}  // namespace quorvel::py
