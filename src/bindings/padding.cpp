/*
 * Assembles encoded documents, given as one flat id array plus a count per document, into a
 * rectangular uint32 matrix, and exposes the settings for it to Python as a read-only object. The
 * constructor converts its arguments into a heap-held PadOptions, and extract_pad_options copies
 * that out for the encode path. assemble_padded_matrix first measures every row to fix the width,
 * then allocates one block and fills the rows, on the pool if asked. padded_matrix_to_python
 * finally hands the block to NumPy and returns it with the row lengths.
 */
#include "bindings/padding.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "bindings/args.hpp"
#include "bindings/convert.hpp"
#include "bindings/entry.hpp"
#include "bindings/outputs.hpp"
#include "bindings/types.hpp"
#include "platform/thread_pool.hpp"
#include "util/internal_error.hpp"

namespace quorvel::py {

namespace {

// PyObject_HEAD has to stay first: the casts between PyObject* and this struct depend on that
// layout.
struct PadTruncateObject {
  PyObject_HEAD
  PadOptions* options;  // frozen after construction

  // The options are a raw owning pointer, so they are deleted by hand. Nulling the pointer makes a
  // repeated call harmless and lets options_of detect the state.
  void destroy() {
    delete options;
    options = nullptr;
  }
};

PadOptions& options_of(PyObject* self) {
  auto* obj = reinterpret_cast<PadTruncateObject*>(self);
  if (!obj->options) internal_error("PadTruncate used before construction");
  return *obj->options;
}

// Writes row r: prefix, the kept ids, suffix, and (unless the cells are already zero)
// the padding around them.
void fill_padded_row(uint32_t* row, const uint32_t* doc, uint64_t count, uint64_t room, uint64_t width,
                     const PadOptions& o, bool write_padding) {
  // Example: width 6, room 4, prefix {1}, suffix {2} and ids {5, 6} give kept 2 and content 4;
  // with pad_left, start is 2 and the row reads pad, pad, 1, 5, 6, 2.
  const uint64_t kept = std::min(room, count);
  const uint64_t content = o.prefix.size() + kept + o.suffix.size();
  // Unsigned subtraction: the width must be at least content, which the caller ensures by sizing
  // it to the longest row or larger.
  const uint64_t start = o.pad_left ? width - content : 0;
  if (write_padding) {
    std::fill(row, row + start, o.pad_id);
    std::fill(row + start + content, row + width, o.pad_id);
  }
  uint32_t* out = row + start;
  // An empty vector may have a null data(), which memcpy must not receive even for zero bytes;
  // hence the tests around the copies.
  if (!o.prefix.empty()) std::memcpy(out, o.prefix.data(), o.prefix.size() * sizeof(uint32_t));
  out += o.prefix.size();
  // Truncating on the left keeps the tail: ids {5, 6, 7} with room 2 start at doc + 1 and give 6,
  // 7. When nothing is cut, both choices are the same pointer.
  const uint32_t* from = o.truncate_left ? doc + (count - kept) : doc;
  if (kept) std::memcpy(out, from, kept * sizeof(uint32_t));
  out += kept;
  if (!o.suffix.empty()) std::memcpy(out, o.suffix.data(), o.suffix.size() * sizeof(uint32_t));
}

void append_ids(std::string& out, const std::vector<uint32_t>& ids) {
  out += '[';
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(ids[i]);
  }
  out += ']';
}

// Builds a new list per call, so changing the list in Python leaves the frozen options alone.
Ref ids_to_list(const std::vector<uint32_t>& ids) { return token_ids_to_list(ids.data(), ids.size()); }

Ref bool_object(bool v) { return Ref::borrow(v ? Py_True : Py_False); }

// ---- Python surface ----

const char* const kParams[] = {"pad_id", "max_length", "pad_to_max_length", "truncate", "pad_left", "truncate_left",
                               "prefix", "suffix"};
// pad_truncate_new reads the bound values by position, so the order of kParams, the 8 here and the
// a[] indexes there must change together.
const Signature kSignature{"__new__", "PadTruncate", kParams, 8, 1};

PyObject* pad_truncate_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded_object([&] {
    PyObject* a[8];
    bind_tuple(kSignature, args, kwargs, a);
    // Held by a unique_ptr while the conversions run, so an exception from any of them frees the
    // partly filled options.
    auto opts = std::make_unique<PadOptions>();
    opts->pad_id = with_note("pad_id", [&] { return to_u32(a[0]); });
    opts->max_length = with_note("max_length", [&] { return to_optional_u64(a[1]); });
    // A null slot means the argument was not passed; the field then keeps the default set by
    // PadOptions.
    if (a[2]) opts->pad_to_max_length = with_note("pad_to_max_length", [&] { return to_bool(a[2]); });
    if (a[3]) opts->truncate = with_note("truncate", [&] { return to_bool(a[3]); });
    if (a[4]) opts->pad_left = with_note("pad_left", [&] { return to_bool(a[4]); });
    if (a[5]) opts->truncate_left = with_note("truncate_left", [&] { return to_bool(a[5]); });
    if (a[6]) opts->prefix = with_note("prefix", [&] { return to_u32_vector(a[6]); });
    if (a[7]) opts->suffix = with_note("suffix", [&] { return to_u32_vector(a[7]); });
    auto* obj = allocate_instance<PadTruncateObject>(type);
    // Ownership moves only once the instance exists; releasing earlier would leak the options if
    // the allocation threw.
    obj->options = opts.release();
    return Ref::steal(reinterpret_cast<PyObject*>(obj));
  });
}

