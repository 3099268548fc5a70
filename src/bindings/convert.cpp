/*
 * Turns Python objects into native values and shapes the exceptions left when that fails. A failed
 * reading throws ErrorAlreadySet while the Python exception stays pending in the interpreter's
 * indicator. Callers can then add a note to it, drop it, or take it out as a FailedReading and
 * raise another in its place; the last two first let through exceptions that must reach the caller
 * unchanged. Sequence arguments are collected as strong references before their items are
 * converted, because a conversion can run Python code.
 */
#include "bindings/convert.hpp"

#include <climits>

namespace quorvel::py {

// Helps build error messages, so its own failures are cleared and the type's raw tp_name, which
// may carry a module prefix, is used instead.
std::string type_qualname(PyObject* obj) {
  Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(obj)));
  if (!name) {
    PyErr_Clear();
    return Py_TYPE(obj)->tp_name;
  }
  const char* text = PyUnicode_AsUTF8(name.get());
  if (!text) {
    PyErr_Clear();
    return Py_TYPE(obj)->tp_name;
  }
  return text;
}

std::string type_str(PyObject* obj) {
  Ref s = Ref::check(PyObject_Str(reinterpret_cast<PyObject*>(Py_TYPE(obj))));
  const char* text = PyUnicode_AsUTF8(s.get());
  if (!text) throw_error_set();
  return text;
}

