#include "bindings/outputs.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "bindings/gil.hpp"
#include "bindings/lazy_imports.hpp"
#include "bindings/numpy_api.hpp"
#include "bpe/id_block_cache.hpp"
#include "bindings/types.hpp"
#include "platform/cpu_features.hpp"
#include "platform/kept_blocks.hpp"
#include "platform/memory.hpp"
#include "platform/thread_pool.hpp"
#include "util/internal_error.hpp"

namespace quorvel::py {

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
  PyObject* array = PyArray_NewFromDescr(&PyArray_Type, descr, 1, dims, strides, ptr, NPY_ARRAY_WRITEABLE, nullptr);
  if (!array) throw_error_set();
  Ref result = Ref::steal(array);
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), owner.release()) < 0) throw_error_set();
  return result;
}

void free_block(void* p) { std::free(p); }
// A result block goes back to the kept blocks when its last array goes.
void recycle_ids(void* p) {
  auto* ids = static_cast<IdBuffer*>(p);
  recycle_id_block(std::move(*ids));
  delete ids;
}
void delete_counts(void* p) { delete static_cast<std::vector<uint64_t>*>(p); }

}  // namespace

PyTypeObject* buffer_owner_type() {
  static PyTypeObject* type = nullptr;
  if (!type) {
    static const ClassRecord record{"builtins.OwnedBuffer",
                                    "",
                                    sizeof(BufferOwnerObject),
                                    false,
                                    false,
                                    dealloc_instance<BufferOwnerObject>,
                                    g_owner_slots,
                                    nullptr,
                                    nullptr,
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
  const size_t n = ids.size();
  if (ids.capacity() < RECYCLED_BLOCK_MIN_IDS) return numpy_from_id_block(ids.release(), n);
  auto* held = new IdBuffer(std::move(ids));
  Ref owner = make_owner(held, recycle_ids);
  return array_over(std::move(owner), held->data(), n, NPY_UINT32, sizeof(uint32_t));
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
  return Ref::check(PyArray_Newshape(reinterpret_cast<PyArrayObject*>(flat.get()), &shape, NPY_ANYORDER));
}

namespace {

// getattr(module, a).b (b may be null: then getattr(module, a)).
Ref attribute(PyObject* module, const char* a, const char* b = nullptr) {
  Ref x = Ref::check(PyObject_GetAttrString(module, a));
  return b ? Ref::check(PyObject_GetAttrString(x.get(), b)) : x;
}

// The awkward array of the rows, built from its layout: what awkward.unflatten(ids,
// counts) gives, without its checks and its offsets over the counts. Those took most of
// a small parallel call's serial tail: 0.56-0.88 ms inside a call of 1446 rows (a loaded
// machine), 3.2 M instructions a call more than this (one thread, callgrind), and a call
// of two 4 KB documents went from 216-498 us to 33-38 us (medians of 300, 8 threads).
Ref awkward_rows(PyObject* awkward, Ref ids, const std::vector<uint64_t>& counts) {
  std::vector<uint64_t> offsets(counts.size() + 1);
  for (size_t i = 0; i < counts.size(); ++i) offsets[i + 1] = offsets[i] + counts[i];
  Ref index = Ref::check(
      PyObject_CallOneArg(attribute(awkward, "index", "Index64").get(), numpy_from_counts(std::move(offsets)).get()));
  Ref content = Ref::check(PyObject_CallOneArg(attribute(awkward, "contents", "NumpyArray").get(), ids.get()));
  Ref list = Ref::check(PyObject_CallFunctionObjArgs(attribute(awkward, "contents", "ListOffsetArray").get(),
                                                     index.get(), content.get(), nullptr));
  return Ref::check(PyObject_CallOneArg(attribute(awkward, "Array").get(), list.get()));
}

}  // namespace

Ref batch_to_awkward(BatchOutput&& batch) {
  size_t n_docs = batch.counts.size();
  Ref ids = numpy_from_ids(std::move(batch.ids));
  ForeignCode section;
  if (PyObject* awkward = awkward_module()) return awkward_rows(awkward, std::move(ids), batch.counts);
  Ref counts = numpy_from_counts(std::move(batch.counts));
  // Without awkward: one view per document into the one flat array.
  if (n_docs == 0) return Ref::check(PyList_New(0));
  Ref numpy = Ref::steal(import_on_first_use("numpy"));
  if (!numpy) raise_import_failure("numpy");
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
// list output then stores a pointer per id instead of making an int, which made lists of
// ids several times slower than the encoding itself. Touched only with the interpreter
// lock held.
constexpr uint32_t kSharedIdInts = 1u << 18;
static PyObject** shared_id_ints = nullptr;

#ifndef Py_GIL_DISABLED
// The shared ints live as long as the process, so each starts with a reference count that
// the references which lists give back can never bring to zero, and a filled slot takes no
// reference of its own. Counting each int's uses in the fill and adding them up afterwards
// took, at eight threads, 0.6-1.0 ms for the adding and 2.5-3.4 ms for the fill against
// 1.5-1.7 ms without counts (cl100k, 6.5 MB batch, 7.5-9 ms calls). The low half reads as
// immortal where the interpreter has immortal objects (3.12 on), which then leaves the
// count alone; before that, 2^62 releases are out of reach.
static_assert(sizeof(Py_ssize_t) == 8);
constexpr Py_ssize_t kPinnedRefs = (Py_ssize_t{1} << 62) | (Py_ssize_t{3} << 30);
#endif

static PyObject* pin_shared(PyObject* v) {
#ifndef Py_GIL_DISABLED
  if (v) Py_SET_REFCNT(v, kPinnedRefs);
#endif
  return v;
}

static bool have_shared_table() {
  if (!shared_id_ints) shared_id_ints = static_cast<PyObject**>(std::calloc(kSharedIdInts, sizeof(PyObject*)));
  return shared_id_ints != nullptr;
}

// A new reference to the int of `id`.
static PyObject* id_int(uint32_t id) {
  if (id >= kSharedIdInts || !have_shared_table()) return PyLong_FromUnsignedLong(id);
  PyObject*& slot = shared_id_ints[id];
  if (!slot) {
    slot = pin_shared(PyLong_FromUnsignedLong(id));
    if (!slot) return nullptr;
  }
  Py_INCREF(slot);
  return slot;
}

// Makes the shared ints of [0, n); n <= kSharedIdInts.
static void make_shared_ints(uint32_t n) {
  static uint32_t made = 0;  // every int below this exists
  if (n <= made) return;
  if (!have_shared_table()) throw std::bad_alloc();
  for (uint32_t id = made; id < n; ++id) {
    if (shared_id_ints[id]) continue;
    shared_id_ints[id] = pin_shared(PyLong_FromUnsignedLong(id));
    if (!shared_id_ints[id]) throw_error_set();
  }
  made = n;
}

static void fail_int() {
  PyErr_Clear();
  internal_error("failed to create a token id");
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
    if (!v) fail_int();
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), v);
  }
  return result;
}

