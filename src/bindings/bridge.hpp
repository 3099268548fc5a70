// The encode and decode methods of BPETokenizer (single documents, batches, files).
#pragma once
#include "bindings/python.hpp"

namespace quorvel::py {

PyObject* bpe_encode(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* bpe_decode(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* bpe_encode_batch(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* bpe_encode_batch_list(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* bpe_encode_batch_list_compat(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* bpe_encode_batch_padded(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* bpe_encode_files(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

}  // namespace quorvel::py
