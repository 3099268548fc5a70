/*
 * Answers which of a fixed list of patterns occur in a text or in a batch of texts. Construction
 * from Python turns the patterns into one automaton, held by a native matcher that the Python
 * object owns. A query runs a text through that automaton to get a flag byte per pattern, numbered
 * as the patterns were passed, and then turns the set flags into ascending indices. Since queries
 * only read the matcher, they can run without the interpreter lock and share it between pool
 * threads.
 */
#include "bindings/matcher.hpp"

#include <bit>
#include <cstring>
#include <memory>
#include <string>

#include "bindings/args.hpp"
#include "bindings/convert.hpp"
#include "bindings/entry.hpp"
#include "bindings/gil.hpp"
#include "bindings/outputs.hpp"
#include "bindings/types.hpp"
#include "platform/thread_pool.hpp"
#include "util/aho_corasick.hpp"
#include "util/internal_error.hpp"

namespace quorvel::py {

// The automaton must be set: a default-constructed SubstringMatcher holds a null pointer here.
std::vector<uint8_t> pattern_presence(const SubstringMatcher& matcher, std::string_view text) {
  return matcher.automaton->presence(text);
}

namespace {

// Indices of the set flags, ascending. A short text sets few of many flags: testing them
// one at a time took 1.2 of the 1.7 s that 81,000 patterns spent on 20,000 texts of
// 200 bytes. So blocks of zeros are skipped whole and a word's set flags (each 0 or 1) are
// found from its bits.
static_assert(std::endian::native == std::endian::little);
std::vector<uint32_t> set_indices(const std::vector<uint8_t>& flags) {
  std::vector<uint32_t> out;
  const uint8_t* f = flags.data();
  const size_t n = flags.size();
  // Copied out with memcpy because a byte address need not be aligned for a uint64_t. The caller
  // keeps at + 8 within the flags.
  auto word = [f](size_t at) {
    uint64_t w;
    std::memcpy(&w, f + at, sizeof w);
    return w;
  };
  auto collect = [&](size_t at) {
    // The lowest set bit belongs to the lowest address, so indices come out ascending; bits &
    // (bits - 1) then clears it. With at = 64 and flags 1 and 3 of the word set, the trailing
    // zeros are 8 and then 24, which give 65 and 67. A flag byte with two bits set would be listed
    // twice.
    for (uint64_t bits = word(at); bits != 0; bits &= bits - 1)
      out.push_back(static_cast<uint32_t>(at + static_cast<size_t>(std::countr_zero(bits) / 8)));
  };
  // 64 bytes: with 20,000 / 81,000 patterns on those texts, 0.23 / 0.52 s against
  // 0.26 / 0.68 s a word at a time and 0.25 / 0.50 s in blocks of 32.
  constexpr size_t BLOCK = 64;
  // The three loops share i, so each goes on where the last one stopped and none reads past n. For
  // 150 flags, blocks cover 0 to 127, words 128 to 143, and single bytes 144 to 149.
  size_t i = 0;
  for (; i + BLOCK <= n; i += BLOCK) {
    uint64_t any = 0;
    for (size_t k = i; k < i + BLOCK; k += 8) any |= word(k);
    if (any == 0) continue;
    for (size_t k = i; k < i + BLOCK; k += 8) collect(k);
  }
  for (; i + 8 <= n; i += 8) collect(i);
  for (; i < n; ++i)
    if (f[i]) out.push_back(static_cast<uint32_t>(i));
  return out;
}

// Both vectors must have a flag for each pattern: the loop runs to the size of `into` and does not
// check `flags`.
void or_into(std::vector<uint8_t>& into, const std::vector<uint8_t>& flags) {
  for (size_t i = 0; i < into.size(); ++i) into[i] |= flags[i];
}

// The presence flags of all documents ORed together: in order on the calling thread, or
// as a map and reduce on the pool, each piece starting from all-zero flags.
std::vector<uint8_t> presence_of_all(const SubstringMatcher& matcher, std::span<const std::string_view> documents,
                                     bool parallel) {
  // All zeros changes nothing under OR, so it can start every piece, and it is also the result for
  // an empty batch.
  const std::vector<uint8_t> none(matcher.pattern_count, 0);
  if (!parallel || documents.size() < 2) {
    std::vector<uint8_t> all = none;
    for (std::string_view doc : documents) or_into(all, pattern_presence(matcher, doc));
    return all;
  }
  // OR gives the same flags however the documents are grouped, so the split into pieces cannot
  // change the result.
  return pool_parallel_reduce(
      size_t{0}, documents.size(), 1, none,
      [&](size_t b, size_t e, std::vector<uint8_t> acc) {
        for (size_t i = b; i < e; ++i) or_into(acc, pattern_presence(matcher, documents[i]));
        return acc;
      },
      [](std::vector<uint8_t> left, const std::vector<uint8_t>& right) {
        or_into(left, right);
        return left;
      });
}

}  // namespace

std::vector<uint64_t> scan_forbidden_patterns(const SubstringMatcher& matcher,
                                              std::span<const std::string_view> documents, bool parallel) {
  std::vector<uint8_t> all = presence_of_all(matcher, documents, parallel);
  std::vector<uint64_t> found;
  for (uint64_t i = 0; i < all.size(); ++i)
    if (all[i]) found.push_back(i);
  return found;
}

namespace {

struct SubstringMatcherObject {
  PyObject_HEAD
  SubstringMatcher* matcher;  // frozen after construction