namespace {

// Rows of fewer ids than this in all are filled one int at a time on the calling thread;
// larger outputs first make the shared ints of the whole vocabulary.
constexpr uint64_t kBulkRowIds = uint64_t{1} << 16;
// Ids per block of rows in a parallel fill.
constexpr uint64_t kRowBlockIds = uint64_t{1} << 15;
// Ids per wave of rows: a wave's rows are made and filled before the next wave's are
// made, so that ids which the caller lets go are given back as their rows are filled.
// The row slots take twice the memory of the ids, so 200 MB of ids took 3.8 times their
// size at the peak while all of them were held next to all the slots. The calling thread
// makes the next wave's rows while the pool fills this one's, and only the first wave's
// are made with nobody filling: the list part of a call (after the ids exist), eight
// threads, cl100k, medians of 5 alternating processes of 25-60 calls each, rows made as
// make_rows does, with waves of 2^22 / 2^21 / 2^20 ids: 26 MB of 4 KB documents 4.19 /
// 3.79 / 4.17 ms, 20 MB of 1 KB documents 5.27 / 5.13 / 5.66 ms, 6.5 MB of 4 KB documents
// (one wave or more) 0.81 / 0.70 / 0.76 ms, 5 MB of 1 KB documents 1.08 / 1.09 / 1.10 ms.
// Smaller waves than that pay the wake-up of the helpers more often (2^18: 8.1 ms for the
// 20 MB).
constexpr uint64_t kWaveIds = uint64_t{1} << 21;
// Rows ahead of the one just made whose blocks are asked for (make_rows). The first
// wave's rows of the 20 MB batch above, three processes each, 0 / 1 / 2 / 4 rows ahead:
// 1.45-1.97 / 1.03-1.32 / 1.04-1.16 / 0.96-1.10 ms.
constexpr size_t kRowPrefetch = 4;

// Id k of row r, counting the prefix and suffix.
inline uint32_t row_id(const IdRows& rows, size_t r, uint64_t k) {
  if (k < rows.prefix.size()) return rows.prefix[k];
  k -= rows.prefix.size();
  if (k < rows.lengths[r]) return rows.ids[rows.starts[r] + k];
  return rows.suffix[k - rows.lengths[r]];
}

#ifndef Py_GIL_DISABLED
// Outputs of at least this many ids fill their rows with stores that bypass the caches, in
// whole 64-byte lines: the slots (8 bytes an id) are written once and far outgrow the
// caches, and an ordinary store first reads each line it writes from memory. The list part
// of 20 MB of 1 KB documents (9.4M ids, cl100k, eight threads; medians of 15 calls, three
// alternating processes each): 3.31-3.52 ms with ordinary stores, 3.04-3.19 ms with the
// same vector loop storing normally, 2.42-2.74 ms streaming. Whole calls, paired processes,
// medians of 30 calls: that batch 20.8 -> 20.1 ms (5 of 5 pairs faster), 26 MB of 4 KB
// documents 13.6 -> 12.7 ms (5 of 5); on one thread 132.1 / 131.8 ms; the 5 MB and 6.5 MB
// batches (1.5-2.2M ids, streamed too) 5.9 / 5.8 and 3.7 / 3.7 ms. Smaller outputs keep
// ordinary stores: their slots (under 8 MiB) may still be cached when the caller reads them.
constexpr uint64_t kStreamRowIds = uint64_t{1} << 20;

// Whole lines of slots from `slots` (64-byte aligned) on: slots[k] = the shared int of
// ids[k], or empty for an id of `shared` or more (then `missing` is set), written past the
// caches, eight at a time. Returns how many it wrote (a multiple of 8); the caller writes
// the rest and fences (_mm_sfence) before another thread reads the slots.
__attribute__((target("avx2"))) uint64_t avx2_stream_shared_ints(const uint32_t* ids, uint64_t n, PyObject** slots,
                                                             uint32_t shared, bool& missing) {
  if (shared == 0) return 0;
  const __m256i top = _mm256_set1_epi32(static_cast<int>(shared - 1));
  const auto* table = reinterpret_cast<const long long*>(shared_id_ints);
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ids + i));
    const __m256i ok = _mm256_cmpeq_epi32(_mm256_min_epu32(v, top), v);  // id < shared
    missing |= _mm256_movemask_epi8(ok) != -1;
    const __m256i lo = _mm256_mask_i32gather_epi64(_mm256_setzero_si256(), table, _mm256_castsi256_si128(v),
                                                   _mm256_cvtepi32_epi64(_mm256_castsi256_si128(ok)), 8);
    const __m256i hi = _mm256_mask_i32gather_epi64(_mm256_setzero_si256(), table, _mm256_extracti128_si256(v, 1),
                                                   _mm256_cvtepi32_epi64(_mm256_extracti128_si256(ok, 1)), 8);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(slots + i), lo);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(slots + i + 4), hi);
  }
  return i;
}
#endif

