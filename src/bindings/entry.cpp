#include "bindings/entry.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "platform/thread_pool.hpp"

namespace quorvel::py {

namespace {

// Created on first use and kept for the process; not a module attribute, so that no one
// catches it by name by accident.
PyObject* internal_error_type() {
  static PyObject* type = nullptr;
  if (!type) {
    type = PyErr_NewExceptionWithDoc("quorvelin_rs_runtime.InternalError",
                                     "An internal invariant of quorvelin_rs was broken. Derives from BaseException so "
                                     "that `except Exception` does not swallow it.",
                                     PyExc_BaseException, nullptr);
  }
  return type;
}

}  // namespace

void set_internal_error(std::string_view message) {
  PyObject* type = internal_error_type();
  if (!type) return;  // creating the type failed; its error is set instead
  set_error_text(type, message);
}

void abort_uncaught() noexcept {
  std::fputs("uncaught panic at ffi boundary\n", stderr);
  std::abort();
}

PyObject* tell_pool_shortfall(PyObject* result) {
  const std::optional<PoolShortfall> shortfall = take_pool_shortfall();
  if (!shortfall) return result;
  std::string text;
  try {
    text = "quorvelin_rs: " + describe_pool_shortfall(*shortfall);
  } catch (...) {
    return result;  // no memory for the text: the pool works all the same
  }
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) < 0) {
    if (type == nullptr) {
      Py_XDECREF(result);
      return nullptr;
    }
    PyErr_Clear();
  }
  PyErr_Restore(type, value, traceback);
  return result;
}

CaughtFailure catch_current_exception() {
  CaughtFailure out;
  try {
    try {
      throw;
    } catch (const ErrorAlreadySet&) {
      out.kind = CaughtFailure::ErrorSet;
    } catch (const std::bad_alloc&) {
      out.kind = CaughtFailure::NoMemory;
    } catch (const InternalError& e) {
      out.kind = CaughtFailure::Internal;
      out.message = e.message;
    } catch (const std::exception& e) {
      out.kind = CaughtFailure::Internal;
      out.message = e.what();
    } catch (...) {
      out.kind = CaughtFailure::Internal;
      out.message = "internal error without a message";
    }
  } catch (const std::bad_alloc&) {  // no memory to copy the message
    out.kind = CaughtFailure::NoMemory;
    out.message = {};
  }
  return out;
}

void set_error_from(const CaughtFailure& failure) {
  switch (failure.kind) {
    case CaughtFailure::None: return;
    case CaughtFailure::ErrorSet:
      if (!PyErr_Occurred()) set_internal_error("error signalled without an exception set");
      return;
    case CaughtFailure::NoMemory: PyErr_NoMemory(); return;
    case CaughtFailure::Internal: set_internal_error(failure.message); return;
  }
}

}  // namespace quorvel::py
