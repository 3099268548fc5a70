#include "bindings/inputs.hpp"

#include <cstring>
#include <optional>
#include <string>

#include "bindings/convert.hpp"
#include "bindings/lazy_imports.hpp"
#include "bindings/numpy_api.hpp"

namespace quorvel::py {

namespace {

constexpr const char* kAwkwardInputError = "awkward input must be an array of strings or bytestrings";
constexpr const char* kListInputError = "expected a list of str, a list of bytes, or an awkward Array of strings";

[[noreturn]] void awkward_input_error() { raise(PyExc_TypeError, kAwkwardInputError); }

Ref awkward_call(PyObject* awkward, const char* name, PyObject* arg) {
  Ref fn = Ref::check(PyObject_GetAttrString(awkward, name));
  return Ref::check(PyObject_CallOneArg(fn.get(), arg));
}

// The index of the first None of an option-type array, if any.
std::optional<int64_t> first_missing_row(PyObject* awkward, PyObject* array) {
  Ref none = awkward_call(awkward, "is_none", array);
  Ref mask = awkward_call(awkward, "to_numpy", none.get());
  ensure_numpy();
  Ref flags = Ref::check(PyArray_FROM_OTF(mask.get(), NPY_BOOL, NPY_ARRAY_IN_ARRAY));
  auto* f = reinterpret_cast<PyArrayObject*>(flags.get());
  if (PyArray_NDIM(f) != 1) awkward_input_error();
  const auto* data = static_cast<const npy_bool*>(PyArray_DATA(f));
  const npy_intp n = PyArray_SIZE(f);
  for (npy_intp i = 0; i < n; ++i) {
    if (data[i]) return static_cast<int64_t>(i);
  }
  return std::nullopt;
}

std::string missing_value_message(int64_t row) {
  return "awkward input has a missing value (None) at inputs[" + std::to_string(row) +
         "]; every row must be a string or bytestring";
}

// The (content, counts) arrays of an awkward array, or nothing when `inputs` is not one
// (or awkward is not installed). Until something has imported awkward no input can be
// one, so a call on lists never imports it.
std::optional<std::pair<Ref, Ref>> extract_awkward_documents(PyObject* inputs) {
  if (!awkward_imported()) return std::nullopt;
  ForeignCode section;
  PyObject* module = awkward_module();
  if (!module) return std::nullopt;
  Ref awkward = Ref::borrow(module);
  Ref array_type = Ref::check(PyObject_GetAttrString(awkward.get(), "Array"));
  int is = PyObject_IsInstance(inputs, array_type.get());
  if (is < 0) throw_error_set();
  if (is == 0) return std::nullopt;

  // An empty array made from an empty list has no type to flatten ("0 * unknown"): an
  // empty batch all the same.
  if (PyObject_Length(inputs) == 0) {
    Ref layout = Ref::check(PyObject_GetAttrString(inputs, "layout"));
    Ref contents = Ref::check(PyObject_GetAttrString(awkward.get(), "contents"));
    Ref empty_type = Ref::check(PyObject_GetAttrString(contents.get(), "EmptyArray"));
    const int empty = PyObject_IsInstance(layout.get(), empty_type.get());
    if (empty < 0) throw_error_set();
    if (empty) {
      ensure_numpy();
      npy_intp none[1] = {0};
      return std::make_pair(Ref::check(PyArray_SimpleNew(1, none, NPY_UINT8)),
                            Ref::check(PyArray_SimpleNew(1, none, NPY_INT64)));
    }
  }
  if (PyErr_Occurred()) throw_error_set();

  // Option types (Arrow, Parquet, a list with None) hold strings too: the first missing
  // row is an error of its own, otherwise the option is dropped, which keeps the
  // characters in place.
  std::optional<int64_t> missing_row;
  Ref present = Ref::borrow(inputs);
  Ref layout = Ref::check(PyObject_GetAttrString(inputs, "layout"));
  Ref is_option = Ref::check(PyObject_GetAttrString(layout.get(), "is_option"));
  const int optional = PyObject_IsTrue(is_option.get());
  if (optional < 0) throw_error_set();
  if (optional) {
    missing_row = first_missing_row(awkward.get(), inputs);
    present = awkward_call(awkward.get(), "drop_none", inputs);
  }
  layout.reset();

  Ref wp;
  Ref flat;
  if (failed_with_python_error([&] {
        wp = awkward_call(awkward.get(), "without_parameters", present.get());
        flat = awkward_call(awkward.get(), "flatten", wp.get());
      }))
    FailedReading().replace(PyExc_TypeError, kAwkwardInputError);
  Ref content = awkward_call(awkward.get(), "to_numpy", flat.get());
  flat.reset();
  ensure_numpy();
  if (!is_ndarray(content.get())) awkward_input_error();
  auto* c = reinterpret_cast<PyArrayObject*>(content.get());
  if (PyArray_NDIM(c) != 1 || !dtype_equivalent(c, NPY_UINT8)) awkward_input_error();

  Ref num = awkward_call(awkward.get(), "num", wp.get());
  wp.reset();
  Ref counts = awkward_call(awkward.get(), "to_numpy", num.get());
  num.reset();
  if (!is_ndarray(counts.get())) awkward_input_error();
  auto* n = reinterpret_cast<PyArrayObject*>(counts.get());
  // Arrow's string and binary types have 32-bit offsets, so their counts are int32.
  if (PyArray_NDIM(n) != 1 || !(dtype_equivalent(n, NPY_INT64) || dtype_equivalent(n, NPY_INT32)))
    awkward_input_error();
  // Reported only now that the rest is known to be strings: an array of numbers with a
  // None in it is refused for its type.
  if (missing_row) raise(PyExc_TypeError, missing_value_message(*missing_row));
  return std::make_pair(std::move(content), std::move(counts));
}

// The data of an array used as one flat buffer: empty, or aligned and contiguous.
const char* contiguous_data(PyArrayObject* array) {
  if (PyArray_SIZE(array) == 0) return nullptr;
  bool contiguous = PyArray_IS_C_CONTIGUOUS(array) || PyArray_IS_F_CONTIGUOUS(array);
  if (!PyArray_ISALIGNED(array) || !contiguous || !PyArray_DATA(array))
    raise(PyExc_TypeError, "The given array is not contiguous or is misaligned.");
  return static_cast<const char*>(PyArray_DATA(array));
}

void slice_awkward(BatchInputs& batch) {
  auto* content = reinterpret_cast<PyArrayObject*>(batch.content.get());
  auto* counts = reinterpret_cast<PyArrayObject*>(batch.counts.get());
  const char* base = contiguous_data(content);
  const char* count_data = contiguous_data(counts);
  const uint64_t length = static_cast<uint64_t>(PyArray_SIZE(content));
  const size_t n = static_cast<size_t>(PyArray_SIZE(counts));
  batch.documents.resize(n);
  // Read once, here, with the lock held: the counts are copied out before any window.
  const bool narrow = dtype_equivalent(counts, NPY_INT32);
  uint64_t offset = 0;
  for (size_t i = 0; i < n; ++i) {
    uint64_t c;
    if (narrow) {
      int32_t c32;
      std::memcpy(&c32, count_data + i * sizeof c32, sizeof c32);
      // A negative count wraps to a huge one and fails the bound below, as for int64.
      c = static_cast<uint64_t>(static_cast<int64_t>(c32));
    } else {
      std::memcpy(&c, count_data + i * sizeof(uint64_t), sizeof c);
    }
    uint64_t end;
    if (__builtin_add_overflow(offset, c, &end) || end > length) {
      batch.documents.clear();
      raise(PyExc_TypeError, kAwkwardInputError);
    }
    batch.documents[i] = std::string_view(base + offset, static_cast<size_t>(c));
    offset = end;
  }
}

std::string path_hint(PyObject* element) {
  Ref fs = Ref::steal(PyOS_FSPath(element));
  if (!fs) {
    drop_pending_error();
    return "";
  }
  return PyUnicode_Check(fs.get()) ? "; to encode files, use encode_files" : "";
}

// Whether `obj` is a pyarrow scalar, what a pyarrow Array or ChunkedArray gives item by
// item. Told by the name of a base type, so pyarrow is never imported to ask.
bool is_arrow_scalar(PyObject* obj) {
  PyObject* mro = Py_TYPE(obj)->tp_mro;
  if (!mro || !PyTuple_Check(mro)) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    if (std::strcmp(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_name, "pyarrow.lib.Scalar") == 0)
      return true;
  }
  return false;
}

bool is_arrow_null(PyObject* scalar) {
  Ref valid = Ref::steal(PyObject_GetAttrString(scalar, "is_valid"));
  const int truth = valid ? PyObject_IsTrue(valid.get()) : -1;
  if (truth < 0) drop_pending_error();
  return truth == 0;
}

// In place of the pending TypeError of element `first`, a pyarrow scalar: one that names
// the conversions that read a pyarrow array, set at the array's first null from `first`
// on (neither conversion reads a null as a document), else at `first`. Returns its row.
size_t set_arrow_scalar_error(const std::vector<Ref>& elements, size_t first) {
  PyErr_Clear();
  size_t row = first;
  bool null = false;
  for (size_t j = first; j < elements.size() && !null; ++j) {
    if (is_arrow_scalar(elements[j].get()) && is_arrow_null(elements[j].get())) row = j, null = true;
  }
  const std::string msg = "expected str or bytes, got " + type_str(elements[row].get()) + (null ? " (null)" : "") +
                          "; for a pyarrow array, pass ak.from_arrow(array) or array.to_pylist()";
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  return row;
}

}  // namespace

