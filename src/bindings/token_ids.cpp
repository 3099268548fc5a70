/*
 * Turns a Python argument into a span of 32-bit ids, copying when it cannot be viewed in place.
 * The array paths are tried first, by dimension and element type, and what they do not take goes
 * to the general sequence conversion. The span points either into the array's own memory or into
 * the result's vector, so a copied result would still point into the vector of the original.
 */
#include "bindings/token_ids.hpp"

#include <cstring>
#include <string>
#include <type_traits>

#include "bindings/convert.hpp"
#include "bindings/lazy_imports.hpp"
#include "bindings/numpy_api.hpp"

namespace quorvel::py {

namespace {

[[noreturn]] void id_overflow(const std::string& value) {
  raise(PyExc_OverflowError, "token id " + value + " does not fit in uint32");
}

// Reads element i of a 1-D array through its stride; the array may be misaligned.
template <class T>
T element_at(PyArrayObject* array, npy_intp i) {
  T v;
  // The stride is in bytes and may be negative: in a reversed int32 array it is -4, so element 2
  // lies 8 bytes before the data pointer. Copying the bytes avoids a misaligned load.
  std::memcpy(&v, PyArray_BYTES(array) + i * PyArray_STRIDE(array, 0), sizeof v);
  return v;
}

template <class T>
std::vector<uint32_t> convert_checked(PyArrayObject* array) {
  npy_intp n = PyArray_DIM(array, 0);
  std::vector<uint32_t> out;
  out.reserve(static_cast<size_t>(n));
  for (npy_intp i = 0; i < n; ++i) {
    T v = element_at<T>(array, i);
    // Signed types need the negative test as well, or -1 would be cast to 4294967295. That value
    // itself passes when it comes from an int64, while 4294967296 raises OverflowError.
    if constexpr (std::is_signed_v<T>) {
      if (v < 0 || static_cast<int64_t>(v) > static_cast<int64_t>(UINT32_MAX)) id_overflow(std::to_string(v));
    } else {
      if (static_cast<uint64_t>(v) > UINT32_MAX) id_overflow(std::to_string(v));
    }
    out.push_back(static_cast<uint32_t>(v));
  }
  return out;
}

}  // namespace

static bool numpy_loaded() {
  if (PyArray_API) return true;
  // An array can only exist once NumPy has been imported; a list of ints never needs it.
  if (!module_whole("numpy")) return false;
  ensure_numpy();
  return true;
}

TokenIds extract_token_ids(PyObject* obj) {
  TokenIds result;
  // The load check must come first, because the array test relies on NumPy's function table.
  if (numpy_loaded() && is_ndarray(obj)) {
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_NDIM(array) == 1) {
      npy_intp n = PyArray_DIM(array, 0);
      if (dtype_equivalent(array, NPY_UINT32)) {
        // An empty array yields the default empty span, whatever its data pointer or flags.
        if (n == 0) return result;
        if (PyArray_ISALIGNED(array) && PyArray_IS_C_CONTIGUOUS(array) && PyArray_DATA(array)) {
          result.ids =
              std::span<const uint32_t>(static_cast<const uint32_t*>(PyArray_DATA(array)), static_cast<size_t>(n));
          return result;
        }
        // Strided or misaligned: read element by element through the strides.
        result.owned.reserve(static_cast<size_t>(n));
        for (npy_intp i = 0; i < n; ++i) result.owned.push_back(element_at<uint32_t>(array, i));
        result.ids = result.owned;
        return result;
      }
      bool converted = true;
      if (dtype_equivalent(array, NPY_INT64)) {
        result.owned = convert_checked<int64_t>(array);
      } else if (dtype_equivalent(array, NPY_INT32)) {
        result.owned = convert_checked<int32_t>(array);
      } else if (dtype_equivalent(array, NPY_UINT64)) {
        result.owned = convert_checked<uint64_t>(array);
      } else {
        // Other element types, like arrays that are not one-dimensional, fall through to the
        // sequence conversion below.
        converted = false;
      }
      if (converted) {
        // The span is taken after the vector is complete, since growing it could move the
        // elements.
        result.ids = result.owned;
        return result;
      }
    }
  }
  result.owned = to_u32_vector(obj);
  result.ids = result.owned;
  return result;
}

}  // namespace quorvel::py
