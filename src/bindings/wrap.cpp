#include "bindings/wrap.hpp"

#include <algorithm>
#include <memory>

#include "bindings/args.hpp"
#include "bindings/convert.hpp"
#include "bindings/entry.hpp"
#include "bindings/gil.hpp"
#include "bindings/outputs.hpp"
#include "bindings/types.hpp"
#include "bpe/id_block_cache.hpp"
#include "util/internal_error.hpp"

namespace quorvel::py {

namespace {

struct WrapTruncateObject {
  PyObject_HEAD
  WrapOptions* options;  // frozen after construction

  void destroy() {
    delete options;
    options = nullptr;
  }
};

const char* const kKeywords[] = {"prefix", "suffix", "max_tokens", "truncate_left", "forbid"};
const Signature kSignature{"__new__", "_WrapTruncate", nullptr, 0, 0, kKeywords, 5};

PyObject* wrap_truncate_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded_object([&] {
    PyObject* a[5];
    bind_tuple(kSignature, args, kwargs, a);
    auto opts = std::make_unique<WrapOptions>();
    if (a[0]) opts->prefix = with_note("prefix", [&] { return to_u32_vector(a[0]); });
    if (a[1]) opts->suffix = with_note("suffix", [&] { return to_u32_vector(a[1]); });
    opts->max_tokens = with_note("max_tokens", [&] { return to_optional_u64(a[2]); });
    if (a[3]) opts->truncate_left = with_note("truncate_left", [&] { return to_bool(a[3]); });
    if (a[4] && a[4] != Py_None) {
      PyTypeObject* matcher_type = require_type(substring_matcher_type, "_SubstringMatcher");
      if (!is_instance_of(a[4], matcher_type)) {
        with_note("forbid", [&]() -> int { raise_not_instance(a[4], "_SubstringMatcher"); });
      }
      opts->forbid = Ref::borrow(a[4]);
      opts->matcher = &native_matcher(a[4]);
    }
    auto* obj = allocate_instance<WrapTruncateObject>(type);
    obj->options = opts.release();
    return Ref::steal(reinterpret_cast<PyObject*>(obj));
  });
}

const PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(wrap_truncate_new)},
    {0, nullptr},
};

constexpr const char* kDoc =
    "_WrapTruncate(*, prefix=..., suffix=..., max_tokens=None, truncate_left=False, "
    "forbid=None)\n--\n\n"
    "How `_encode_batch_list_compat` assembles each row, plus its fused\n"
    "forbidden-specials scan \xe2\x80\x94 the compat wrappers' per-call options, bundled\n"
    "like `PadTruncate` so the entrypoint stays one argument wide. Frozen:\n"
    "the fields are checked once, when the object is made, so each call costs\n"
    "a typed downcast rather than a keyword list. Underscore-named on the\n"
    "Python side: an implementation detail of the compat layer.";

}  // namespace

PyTypeObject* wrap_truncate_type() {
  static PyTypeObject* type = nullptr;
  if (!type) {
    static const ClassRecord record{"builtins._WrapTruncate",
                                    kDoc,
                                    sizeof(WrapTruncateObject),
                                    false,
                                    true,
                                    dealloc_instance<WrapTruncateObject>,
                                    g_slots,
                                    nullptr,
                                    nullptr,
                                    nullptr};
    type = build_class(record);
  }
  return type;
}

const WrapOptions& extract_wrap_options(PyObject* options, Ref& holder) {
  PyTypeObject* type = require_type(wrap_truncate_type, "_WrapTruncate");
  if (!is_instance_of(options, type)) {
    with_note("options", [&]() -> int { raise_not_instance(options, "_WrapTruncate"); });
  }
  auto* obj = reinterpret_cast<WrapTruncateObject*>(options);
  if (!obj->options) internal_error("_WrapTruncate used before construction");
  holder = Ref::borrow(options);
  return *obj->options;
}

const WrapOptions& default_wrap_options() {
  static const WrapOptions options;
  return options;
}

namespace {

Ref rows_of(const BatchOutput& batch, const WrapOptions& o, uint32_t id_bound, bool parallel, bool droppable) {
  const uint64_t limit = o.max_tokens.value_or(UINT64_MAX);
  const uint64_t n_ids = batch.ids.size();
  std::vector<uint64_t> starts(batch.counts.size());
  std::vector<uint64_t> kept(batch.counts.size());
  uint64_t offset = 0;
  for (size_t r = 0; r < batch.counts.size(); ++r) {
    check_signals_at(r);  // rows may be millions
    const uint64_t count = batch.counts[r];
    uint64_t end;
    if (__builtin_add_overflow(offset, count, &end) || end > n_ids)
      internal_error("document counts run past the encoded ids");
    kept[r] = std::min(limit, count);
    starts[r] = o.truncate_left ? end - kept[r] : offset;
    offset = end;
  }
  IdRows rows;
  rows.ids = batch.ids.data();
  rows.ids_droppable = droppable;
  rows.starts = starts.data();
  rows.lengths = kept.data();
  rows.count = batch.counts.size();
  rows.prefix = o.prefix;
  rows.suffix = o.suffix;
  return id_rows_to_list(rows, id_bound, parallel);
}

}  // namespace

Ref wrap_rows(const BatchOutput& batch, const WrapOptions& o, uint32_t id_bound, bool parallel) {
  return rows_of(batch, o, id_bound, parallel, false);
}

// Below this many ids the block keeps every page while its rows are filled, for the next
// call to write into: given back, the first wave's 4M ids of a 26 MB batch (6.1M ids;
// waves of 2^22 ids then) were faulted in again, as cleared pages (huge ones then), by
// every call (system time of 33 calls at eight threads 0.86 -> 0.70 s, medians of 6
// paired runs). A 200 MB batch (47M ids) still gives them back.
constexpr uint64_t kDropReadIdsFrom = uint64_t{1} << 23;

Ref wrap_rows(BatchOutput&& batch, const WrapOptions& o, uint32_t id_bound, bool parallel) {
  // A look before the rows' passes: the last was in the encoding, and the documents were
  // let go since (8M short rows: 0.23 s without a look, 0.15 s at most now).
  check_signals();
  Ref rows = rows_of(batch, o, id_bound, parallel, batch.ids.size() >= kDropReadIdsFrom);
  recycle_id_block(std::move(batch.ids));
  return rows;
}

}  // namespace quorvel::py