DocumentRef extract_document(PyObject* element) {
  if (PyUnicode_Check(element)) {
    Py_ssize_t len = 0;
    const char* data = PyUnicode_AsUTF8AndSize(element, &len);
    // A lone surrogate has no UTF-8 form: the UnicodeEncodeError says where it is.
    if (!data) throw_error_set();
    return {std::string_view(data, static_cast<size_t>(len)), DocumentKind::Text, nullptr};
  }
  if (PyBytes_Check(element)) {
    return {std::string_view(PyBytes_AS_STRING(element), static_cast<size_t>(PyBytes_GET_SIZE(element))),
            DocumentKind::Bytes, nullptr};
  }
  if (PyByteArray_Check(element)) {
    size_t len = static_cast<size_t>(PyByteArray_GET_SIZE(element));
    std::unique_ptr<char[]> copy(new char[len ? len : 1]);
    if (len) std::memcpy(copy.get(), PyByteArray_AS_STRING(element), len);
    std::string_view view(copy.get(), len);
    return {view, DocumentKind::Bytes, std::move(copy)};
  }
  std::string msg = "expected str or bytes, got " + type_str(element);
  msg += path_hint(element);
  raise(PyExc_TypeError, msg);
}

BatchInputs read_batch_inputs(PyObject* inputs) {
  BatchInputs batch;
  if (auto arrays = extract_awkward_documents(inputs)) {
    batch.awkward = true;
    batch.kind = DocumentKind::Bytes;
    batch.content = std::move(arrays->first);
    batch.counts = std::move(arrays->second);
    slice_awkward(batch);
    return batch;
  }
  if (failed_with_python_error([&] { batch.elements = sequence_items(inputs); }))
    FailedReading().replace(PyExc_TypeError, kListInputError);
  batch.documents.reserve(batch.elements.size());
  std::vector<std::unique_ptr<char[]>> copies;
  for (size_t i = 0; i < batch.elements.size(); ++i) {
    DocumentRef doc = [&] {
      try {
        return extract_document(batch.elements[i].get());
      } catch (const ErrorAlreadySet&) {
      }
      // The message is the element's own; the note says which one, e.g. the NaN of a
      // pandas column with gaps. Outside the handler, as every call into Python (gil.hpp).
      if (must_pass_unchanged()) throw_error_set();
      size_t row = i;
      if (PyErr_ExceptionMatches(PyExc_TypeError) && is_arrow_scalar(batch.elements[i].get()))
        row = set_arrow_scalar_error(batch.elements, i);
      add_row_note("inputs", row);
      throw_error_set();
    }();
    if (i == 0) {
      batch.kind = doc.kind;
    } else if (doc.kind != batch.kind) {
      raise(PyExc_TypeError, "all documents in a batch must be of the same type (a list of str or a list of bytes)");
    }
    batch.documents.push_back(doc.text);
    if (doc.copy) copies.push_back(std::move(doc.copy));
  }
  batch.copies = std::move(copies);
  return batch;
}

}  // namespace quorvel::py