// Writes the shared ints of row r into `slots` and calls use(id) for each. An id without
// a shared int leaves its slot empty and returns true. `stream`: the row's whole lines of
// slots are written by avx2_stream_shared_ints (`use` does nothing then).
template <class Use>
bool fill_row(const IdRows& rows, size_t r, PyObject** slots, uint32_t shared, Use use, bool stream = false) {
  bool missing = false;
  auto put = [&](const uint32_t* ids, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
      const uint32_t id = ids[i];
      if (id < shared) {
        *slots++ = shared_id_ints[id];
        use(id);
      } else {
        *slots++ = nullptr;
        missing = true;
      }
    }
  };
  put(rows.prefix.data(), rows.prefix.size());
  const uint32_t* ids = rows.ids + rows.starts[r];
  uint64_t n = rows.lengths[r];
#ifndef Py_GIL_DISABLED
  if (stream) {
    // Up to the first whole line of slots, the whole lines streamed, then the rest.
    const uint64_t head = std::min<uint64_t>(n, (64 - (reinterpret_cast<uintptr_t>(slots) & 63)) % 64 / sizeof(PyObject*));
    put(ids, head);
    const uint64_t streamed = avx2_stream_shared_ints(ids + head, n - head, slots, shared, missing);
    slots += streamed;
    ids += head + streamed;
    n -= head + streamed;
  }