Ref make_str(std::string_view text) {
  return Ref::check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

void raise_not_instance(PyObject* obj, const char* expected) {
  std::string msg;
  if (obj == Py_None) {
    msg = std::string("'None' is not an instance of '") + expected + "'";
  } else {
    msg = "'" + type_qualname(obj) + "' object is not an instance of '" + expected + "'";
  }
  raise(PyExc_TypeError, msg);
}

namespace {

// `make_note` returns a new reference (or null); it runs with the exception fetched, as
// the C API requires of a call.
template <class MakeNote>
void attach_note(MakeNote make_note) {
  PyObject *type, *value, *tb;
  // Fetching empties the indicator while the note is made. The three references are owned here
  // until PyErr_Restore takes them back, so they are not released separately.
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return;
  // add_note is a method, so the value must be a real exception instance; the traceback is held
  // apart from it and has to be attached by hand.
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  PyObject* note = make_note();
  if (note && value) {
    PyObject* r = PyObject_CallMethod(value, "add_note", "O", note);
    if (r) {
      Py_DECREF(r);
    } else {
      // The note is a courtesy; never let it replace the real error.
      PyErr_Clear();
    }
  } else {
    PyErr_Clear();
  }
  Py_XDECREF(note);
  PyErr_Restore(type, value, tb);
}

}  // namespace

void add_param_note(const char* param) {
  attach_note([&] { return PyUnicode_FromFormat("while processing '%s'", param); });
}

void add_row_note(const char* param, size_t row) {
  attach_note([&] { return PyUnicode_FromFormat("while processing %s[%zu]", param, row); });
}

void add_note(std::string_view text) {
  attach_note([&] { return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"); });
}

bool must_pass_unchanged() {
  // Needs a pending exception. MemoryError is tested separately because it derives from Exception,
  // while KeyboardInterrupt already fails the first test.
  return !PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError);
}

void drop_pending_error() {
  if (must_pass_unchanged()) throw_error_set();
  PyErr_Clear();
}

FailedReading::FailedReading() {
  // Checked before the exception is taken, since the test reads the indicator and the throw relies
  // on it still being set.
  if (must_pass_unchanged()) throw_error_set();
  value_ = take_pending_exception(&raised_by_python_);
}

void FailedReading::replace(PyObject* type, std::string_view message) {
  Ref cause = std::move(value_);
  if (!raised_by_python_) cause.reset();  // the module's or the interpreter's own refusal
  Ref text = Ref::check(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  Ref error = Ref::check(PyObject_CallOneArg(type, text.get()));
  // PyException_SetCause steals the reference, hence the release.
  if (cause) PyException_SetCause(error.get(), cause.release());
  PyErr_SetObject(type, error.get());
  throw_error_set();
}

FailedReading FailedReading::first_raised_by_python(FailedReading first, FailedReading second) {
  // With flags false and true the second wins; with true and true, or false and false, the first
  // does.
  return first.raised_by_python_ || !second.raised_by_python_ ? std::move(first) : std::move(second);
}

namespace {

// Recognised by module and type name, so NumPy need not be imported here; its releases differ on
// whether the scalar is called bool_ or bool.
bool is_numpy_bool(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  if (!module) {
    drop_pending_error();
    return false;
  }
  if (!PyUnicode_Check(module.get()) || PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) return false;
  Ref name = Ref::steal(PyType_GetName(type));
  if (!name) {
    drop_pending_error();
    return false;
  }
  return PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
         PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0;
}

}  // namespace

bool to_bool(PyObject* obj) {
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  if (is_numpy_bool(obj)) {
    // Looked up on the type and called with the object as its argument, as the interpreter does
    // for special methods.
    Ref method = Ref::check(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__bool__"));
    Ref result = Ref::check(PyObject_CallOneArg(method.get(), obj));
    if (result.get() == Py_True) return true;
    if (result.get() == Py_False) return false;
    raise_not_instance(result.get(), "bool");
  }
  raise_not_instance(obj, "bool");
}

std::string_view to_str(PyObject* obj) {
  if (!PyUnicode_Check(obj)) raise_not_instance(obj, "str");
  Py_ssize_t len = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &len);
  if (!data) throw_error_set();
  return {data, static_cast<size_t>(len)};
}

std::string to_path(PyObject* obj) {
  Ref fs = Ref::check(PyOS_FSPath(obj));
  // PyOS_FSPath also accepts bytes, which are refused here.
  if (!PyUnicode_Check(fs.get())) raise_not_instance(fs.get(), "str");
  Ref encoded = Ref::check(PyUnicode_EncodeFSDefault(fs.get()));
  return std::string(PyBytes_AS_STRING(encoded.get()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.get())));
}

uint64_t to_u64(PyObject* obj) {
  Ref index = Ref::check(PyNumber_Index(obj));
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The value -1 converts to is also the valid 2**64 - 1, so only the indicator tells failure from
  // success.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_error_set();
  return v;
}

uint32_t to_u32(PyObject* obj) {
  Ref index = Ref::check(PyNumber_Index(obj));
  int overflow = 0;
  // An integer too wide for 64 bits sets the flag and no exception. Thus 2**70 gives v = -1 with
  // overflow = 1 and is refused below, with the same message as 2**32 or -1.
  long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw_error_set();
  if (overflow != 0 || v < 0 || v > static_cast<long long>(UINT32_MAX))
    raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  return static_cast<uint32_t>(v);
}

std::optional<uint64_t> to_optional_u64(PyObject* obj) {
  if (!obj || obj == Py_None) return std::nullopt;
  return to_u64(obj);
}

// Each item's header is a cache miss of its own in a large batch, so walks over the items
// fetch headers this many items ahead.
constexpr Py_ssize_t ITEM_PREFETCH_AHEAD = 16;

std::vector<Ref> sequence_items(PyObject* obj) {
  // A str passes the sequence check and would otherwise be split into characters.
  if (PyUnicode_Check(obj)) raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(obj)) raise_not_instance(obj, "Sequence");
  std::vector<Ref> items;
  if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
    // The common case, read directly: no Python code runs in this loop, so the list
    // cannot change under it.
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(obj);
    PyObject** elements = PySequence_Fast_ITEMS(obj);
    items.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      // The bound keeps the look-ahead inside the array: with 20 items, only i = 0 to 3 prefetch.
      // It is a prefetch for writing because taking a reference changes the count in the header.
      if (i + ITEM_PREFETCH_AHEAD < n) __builtin_prefetch(elements[i + ITEM_PREFETCH_AHEAD], 1, 3);
      items.push_back(Ref::borrow(elements[i]));
    }
    return items;
  }
  Py_ssize_t hint = PySequence_Size(obj);
  if (hint < 0) {
    drop_pending_error();  // a hint only
  } else {
    items.reserve(static_cast<size_t>(hint));
  }
  Ref iter = Ref::check(PyObject_GetIter(obj));
  while (PyObject* item = PyIter_Next(iter.get())) items.push_back(Ref::steal(item));
  // PyIter_Next returns null both at the end and on an error, so the indicator decides which it
  // was.
  if (PyErr_Occurred()) throw_error_set();
  return items;
}

void drop_items(std::vector<Ref>& items) {
  const size_t n = items.size();
  for (size_t i = 0; i < n; ++i) {
    if (i + ITEM_PREFETCH_AHEAD < n) __builtin_prefetch(items[i + ITEM_PREFETCH_AHEAD].get(), 1, 3);
    items[i].reset();
  }
  items.clear();
}

// One bad item fails the whole conversion; no partial vector is returned.
std::vector<uint32_t> to_u32_vector(PyObject* obj) {
  std::vector<Ref> items = sequence_items(obj);
  std::vector<uint32_t> out;
  out.reserve(items.size());
  for (const Ref& item : items) out.push_back(to_u32(item.get()));
  return out;
}

}  // namespace quorvel::py
