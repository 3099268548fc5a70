// PretokenizerIter: the iterator that `pretokenizer` returns.
#pragma once
#include "bindings/borrow.hpp"
#include "bindings/python.hpp"

namespace quorvel::py {

// The borrow flag of a PretokenizerIter instance (the caller checked the type).
BorrowFlag& pretokenizer_iter_borrow_flag(PyObject* obj);

}  // namespace quorvel::py
