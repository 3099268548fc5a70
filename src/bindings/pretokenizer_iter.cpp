// PretokenizerIter and the module function `pretokenizer`: the r50k pretokens of a bytes
// object, one new bytes object per step.
#include "bindings/pretokenizer_iter.hpp"

#include "bindings/args.hpp"
#include "bindings/borrow.hpp"
#include "bindings/convert.hpp"
#include "bindings/entry.hpp"
#include "bindings/types.hpp"
#include "pretokenize/fast/r50k.hpp"
#include "pretokenize/pretokenize.hpp"
#include "util/internal_error.hpp"

namespace quorvel::py {

namespace {

// pretokenizer() fills these fields by hand after allocation; no constructor of this struct runs.
// The iterator keeps the whole bytes object alive, so the text needs no copy.
struct PretokenizerIterObject {
  PyObject_HEAD
  PyObject* text;     // the bytes object, one strong reference
  uint64_t position;  // where the next pretoken begins; only grows
  BorrowFlag borrow;

  // Py_CLEAR nulls the field before it drops the reference, so code triggered by the decrement
  // cannot reach a stale pointer.
  void destroy() { Py_CLEAR(text); }
};

PretokenizerIterObject* as_iter(PyObject* self) { return reinterpret_cast<PretokenizerIterObject*>(self); }

PyObject* iter_self(PyObject* self) {
  return guarded_object([&] {
    SharedBorrow borrow(as_iter(self)->borrow);
    return Ref::borrow(self);
  });
}

PyObject* iter_next(PyObject* self) {
  return guarded_object([&]() -> Ref {
    PretokenizerIterObject* it = as_iter(self);
    // Exclusive, because a step reads the position and then overwrites it; two overlapping steps
    // could otherwise return the same pretoken.
    ExclusiveBorrow borrow(it->borrow);
    if (!it->text) internal_error("PretokenizerIter used before construction");
    // This pointer stays valid for the whole step: the iterator owns a reference to the object,
    // and bytes do not change.
    const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(it->text));
    const uint64_t len = static_cast<uint64_t>(PyBytes_GET_SIZE(it->text));
    // A fresh cursor at the stored boundary: the position is the only state kept.
    PretokenCursor cursor = make_cursor(data, len, it->position);
    PretokenRange range = r50k_next_pretoken(cursor);
    // Stored before the end check and before the bytes object is created. For b"Hello world" the
    // first step covers bytes 0 to 5 and stores 5, so the second starts at the space and gives b"
    // world".
    it->position = cursor.state.pos;
    if (!range.found) return Ref();  // end of iteration: no value, no exception
    // Copies the range, so a returned piece stays valid after the iterator and its text are gone.
    PyObject* piece = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data + range.start),
                                                static_cast<Py_ssize_t>(range.end - range.start));
    if (!piece) {
      // Drops the error left by the failed allocation, so that internal_error does not start with
      // another exception pending.
      PyErr_Clear();
      internal_error("failed to create a bytes object for a pretoken");
    }
    return Ref::steal(piece);
  });
}

const PyType_Slot g_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(iter_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(iter_next)},
    {0, nullptr},
};

const char* const kParams[] = {"text"};
const Signature kSignature{"pretokenizer", nullptr, kParams, 1, 1};

PyObject* pretokenizer(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_object([&] {
    PyObject* a[1];
    bind_fastcall(kSignature, args, nargs, kwnames, a);
    // Subclasses of bytes pass this check; str and bytearray do not, and their error is noted with
    // 'text'.
    if (!PyBytes_Check(a[0])) {
      with_note("text", [&]() -> int { raise_not_instance(a[0], "bytes"); });
    }
    PyTypeObject* type = require_type(pretokenizer_iter_type, "PretokenizerIter");
    auto* it = allocate_instance<PretokenizerIterObject>(type);
    // The reference is taken after the allocation, so a throw from allocate_instance leaves no
    // extra count to give back.
    Py_INCREF(a[0]);
    it->text = a[0];
    it->position = 0;
    // Placement new starts the flag's lifetime in memory that the allocation provided.
    new (&it->borrow) BorrowFlag(0);
    return Ref::steal(reinterpret_cast<PyObject*>(it));
  });
}

PyMethodDef g_def = {"pretokenizer", as_cfunction(pretokenizer), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
                     "pretokenizer(text)\n--\n\n"};

}  // namespace

PyTypeObject* pretokenizer_iter_type() {
  static PyTypeObject* type = nullptr;
  // Built once and then reused; a throw from build_class leaves the pointer null, so a later call
  // tries again.
  if (!type) {
    static const ClassRecord record{"builtins.PretokenizerIter",
                                    "",
                                    sizeof(PretokenizerIterObject),
                                    false,
                                    false,
                                    dealloc_instance<PretokenizerIterObject>,
                                    g_slots,
                                    nullptr,
                                    nullptr,
                                    nullptr};
    type = build_class(record);
  }
  return type;
}

PyMethodDef* pretokenizer_def() { return &g_def; }

BorrowFlag& pretokenizer_iter_borrow_flag(PyObject* obj) { return as_iter(obj)->borrow; }

}  // namespace quorvel::py
