// The encode and decode methods of BPETokenizer for single documents.
#pragma once
#include "bindings/python.hpp"

namespace quorvel::py {

PyObject* bpe_encode(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* bpe_decode(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

}  // namespace quorvel::py
