// Argument binding by Python's rules for the module's fixed signatures: positional
// arguments fill the positional-or-keyword parameters in order, keywords fill any
// parameter by name, keyword-only parameters come only by keyword. Errors are TypeErrors
// in the interpreter's style naming "Class.method()".
#pragma once
#include <cstddef>

#include "bindings/python.hpp"

namespace quorvel::py {

struct Signature {
  const char* name;               // the callable, e.g. "encode"
  const char* class_name;         // nullptr for module functions
  const char* const* positional;  // positional-or-keyword parameter names, in order
  size_t n_positional;
  size_t n_required_positional;
  const char* const* keyword_only = nullptr;
  size_t n_keyword_only = 0;
  const bool* keyword_only_required = nullptr;  // nullptr: all optional

  size_t size() const { return n_positional + n_keyword_only; }
};

// Binds a fast call (vector of positional arguments followed by keyword values named by
// `kwnames`). `out` receives n_positional + n_keyword_only borrowed references, nullptr
// for an omitted optional parameter. Throws ErrorAlreadySet with a TypeError set.
void bind_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// Binds a constructor call (argument tuple and keyword dict or nullptr).
void bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

}  // namespace quorvel::py