  // Deleting a null pointer does nothing, and clearing the field makes a second call harmless.
  void destroy() {
    delete matcher;
    matcher = nullptr;
  }
};

const char* const kPatterns[] = {"patterns"};
const Signature kNew{"__new__", "_SubstringMatcher", kPatterns, 1, 1};

// The native matcher is complete before the Python object is allocated, so bad patterns or a
// failed build leave no half-made object behind.
PyObject* matcher_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded_object([&] {
    PyObject* a[1];
    bind_tuple(kNew, args, kwargs, a);
    std::vector<std::string_view> patterns;
    // The views in `patterns` refer to text of these str objects, so `items` holds the references
    // until the automaton has been built.
    std::vector<Ref> items = with_note("patterns", [&] {
      std::vector<Ref> seq = sequence_items(a[0]);
      patterns.reserve(seq.size());
      for (const Ref& item : seq) patterns.push_back(to_str(item.get()));
      return seq;
    });
    auto built = AhoCorasick::build(patterns);
    if (!built) raise(PyExc_ValueError, "failed to build matcher: " + built.error().message);
    auto matcher = std::make_unique<SubstringMatcher>();
    matcher->pattern_count = patterns.size();
    matcher->automaton = std::move(built.value());
    // The unique_ptr still owns the matcher if this allocation throws; ownership passes to the
    // object only afterwards.
    auto* obj = allocate_instance<SubstringMatcherObject>(type);
    obj->matcher = matcher.release();
    return Ref::steal(reinterpret_cast<PyObject*>(obj));
  });
}

const char* const kText[] = {"text"};
const Signature kPresent{"present", "_SubstringMatcher", kText, 1, 1};

PyObject* matcher_present(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_object([&] {
    PyObject* a[1];
    bind_fastcall(kPresent, args, nargs, kwnames, a);
    std::string_view text = with_note("text", [&] { return to_str(a[0]); });
    const SubstringMatcher& matcher = native_matcher(self);
    // The text view and the matcher reference are obtained while the lock is held; the work inside
    // touches no Python object. The caller's arguments keep both alive meanwhile.
    std::vector<uint32_t> indices = without_lock([&] { return set_indices(pattern_presence(matcher, text)); });
    return token_ids_to_list(indices.data(), indices.size());
  });
}

// Counts the patterns as passed, duplicates included. On failure it returns -1 with an exception
// set, as CPython expects of a length slot.
Py_ssize_t matcher_length(PyObject* self) {
  return guarded<Py_ssize_t>(-1, [&] { return static_cast<Py_ssize_t>(native_matcher(self).pattern_count); });
}

PyMethodDef g_methods[] = {
    {"present", as_cfunction(matcher_present), METH_FASTCALL | METH_KEYWORDS,
     "present($self, text)\n--\n\n"
     "Sorted indices of the patterns that occur in `text`. Runs with the\nGIL released."},
    {nullptr, nullptr, 0, nullptr},
};

const PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(matcher_new)},
    {Py_mp_length, reinterpret_cast<void*>(matcher_length)},
    {0, nullptr},
};

constexpr const char* kDoc =
    "_SubstringMatcher(patterns)\n--\n\n"
    "Compiled multi-pattern substring matcher. Build once from a list of\n"
    "patterns, then query which patterns occur in a text \xe2\x80\x94 plain substring\n"
    "containment, exactly like `pattern in text` for each pattern.\n"
    "Underscore-named on the Python side: an implementation detail of the\n"
    "compat layer, not part of the public API.";

}  // namespace

// The cast is unchecked, so another type of object here would be read as if it were a matcher.
const SubstringMatcher& native_matcher(PyObject* obj) {
  auto* m = reinterpret_cast<SubstringMatcherObject*>(obj);
  if (!m->matcher) internal_error("_SubstringMatcher used before construction");
  return *m->matcher;
}

PyTypeObject* substring_matcher_type() {
  static PyTypeObject* type = nullptr;
  // The pointer is stored only once build_class has returned, so if that throws, the next request
  // tries again.
  if (!type) {
    static const ClassRecord record{"builtins._SubstringMatcher",
                                    kDoc,
                                    sizeof(SubstringMatcherObject),
                                    false,
                                    true,
                                    dealloc_instance<SubstringMatcherObject>,
                                    g_slots,
                                    g_methods,
                                    nullptr,
                                    nullptr};
    type = build_class(record);
  }
  return type;
}

}  // namespace quorvel::py
