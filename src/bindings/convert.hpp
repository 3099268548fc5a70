// Conversions of Python arguments into native values. A conversion failure raises
// (ErrorAlreadySet); `with_note` adds "while processing '{name}'" to it so the caller
// sees which parameter was wrong.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/python.hpp"

namespace quorvel::py {

// The qualified name of an object's type, e.g. "int" or "PosixPath".
std::string type_qualname(PyObject* obj);
// str() of the object's type, e.g. "<class 'int'>".
std::string type_str(PyObject* obj);
// A Python str from UTF-8 text.
Ref make_str(std::string_view text);

// TypeError "'{type}' object is not an instance of '{expected}'" ("'None' is not an
// instance of '{expected}'" for None).
[[noreturn]] void raise_not_instance(PyObject* obj, const char* expected);

// Adds the note "while processing '{param}'" to the current exception.
void add_param_note(const char* param);
// Adds the note "while processing {param}[{row}]" to the current exception.
void add_row_note(const char* param, size_t row);
// Adds `text` (UTF-8, invalid bytes replaced) as a note to the current exception.
void add_note(std::string_view text);

// Whether the pending exception must reach the caller as it was raised: one that is not an
// Exception (KeyboardInterrupt from Ctrl-C, SystemExit) or a MemoryError. A failed reading
// of an argument is noted, replaced or dropped, but never one of these: Ctrl-C raised in an
// argument's own code (a pandas Series' __iter__) is still Ctrl-C.
bool must_pass_unchanged();
// Drops the pending exception of a reading whose failure only means "not this kind"; one
// that must pass is thrown instead.
void drop_pending_error();

// The exception a failed reading of an argument left pending, taken out of the indicator;
// one that must pass stays set and is thrown instead. Taken after the handler that caught
// the failure: its drop may run the exception's finalizer.
class FailedReading {
 public:
  FailedReading();
  // Whether Python code raised it (it has a traceback): the argument's own code, or a
  // library's that reads it, rather than a type check of the module or the interpreter.
  bool raised_by_python() const { return raised_by_python_; }
  // Raises `type` with `message` in place of the exception, which becomes its __cause__
  // when Python code raised it, so that the caller sees what failed.
  [[noreturn]] void replace(PyObject* type, std::string_view message);
  // Of two failed readings of one argument, the first that Python code raised, else the
  // first; the other is dropped here.
  static FailedReading first_raised_by_python(FailedReading first, FailedReading second);

 private:
  Ref value_;
  bool raised_by_python_ = false;
};

template <class F>
decltype(auto) with_note(const char* param, F&& convert) {
  try {
    return convert();
  } catch (const ErrorAlreadySet&) {
  }
  // The exception's add_note, Python code: after the handler.
  if (!must_pass_unchanged()) add_param_note(param);
  throw_error_set();
}

// Python bools and NumPy booleans; integers are refused.
bool to_bool(PyObject* obj);
// A str's UTF-8 form, kept inside the str object (valid while it lives).
std::string_view to_str(PyObject* obj);
// os.fspath(obj) must be a str; returns it encoded with the file-system encoding.
std::string to_path(PyObject* obj);
// Integers through __index__, range-checked.
uint32_t to_u32(PyObject* obj);
uint64_t to_u64(PyObject* obj);
std::optional<uint64_t> to_optional_u64(PyObject* obj);  // None -> nullopt

// The items of a sequence argument (any object passing the sequence check except str,
// which is refused with "Can't extract `str` to `Vec`"), as strong references.
std::vector<Ref> sequence_items(PyObject* obj);
// Lets go of the items (as the vector's destructor would), fetching their headers ahead:
// after a large batch they are long out of the cache.
void drop_items(std::vector<Ref>& items);
std::vector<uint32_t> to_u32_vector(PyObject* obj);

// The type check of a downcast to one of the module's classes.
inline bool is_instance_of(PyObject* obj, PyTypeObject* type) {
  return Py_TYPE(obj) == type || PyType_IsSubtype(Py_TYPE(obj), type);
}

}  // namespace quorvel::py