#else
  (void)stream;
#endif
  put(ids, n);
  put(rows.suffix.data(), rows.suffix.size());
  return missing;
}

// The outer list of the rows and each row's width, while it is being built. The lists
// stay out of the collector's sight until they are complete: collections that the
// allocations here set off would otherwise walk every row made so far, which cost more
// than filling them. A list left untracked by a failure is freed all the same.
class RowLists {
 public:
  // Sizes every row (prefix + kept ids + suffix); throws std::bad_alloc when a row or the
  // total does not fit.
  explicit RowLists(const IdRows& rows) : rows_(rows), widths_(rows.count) {
    const uint64_t extra = rows.prefix.size() + rows.suffix.size();
    for (size_t r = 0; r < rows.count; ++r) {
      check_signals_at(r);
      if (__builtin_add_overflow(rows.lengths[r], extra, &widths_[r]) ||
          widths_[r] > static_cast<uint64_t>(PY_SSIZE_T_MAX) || __builtin_add_overflow(total_, widths_[r], &total_))
        throw std::bad_alloc();
    }
    outer_ = Ref::check(PyList_New(static_cast<Py_ssize_t>(rows.count)));
    PyObject_GC_UnTrack(outer_.get());
  }

  uint64_t total() const { return total_; }
  uint64_t width(size_t r) const { return widths_[r]; }
  PyObject* row(size_t r) const { return PyList_GET_ITEM(outer_.get(), static_cast<Py_ssize_t>(r)); }

  // Row r as a list of its full width; returns its slots.
  PyObject** add_row(size_t r) {
    PyObject* row = PyList_New(static_cast<Py_ssize_t>(widths_[r]));
    if (!row) throw_error_set();
    PyObject_GC_UnTrack(row);
    PyList_SET_ITEM(outer_.get(), static_cast<Py_ssize_t>(r), row);
    return reinterpret_cast<PyListObject*>(row)->ob_item;
  }

  // Row r with room for its ids but length 0 until set_length(r); returns its slots
  // (uninitialised: clearing them first would be one more pass over all of them, and
  // freeing a row of length 0 after a failure never reads them).
  PyObject** add_unfilled_row(size_t r) {
    PyObject* row = PyList_New(0);
    if (!row) throw_error_set();
    PyObject_GC_UnTrack(row);
    PyList_SET_ITEM(outer_.get(), static_cast<Py_ssize_t>(r), row);
    if (widths_[r] == 0) return nullptr;
    if (widths_[r] > PY_SSIZE_T_MAX / sizeof(PyObject*)) throw std::bad_alloc();
    auto* items = static_cast<PyObject**>(PyMem_Malloc(widths_[r] * sizeof(PyObject*)));
    if (!items) throw std::bad_alloc();
    auto* list = reinterpret_cast<PyListObject*>(row);
    list->ob_item = items;
    list->allocated = static_cast<Py_ssize_t>(widths_[r]);
    return items;
  }

