// Common ground of the Python-facing code: the interpreter headers, an owner of one
// strong reference, and the C++ exception that says "a Python error is already set".
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>
#include <utility>

#include "bindings/gil.hpp"

namespace quorvel::py {

// Thrown by binding code after it has set the interpreter's error indicator; the entry
// function (entry.hpp) turns it into "return NULL". Lets helpers raise from any depth
// while RAII owners release what they hold.
struct ErrorAlreadySet {};

[[noreturn]] inline void throw_error_set() { throw ErrorAlreadySet{}; }

[[noreturn]] inline void raise(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw ErrorAlreadySet{};
}

// Runs `fn` and says whether it failed with a Python error set. The caller deals with that
// error after the handler has ended: no Python code runs inside one (gil.hpp).
template <class F>
bool failed_with_python_error(F&& fn) {
  try {
    fn();
  } catch (const ErrorAlreadySet&) {
    return true;
  }
  return false;
}

// Sets `type` with the whole message, NUL bytes included (PyErr_SetString would stop at
// the first); text that is not UTF-8 is shown with replacement characters.
inline void set_error_text(PyObject* type, std::string_view message) {
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (!text) return;  // its own error (MemoryError) is set instead
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}
// The whole message, NUL bytes (from a path, say) included.
[[noreturn]] inline void raise(PyObject* type, std::string_view message) {
  set_error_text(type, message);
  throw ErrorAlreadySet{};
}
[[noreturn]] inline void raise(PyObject* type, const std::string& message) { raise(type, std::string_view(message)); }

// One strong reference. Dropping it without the lock held (which binding code avoids)
// queues the decrement instead of touching the object; on a thread that lost the lock for
// good (gil.hpp) the reference is left to the exit.
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* p) { return Ref(p); }
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  // Takes over the result of an API call that returns a new reference or NULL with the
  // error set; NULL becomes ErrorAlreadySet.
  static Ref check(PyObject* p) {
    if (!p) throw_error_set();
    return Ref(p);
  }
  Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    // A decrement may run a finalizer's Python code, and with it end the thread (gil.hpp).
    try {
      reset();
    } catch (...) {
      if (ending_the_thread()) wait_for_exit();
      std::terminate();  // no memory to queue the decrement, as from any destructor
    }
  }

  void reset() {
    PyObject* p = std::exchange(p_, nullptr);
    if (!p) return;
    if (in_released_window()) decref_later(p);
    else if (!lock_lost_for_good()) Py_DECREF(p);
  }
  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

// The pending exception, taken out of the indicator and normalized, its traceback attached
// to it. `raised_by_python` says whether it had one: only an exception that passed through
// a Python frame has.
inline Ref take_pending_exception(bool* raised_by_python = nullptr) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (raised_by_python) *raised_by_python = tb != nullptr;
  if (tb && value) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return Ref::steal(value);
}

}  // namespace quorvel::py
