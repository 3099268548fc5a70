#include "bindings/outputs.hpp"

#include <cstdlib>
#include <limits>

#include "bindings/numpy_api.hpp"
#include "bindings/types.hpp"
#include "util/internal_error.hpp"

namespace quorvel::py {

PyMethodDef* debug_hook_methods();  // debug_hooks.cpp

namespace {

// Owns one engine buffer for as long as some NumPy array refers to it.
struct BufferOwnerObject {
  PyObject_HEAD
  void* context;
  void (*release)(void*);

  void destroy() {
    if (release) release(context);
    release = nullptr;
    context = nullptr;
  }
};

// Stand-in data pointer of empty arrays: non-null and aligned for any element type.
alignas(16) uint64_t g_empty_data[2];

const PyType_Slot g_owner_slots[] = {{0, nullptr}};

// Frees the owner if handing it to NumPy failed; the buffer goes with it.
Ref make_owner(void* context, void (*release)(void*)) {
  PyTypeObject* type = buffer_owner_type();
  if (!type) {
    PyErr_Clear();
    release(context);
    internal_error("Failed to create slice container");
  }
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) {
    PyErr_Clear();
    release(context);
    internal_error("Failed to create slice container");
  }
  auto* owner = reinterpret_cast<BufferOwnerObject*>(obj);
  owner->context = context;
  owner->release = release;
  return Ref::steal(obj);
}

Ref array_over(Ref owner, void* data, size_t n, int type_num, npy_intp stride) {
  ensure_numpy();
  if (n > static_cast<size_t>(std::numeric_limits<npy_intp>::max()) / static_cast<size_t>(stride))
    internal_error("array length exceeds the NumPy maximum");
  PyArray_Descr* descr = PyArray_DescrFromType(type_num);
  if (!descr) throw_error_set();
  npy_intp dims[1] = {static_cast<npy_intp>(n)};
  npy_intp strides[1] = {stride};
  void* ptr = n ? data : static_cast<void*>(g_empty_data);
  PyObject* array = PyArray_NewFromDescr(&PyArray_Type, descr, 1, dims, strides, ptr,
                                         NPY_ARRAY_WRITEABLE, nullptr);
  if (!array) throw_error_set();
  Ref result = Ref::steal(array);
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), owner.release()) < 0)
    throw_error_set();
  return result;
}

void free_block(void* p) { std::free(p); }
void delete_counts(void* p) { delete static_cast<std::vector<uint64_t>*>(p); }

}  // namespace

PyTypeObject* buffer_owner_type() {
  static PyTypeObject* type = nullptr;
  if (!type) {
    static const ClassRecord record{
        "builtins.OwnedBuffer", "", sizeof(BufferOwnerObject), false, false,
        dealloc_instance<BufferOwnerObject>, g_owner_slots, debug_hook_methods(), nullptr,
        nullptr};
    type = build_class(record);
  }
  return type;
}

Ref numpy_from_id_block(uint32_t* block, size_t n) {
  Ref owner = make_owner(block, free_block);
  return array_over(std::move(owner), block, n, NPY_UINT32, sizeof(uint32_t));
}

Ref numpy_from_ids(IdBuffer&& ids) {
  size_t n = ids.size();
  return numpy_from_id_block(ids.release(), n);
}

Ref numpy_from_counts(std::vector<uint64_t>&& counts) {
  auto* held = new std::vector<uint64_t>(std::move(counts));
  Ref owner = make_owner(held, delete_counts);
  return array_over(std::move(owner), held->data(), held->size(), NPY_INT64, sizeof(int64_t));
}

Ref reshape_matrix(Ref flat, uint64_t rows, uint64_t width) {
  ensure_numpy();
  npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(width)};
  PyArray_Dims shape{dims, 2};
  return Ref::check(
      PyArray_Newshape(reinterpret_cast<PyArrayObject*>(flat.get()), &shape, NPY_ANYORDER));
}

Ref batch_to_awkward(BatchOutput&& batch) {
  size_t n_docs = batch.counts.size();
  Ref ids = numpy_from_ids(std::move(batch.ids));
  Ref counts = numpy_from_counts(std::move(batch.counts));
  Ref awkward = Ref::steal(PyImport_ImportModule("awkward"));
  if (awkward) {
    Ref unflatten = Ref::check(PyObject_GetAttrString(awkward.get(), "unflatten"));
    return Ref::check(PyObject_CallFunctionObjArgs(unflatten.get(), ids.get(), counts.get(), nullptr));
  }
  // Without awkward: one view per document into the one flat array.
  PyErr_Clear();
  if (n_docs == 0) return Ref::check(PyList_New(0));
  Ref numpy = Ref::check(PyImport_ImportModule("numpy"));
  Ref cumsum = Ref::check(PyObject_GetAttrString(numpy.get(), "cumsum"));
  Ref sums = Ref::check(PyObject_CallOneArg(cumsum.get(), counts.get()));
  Ref start = Ref::check(PyLong_FromLong(0));
  Ref stop = Ref::check(PyLong_FromLong(-1));
  Ref step = Ref::check(PyLong_FromLong(1));
  Ref slice = Ref::check(PySlice_New(start.get(), stop.get(), step.get()));
  Ref bounds = Ref::check(PyObject_GetItem(sums.get(), slice.get()));
  Ref split = Ref::check(PyObject_GetAttrString(numpy.get(), "split"));
  return Ref::check(PyObject_CallFunctionObjArgs(split.get(), ids.get(), bounds.get(), nullptr));
}

// Python ints for the ids below this bound are made once and shared (ints are immutable):
// list output then costs a reference-count increment per id instead of an allocation,
// which made lists of ids several times slower than the encoding itself. Touched only
// with the interpreter lock held.
constexpr uint32_t kSharedIdInts = 1u << 18;
static PyObject** shared_id_ints = nullptr;

static PyObject* id_int(uint32_t id) {
  if (id >= kSharedIdInts) return PyLong_FromUnsignedLong(id);
  if (!shared_id_ints) {
    shared_id_ints = static_cast<PyObject**>(std::calloc(kSharedIdInts, sizeof(PyObject*)));
    if (!shared_id_ints) return PyLong_FromUnsignedLong(id);
  }
  PyObject*& slot = shared_id_ints[id];
  if (!slot) {
    slot = PyLong_FromUnsignedLong(id);
    if (!slot) return nullptr;
  }
  Py_INCREF(slot);
  return slot;
}

Ref token_ids_to_list(const uint32_t* ids, size_t n) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
  if (!list) {
    PyErr_Clear();
    internal_error("failed to create a list of token ids");
  }
  Ref result = Ref::steal(list);
  for (size_t i = 0; i < n; ++i) {
    PyObject* v = id_int(ids[i]);
    if (!v) {
      PyErr_Clear();
      internal_error("failed to create a token id");
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), v);
  }
  return result;
}

Ref token_rows_to_list(std::vector<Ref>&& rows) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(rows.size()));
  if (!list) {
    PyErr_Clear();
    internal_error("failed to create a list of rows");
  }
  for (size_t i = 0; i < rows.size(); ++i)
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), rows[i].release());
  rows.clear();
  return Ref::steal(list);
}

}  // namespace quorvel::py