  void set_length(size_t r) { Py_SET_SIZE(row(r), static_cast<Py_ssize_t>(widths_[r])); }

  // Makes the ints of the ids that had no shared one (their slots are empty).
  void fill_missing(size_t r) {
    PyObject** slots = reinterpret_cast<PyListObject*>(row(r))->ob_item;
    for (uint64_t k = 0; k < widths_[r]; ++k) {
      if (slots[k]) continue;
      check_signals_at(made_++);
      slots[k] = PyLong_FromUnsignedLong(row_id(rows_, r, k));
      if (!slots[k]) fail_int();
    }
  }

  // Hands the collector every list and returns the outer one.
  Ref finish() {
    for (size_t r = 0; r < rows_.count; ++r) PyObject_GC_Track(row(r));
    PyObject_GC_Track(outer_.get());
    return std::move(outer_);
  }

 private:
  const IdRows& rows_;
  std::vector<uint64_t> widths_;
  uint64_t made_ = 0;  // ints made by fill_missing, across rows
  uint64_t total_ = 0;
  Ref outer_;
};

// Small outputs: each row is filled as soon as it is made, while its slots are still in
// the cache from being cleared.
Ref small_rows_to_list(const IdRows& rows, RowLists& lists) {
  for (size_t r = 0; r < rows.count; ++r) {
    check_signals_at(r);  // rows may be many, though their ids are few
    PyObject** slots = lists.add_row(r);
    for (uint64_t k = 0; k < lists.width(r); ++k) {
      PyObject* v = id_int(row_id(rows, r, k));
      if (!v) fail_int();
      slots[k] = v;
    }
  }
  return lists.finish();
}

// The rows' item arrays are made last, so they lie at the top of the heap, and once the
// caller lets the lists go glibc gives a top above its trim threshold back to the system:
// the next call's rows then fault in every page afresh, most of them on the one thread
// that holds the interpreter lock. A small block made after the rows and kept until the
// next large output sits above them, so the heap keeps their pages for the next call's
// rows. Lists of a 26 MB batch (5784 rows) at eight threads: 8.7K page faults a call
// without it, 0.7K with it, and 487-503 against 763-872 MB/s (medians of 8 runs of the
// peer bench, two sittings). The cost: those pages stay with the process between calls,
// so they count under the budget of kept memory (the item arrays, 8 bytes an id); rows
// that alone exceed it get no fence, and the heap gives them back.
constexpr size_t kHeapFenceBytes = size_t{64} << 10;  // well below glibc's least mmap threshold (128 KiB)

void fence_heap_top(uint64_t item_bytes) {
  static std::atomic<void*> fence{nullptr};
  void* next = kept_blocks().hold_outside(item_bytes) ? std::malloc(kHeapFenceBytes) : nullptr;
  std::free(fence.exchange(next, std::memory_order_acq_rel));
}

// The rows [first, last) of each wave: whole rows of about kWaveIds ids.
std::vector<size_t> wave_bounds(const RowLists& lists, size_t count) {
  std::vector<size_t> bounds{0};
  for (uint64_t r = 0, in_wave = 0; r < count; ++r) {
    in_wave += lists.width(r);
    if (in_wave >= kWaveIds && r + 1 < count) {
      bounds.push_back(r + 1);
      in_wave = 0;
    }
  }
  bounds.push_back(count);
  return bounds;
}

// Fills rows of shared ints, wave by wave, in parallel without the lock. The shared ints
// are pinned (see pin_shared), so a filled slot takes no reference of its own.
class SharedIntFill {
 public:
  SharedIntFill(const IdRows& rows, RowLists& lists, uint32_t shared, size_t threads)
      : rows_(rows), lists_(lists), shared_(shared), threads_(threads), missing_(rows.count, 0), slots_(rows.count) {
#ifndef Py_GIL_DISABLED
    stream_ = lists.total() >= kStreamRowIds && cpu::has_avx2_tier();
#endif
  }
  SharedIntFill(const SharedIntFill&) = delete;
  SharedIntFill& operator=(const SharedIntFill&) = delete;

