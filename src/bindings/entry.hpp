// Entry functions: every call from the interpreter into the module goes through
// `guarded`, which keeps the lock depth, applies queued decrements and turns every
// failure of the body into the current Python exception:
//   ErrorAlreadySet      -> the error already set
//   std::bad_alloc       -> MemoryError
//   quorvel::InternalError and any other C++ exception -> the internal-error exception,
//                           a BaseException subclass so `except Exception` passes it by.
// The unwinding that ends a thread at interpreter exit (gil.hpp) is not a failure: it
// passes through, on to the interpreter's frames and the thread's start, so no entry is
// `noexcept`.
#pragma once
#include <cstdint>
#include <new>
#include <string>
#include <string_view>

#include "bindings/gil.hpp"
#include "bindings/python.hpp"
#include "util/internal_error.hpp"

namespace quorvel::py {

// Sets the internal-error exception with `message` as the current exception.
void set_internal_error(std::string_view message);
// Ends the process; used when handling a failure fails.
[[noreturn]] void abort_uncaught() noexcept;

// A body's failure as plain C++ values, taken inside the handler and turned into the
// Python exception after it (gil.hpp: no Python code runs inside a handler).
struct CaughtFailure {
  enum Kind : uint8_t { None, ErrorSet, NoMemory, Internal };
  Kind kind = None;
  std::string message;  // Internal
};
// Classifies the exception being handled; calls nothing of Python.
CaughtFailure catch_current_exception();
// Sets the Python exception for `failure` (not None).
void set_error_from(const CaughtFailure& failure);

template <class R, class F>
R guarded(R failure, F&& body) {
  enter_lock_depth();
  R result = failure;
  try {
    CaughtFailure failed;
    try {
      apply_pending_decrefs();
      result = body();
    } catch (...) {
      if (ending_the_thread()) throw;
      failed = catch_current_exception();
    }
    if (failed.kind != CaughtFailure::None) {
      set_error_from(failed);
      result = failure;
    }
  } catch (...) {
    if (ending_the_thread()) throw;
    abort_uncaught();
  }
  leave_lock_depth();
  return result;
}

// Gives, once, a RuntimeWarning that the worker pool has fewer threads than asked, at the
// end of the call that made it, beside that call's `result` or its error (which wins over
// the warning's, when warnings are errors). Returns the result, or NULL with the warning's
// error set.
PyObject* tell_pool_shortfall(PyObject* result);

// Entry for slots and methods returning a new reference (NULL on failure).
template <class F>
PyObject* guarded_object(F&& body) {
  return tell_pool_shortfall(guarded<PyObject*>(nullptr, [&]() -> PyObject* { return body().release(); }));
}

}  // namespace quorvel::py

namespace quorvel::py {

using FastcallFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// The method-table form of a fast call with keywords.
inline PyCFunction as_cfunction(FastcallFunction fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn));
}

}  // namespace quorvel::py