// Spells the values as Python would, for example max_length=None, truncate=False, prefix=[1, 2],
// suffix=[].
PyObject* pad_truncate_repr(PyObject* self) {
  return guarded_object([&] {
    const PadOptions& o = options_of(self);
    auto flag = [](bool v) { return v ? "True" : "False"; };
    std::string s = "PadTruncate(pad_id=" + std::to_string(o.pad_id) + ", max_length=";
    s += o.max_length ? std::to_string(*o.max_length) : "None";
    s += std::string(", pad_to_max_length=") + flag(o.pad_to_max_length);
    s += std::string(", truncate=") + flag(o.truncate);
    s += std::string(", pad_left=") + flag(o.pad_left);
    s += std::string(", truncate_left=") + flag(o.truncate_left);
    s += ", prefix=";
    append_ids(s, o.prefix);
    s += ", suffix=";
    append_ids(s, o.suffix);
    s += ')';
    return make_str(s);
  });
}

// Taking the accessor as a template argument gives each field its own plain function with the
// signature PyGetSetDef needs, so the closure pointer stays unused.
template <Ref (*Get)(const PadOptions&)>
PyObject* getter(PyObject* self, void*) {
  return guarded_object([&] { return Get(options_of(self)); });
}

Ref get_pad_id(const PadOptions& o) { return Ref::check(PyLong_FromUnsignedLong(o.pad_id)); }
// None means no limit was given; 0 is a real limit and comes back as 0.
Ref get_max_length(const PadOptions& o) {
  if (!o.max_length) return Ref::borrow(Py_None);
  return Ref::check(PyLong_FromUnsignedLongLong(*o.max_length));
}
Ref get_pad_to_max_length(const PadOptions& o) { return bool_object(o.pad_to_max_length); }
Ref get_truncate(const PadOptions& o) { return bool_object(o.truncate); }
Ref get_pad_left(const PadOptions& o) { return bool_object(o.pad_left); }
Ref get_truncate_left(const PadOptions& o) { return bool_object(o.truncate_left); }
Ref get_prefix(const PadOptions& o) { return ids_to_list(o.prefix); }
Ref get_suffix(const PadOptions& o) { return ids_to_list(o.suffix); }

