/*
 * Turns a native input error into a Python exception picked by its kind.
 */
#include "bindings/input_error.hpp"

#include <string>

#include "bindings/python.hpp"

namespace quorvel::py {

void raise_input_error(const InputError& error, std::string_view prefix) {
  // Any kind other than OsError, even one added later, becomes ValueError.
  PyObject* type = error.kind == InputError::Kind::OsError ? PyExc_OSError : PyExc_ValueError;
  raise(type, std::string(prefix) + error.message);
}

}  // namespace quorvel::py