  // Makes and fills the rows of every wave (rows [waves[w], waves[w + 1])), their lengths
  // set once filled; then calls done(w) for each wave in order, with the lock held.
  template <class Done>
  void all_waves(const std::vector<size_t>& waves, Done done) {
#ifndef Py_GIL_DISABLED
    if (threads_ >= 2) {
      fill_waves_in_parallel(waves, done);
      return;
    }
#endif
    for (size_t w = 0; w + 1 < waves.size(); ++w) {
      make_rows(waves[w], waves[w + 1]);
      for (size_t r = waves[w]; r < waves[w + 1]; ++r) {
#ifdef Py_GIL_DISABLED
        missing_[r] = fill_row(rows_, r, slots_[r], shared_, [](uint32_t id) { Py_INCREF(shared_id_ints[id]); });
#else
        missing_[r] = fill_row(rows_, r, slots_[r], shared_, [](uint32_t) {}, stream_);
#endif
        lists_.set_length(r);
      }
      if (stream_) _mm_sfence();
      done(w);
    }
  }

  // Makes the ints of rows [first, last) that had no shared one; before the ids those rows
  // read are given back.
  void fill_missing(size_t first, size_t last) {
    for (size_t r = first; r < last; ++r) {
      if (missing_[r]) lists_.fill_missing(r);
    }
  }

 private:
  // The allocator carves each row's block from the free space right past the one before,
  // which the previous call's rows left out of the caches, and the header it writes there
  // was the miss that every row waited for; the places of the next rows' headers are
  // asked for ahead. Only an address is guessed: a wrong guess costs a prefetch. The first
  // wave's rows of 20 MB of 1 KB documents (about 3,500), made with nobody filling,
  // 1.45-1.97 -> 0.96-1.10 ms; the list part of the call 6.24 -> 5.27 ms, of 26 MB of 4 KB
  // documents 4.73 -> 4.19 ms (waves of 2^22 ids, measured as kWaveIds says).
  void make_rows(size_t first, size_t last) {
    for (size_t r = first; r < last; ++r) {
      // Once a wave too: a wave of long rows has few.
      if (r == first || r % CHECK_STRIDE == 0) check_signals();
      slots_[r] = lists_.add_unfilled_row(r);
      if (slots_[r] == nullptr) continue;
      uintptr_t at = reinterpret_cast<uintptr_t>(slots_[r]) + lists_.width(r) * sizeof(PyObject*);
      for (size_t k = r + 1; k <= r + kRowPrefetch && k < last; ++k) {
        at += lists_.width(k) * sizeof(PyObject*) + 2 * sizeof(size_t);  // a block and its header
        __builtin_prefetch(reinterpret_cast<const void*>(at), 1, 3);
      }
    }
  }

  // Blocks of whole rows of about kRowBlockIds ids: the starts of rows [first, last)'s
  // blocks, and `last`.
  std::vector<size_t> block_starts(size_t first, size_t last) const {
    std::vector<size_t> starts{first};
    for (uint64_t r = first, in_block = 0; r < last; ++r) {
      in_block += lists_.width(r);
      if (in_block >= kRowBlockIds && r + 1 < last) {
        starts.push_back(r + 1);
        in_block = 0;
      }
    }
    starts.push_back(last);
    return starts;
  }