// The null setters make the attributes read-only, which keeps the object frozen. The all-null
// entry ends the table.
PyGetSetDef g_getset[] = {
    {"pad_id", getter<get_pad_id>, nullptr, nullptr, nullptr},
    {"max_length", getter<get_max_length>, nullptr,
     "Truncation limit and/or fixed pad width, depending on the two flags.", nullptr},
    {"pad_to_max_length", getter<get_pad_to_max_length>, nullptr,
     "Pad every row to exactly `max_length` instead of the longest row.", nullptr},
    {"truncate", getter<get_truncate>, nullptr, "Keep at most `max_length` ids per row, counting prefix and suffix.",
     nullptr},
    {"pad_left", getter<get_pad_left>, nullptr, "Put the padding before the tokens instead of after them.", nullptr},
    {"truncate_left", getter<get_truncate_left>, nullptr, "Drop tokens from the start of a row instead of the end.",
     nullptr},
    {"prefix", getter<get_prefix>, nullptr,
     "Special-token ids written before / after every row's tokens; they\n"
     "count toward the truncation budget, like HF post-processors.",
     nullptr},
    {"suffix", getter<get_suffix>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(pad_truncate_new)},
    {Py_tp_repr, reinterpret_cast<void*>(pad_truncate_repr)},
    {0, nullptr},
};

// CPython splits the docstring at the "--" line: the signature before it becomes
// __text_signature__ and the rest __doc__, so that line and the blank one after it must stay.
constexpr const char* kDoc =
    "PadTruncate(pad_id, max_length=None, pad_to_max_length=False, truncate=False, "
    "pad_left=False, truncate_left=False, prefix=..., suffix=...)\n--\n\n"
    "How `encode_batch_padded` assembles rows into a rectangular matrix.\n"
    "Frozen: the fields are checked once, when the object is made, so a wrong\n"
    "name or type fails here with a TypeError instead of at encode time.";

}  // namespace

// Built on the first call and cached for the life of the process. If build_class throws, the
// pointer stays null and the next call tries again.
PyTypeObject* pad_truncate_type() {
  static PyTypeObject* type = nullptr;
  if (!type) {
    static const ClassRecord record{"builtins.PadTruncate",
                                    kDoc,
                                    sizeof(PadTruncateObject),
                                    false,
                                    true,
                                    dealloc_instance<PadTruncateObject>,
                                    g_slots,
                                    nullptr,
                                    g_getset,
                                    nullptr};
    type = build_class(record);
  }
  return type;
}

// Returns a copy, so the caller's options do not depend on the Python object staying alive.
PadOptions extract_pad_options(PyObject* options) {
  PyTypeObject* type = require_type(pad_truncate_type, "PadTruncate");
  if (!is_instance_of(options, type)) {
    with_note("options", [&]() -> int { raise_not_instance(options, "PadTruncate"); });
  }
  return options_of(options);
}

