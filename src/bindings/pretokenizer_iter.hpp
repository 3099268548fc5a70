// PretokenizerIter: the iterator that `pretokenizer` returns.
#pragma once
#include "bindings/borrow.hpp"
#include "bindings/python.hpp"

namespace quorvel::py {

// The borrow flag of a PretokenizerIter instance (the caller checked the type).
BorrowFlag& pretokenizer_iter_borrow_flag(PyObject* obj);

// The PretokenizerIter class (built on first request).
PyTypeObject* pretokenizer_iter_type();
// The method record of the module function `pretokenizer`.
PyMethodDef* pretokenizer_def();

}  // namespace quorvel::py