  // Making a row needs the lock, filling it does not. While pool threads (helpers) fill
  // the blocks of one wave, the calling thread makes the rows of the next, then lets the
  // lock go and fills what the helpers left of the wave alongside them. Making every row
  // of a wave first (the calling thread alone) and filling after left the pool idle while
  // the rows were made: 3.4 of the 6.5 ms that the lists of a 20 MB batch (8,008 rows,
  // 9.4M ids) took at eight threads. Helpers that waited for each block as it was made
  // were slower still, a wake-up per block (a 26 MB batch: 8-17 against 7.2-7.5 ms); here
  // they start once a wave. Cutting a batch of one wave in two halves, so that it too has a
  // wave made while one is filled, moved nothing beyond the noise (eight threads, cl100k,
  // medians of 61 calls, 8 alternating pairs: 6.5 MB of 4 KB documents 3.30 -> 3.22 ms,
  // 5 MB of 1 KB documents 5.27 -> 5.34 ms). Helpers that have not started when the
  // calling thread is done return at once; a failure to make a row waits for the started
  // ones (PoolHelpers), and the rows of the wave being filled keep length 0.
  template <class Done>
  void fill_waves_in_parallel(const std::vector<size_t>& waves, Done& done) {
    make_rows(waves[0], waves[1]);
    for (size_t w = 0; w + 1 < waves.size(); ++w) {
      const std::vector<size_t> starts = block_starts(waves[w], waves[w + 1]);
      const size_t blocks = starts.size() - 1;
      std::atomic<size_t> claim{0};
      const auto fill_blocks = [&](size_t) {
        for (size_t b; (b = claim.fetch_add(1, std::memory_order_relaxed)) < blocks;) {
          for (size_t r = starts[b]; r < starts[b + 1]; ++r)
            missing_[r] = fill_row(rows_, r, slots_[r], shared_, [](uint32_t) {}, stream_);
        }
        // Streamed slots are seen by other threads only after this.
        if (stream_) _mm_sfence();
      };
      {
        PoolHelpers helpers(std::min(threads_, blocks) - 1, fill_blocks);
        if (w + 2 < waves.size()) make_rows(waves[w + 1], waves[w + 2]);
        without_lock([&] {
          fill_blocks(0);
          helpers.close();
        });
      }
      for (size_t r = waves[w]; r < waves[w + 1]; ++r) lists_.set_length(r);
      done(w);
    }
  }

  const IdRows& rows_;
  RowLists& lists_;
  const uint32_t shared_;
  const size_t threads_;
  std::vector<uint8_t> missing_;
  std::vector<PyObject**> slots_;
  bool stream_ = false;  // rows filled by avx2_stream_shared_ints
};

// Gives back the whole pages of ids that only rows before `next` read (rows read
// ascending ranges), up to the start of row `next`.
void drop_read_ids(const IdRows& rows, size_t next, uint64_t& dropped_to) {
  const uint64_t to = rows.starts[next];
  if (to <= dropped_to) return;
  drop_pages_inside(const_cast<uint32_t*>(rows.ids) + dropped_to, (to - dropped_to) * sizeof(uint32_t));
  dropped_to = to;
}

}  // namespace

Ref id_rows_to_list(const IdRows& rows, uint32_t id_bound, bool parallel) {
  RowLists lists(rows);
  if (lists.total() < kBulkRowIds) return small_rows_to_list(rows, lists);

#ifdef Py_GIL_DISABLED
  const size_t threads = 1;  // reference counts cannot be added up afterwards there
#else
  const size_t threads = parallel ? pool_thread_count() : 1;
#endif
  // Made together, the shared ints lie close in memory, which the fill below feels.
  const uint32_t shared = std::min(id_bound, kSharedIdInts);
  make_shared_ints(shared);
  SharedIntFill fill(rows, lists, shared, threads);
  const std::vector<size_t> waves = wave_bounds(lists, rows.count);
  uint64_t dropped_to = 0;
  fill.all_waves(waves, [&](size_t w) {
    fill.fill_missing(waves[w], waves[w + 1]);
    // After the last wave the caller keeps the block's pages for its next call.
    if (rows.ids_droppable && w + 2 < waves.size()) drop_read_ids(rows, waves[w + 1], dropped_to);
  });
  fence_heap_top(lists.total() * sizeof(PyObject*));
  return lists.finish();
}

}  // namespace quorvel::py