// Problems the user can correct come back as a string; counts that disagree with the ids are an
// internal error, and a failed allocation throws bad_alloc. No Python object is touched here.
std::variant<PaddedMatrix, std::string> assemble_padded_matrix(const uint32_t* ids, size_t n_ids,
                                                               const uint64_t* counts, size_t n_docs,
                                                               const PadOptions& o, bool parallel) {
  const uint64_t specials = static_cast<uint64_t>(o.prefix.size()) + o.suffix.size();
  // The most ids a document may contribute. Without truncation the maximum value makes every min()
  // keep the whole document.
  uint64_t room = std::numeric_limits<uint64_t>::max();
  if (o.truncate) {
    if (!o.max_length) return std::string("truncate requires max_length");
    if (*o.max_length < specials) {
      return "max_length=" + std::to_string(*o.max_length) + " leaves no room for the " + std::to_string(specials) +
             " special tokens added per sequence";
    }
    // With max_length 8 and one id each in prefix and suffix, room is 6. A limit equal to the
    // specials gives room 0, so rows hold the special ids alone.
    room = *o.max_length - specials;
  }

  PaddedMatrix m;
  m.rows = n_docs;
  m.row_lengths.resize(n_docs);
  std::vector<uint64_t> offsets(n_docs);
  uint64_t offset = 0;
  uint64_t longest = 0;
  for (size_t r = 0; r < n_docs; ++r) {
    // Offsets advance by the full counts, not the kept ones, because dropped ids still occupy the
    // flat array: counts 3, 5, 2 start at 0, 3, 8. Having them all up front lets rows be filled in
    // any order.
    offsets[r] = offset;
    const uint64_t kept = std::min(room, counts[r]);
    const uint64_t length = specials + kept;
    m.row_lengths[r] = length;
    longest = std::max(longest, length);
    if (__builtin_add_overflow(offset, counts[r], &offset) || offset > n_ids)
      internal_error("document counts run past the encoded ids");
  }

  if (o.pad_to_max_length) {
    if (!o.max_length) return std::string("pad_to_max_length requires max_length");
    // Only reachable without truncation, since room already caps a truncated row at max_length.
    if (longest > *o.max_length) {
      return "a sequence is " + std::to_string(longest) +
             " ids long but padding to max_length=" + std::to_string(*o.max_length) +
             " was requested without truncation; enable truncation or raise max_length";
    }
    m.width = *o.max_length;
  } else {
    m.width = longest;
  }

  // NumPy caps the byte size of an array at the largest intp, counting every dimension
  // but those of length 0: a row too wide for it is refused even when there are no rows.
  constexpr uint64_t kMaxBytes = static_cast<uint64_t>(PY_SSIZE_T_MAX);
  uint64_t n_cells = 0;
  uint64_t n_bytes = 0;
  // The tests run in this order so that n_bytes is computed from a product that did not wrap; past
  // this point rows * width * 4 fits in Py_ssize_t.
  if (m.width > kMaxBytes / sizeof(uint32_t) || __builtin_mul_overflow(m.rows, m.width, &n_cells) ||
      __builtin_mul_overflow(n_cells, uint64_t{sizeof(uint32_t)}, &n_bytes) || n_bytes > kMaxBytes) {
    return "a padded matrix of " + std::to_string(m.rows) + " rows of width " + std::to_string(m.width) +
           " is too large";
  }

  // pad_id 0 takes zeroed memory and writes no padding at all.
  const bool zeroed = o.pad_id == 0;
  // At least one cell is requested even for an empty matrix, because a zero-size request may
  // return null, which would look like a failed allocation. The C allocator is needed because the
  // final owner frees the block with std::free.
  void* block =
      zeroed ? std::calloc(n_cells ? n_cells : 1, sizeof(uint32_t)) : std::malloc(n_bytes ? n_bytes : sizeof(uint32_t));
  if (!block) throw std::bad_alloc();
  m.cells.reset(static_cast<uint32_t*>(block));
  // No cells to write, as when there are no documents or every row is empty; the row count is
  // kept, giving shape (rows, 0).
  if (m.width == 0) return m;

  uint32_t* cells = m.cells.get();
  auto write_row = [&](size_t r) {
    fill_padded_row(cells + r * m.width, ids + offsets[r], counts[r], room, m.width, o, !zeroed);
  };
  if (parallel) {
    // Each row is written by exactly one task; the pool splits the row range adaptively.
    pool_parallel_for(0, n_docs, write_row);
  } else {
    for (size_t r = 0; r < n_docs; ++r) write_row(r);
  }
  return m;
}

// Takes over the matrix: the block is released to its NumPy owner and the lengths are moved out.
// The product cannot overflow for a matrix from assemble_padded_matrix, which checked it.
Ref padded_matrix_to_python(PaddedMatrix&& m) {
  uint64_t rows = m.rows;
  uint64_t width = m.width;
  Ref flat = numpy_from_id_block(m.cells.release(), static_cast<size_t>(rows * width));
  Ref matrix = reshape_matrix(std::move(flat), rows, width);
  Ref lengths = numpy_from_counts(std::move(m.row_lengths));
  // PyTuple_Pack takes its own references, so both Refs can drop theirs on return.
  return Ref::check(PyTuple_Pack(2, matrix.get(), lengths.get()));
}

}  // namespace quorvel::py
