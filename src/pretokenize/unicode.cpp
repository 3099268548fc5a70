/*
 * Builds three lookup tables that give each Unicode code point a small class number. A scratch
 * array with one byte per code point is filled from the category ranges, corrected for white
 * space, then packed to two or four bits per entry. Each table is built on its first lookup and
 * published through an atomic pointer, which the inline accessors test before calling the init
 * functions here.
 */
#include "pretokenize/unicode.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace quorvel {

namespace {

constexpr uint32_t CODE_POINTS = 0x110000;

// One class byte per code point: category values mapped through `by_category`, then the
// White_Space code points, which override their category.
std::unique_ptr<uint8_t[]> class_bytes(const uint8_t (&by_category)[30], uint8_t whitespace) {
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[CODE_POINTS]);
  for (size_t i = 0; i < GENERAL_CATEGORY_RANGE_COUNT; ++i) {
    const uint32_t first = GENERAL_CATEGORY_RANGES[i].first;
    // The last range has no successor, so it runs to the end of the code space. Ranges must ascend
    // from 0, because the buffer starts uninitialised.
    const uint32_t end = i + 1 < GENERAL_CATEGORY_RANGE_COUNT ? GENERAL_CATEGORY_RANGES[i + 1].first : CODE_POINTS;
    std::memset(bytes.get() + first, by_category[GENERAL_CATEGORY_RANGES[i].category], end - first);
  }
  // Must follow the range fill: tab is Cc, which the basic map makes 3, and this turns it into 2.
  for (uint32_t cp : WHITE_SPACE_CODE_POINTS) bytes[cp] = whitespace;
  return bytes;
}

// Tables are never freed: they live for the process.
const uint8_t* pack2(const uint8_t* c) {
  uint8_t* t = static_cast<uint8_t*>(std::malloc(BASIC_CLASSES_BYTES));
  if (!t) throw std::bad_alloc();
  // Lowest code point in the lowest bits, as basic_class_in expects: U+0041 is in byte 0x10,
  // shifted by 2. Classes must stay below 4.
  for (size_t k = 0; k < BASIC_CLASSES_BYTES; ++k)
    t[k] = c[4 * k] | (c[4 * k + 1] << 2) | (c[4 * k + 2] << 4) | (c[4 * k + 3] << 6);
  return t;
}

const uint8_t* pack4(const uint8_t* c) {
  uint8_t* t = static_cast<uint8_t*>(std::malloc(FOUR_BIT_CLASSES_BYTES));
  if (!t) throw std::bad_alloc();
  for (size_t k = 0; k < FOUR_BIT_CLASSES_BYTES; ++k) t[k] = c[2 * k] | (c[2 * k + 1] << 4);
  return t;
}

using GC = GeneralCategory;
constexpr uint8_t idx(GC c) { return static_cast<uint8_t>(c); }

// Category -> class maps, in GeneralCategory order.
constexpr uint8_t BASIC_MAP[30] = {
    0, 0, 0, 0, 0,           // Lu Ll Lt Lm Lo
    3, 3, 3,                 // Mn Mc Me
    1, 1, 1,                 // Nd Nl No
    3, 3, 3, 3, 3, 3, 3,     // P*
    3, 3, 3, 3,              // S*
    3, 3, 3, 3, 3, 3, 3, 3,  // Z*, C*
};
constexpr uint8_t LETTER_MARK_MAP[30] = {
    0, 0, 0, 0, 0, 3, 3, 3, 1, 1, 1, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5,
};
// No entry is 5, since LC_WHITESPACE comes only from the white-space override.
constexpr uint8_t LETTER_CASE_MAP[30] = {
    0, 1, 0, 2, 2, 3, 3, 3, 4, 4, 4, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,
};
// Pins the indices where the maps change value: punctuation starts at 11, separators at 22.
static_assert(idx(GC::Cn) == 29 && idx(GC::Zs) == 22 && idx(GC::Pc) == 11);

template <const uint8_t* (*Build)()>
const uint8_t* init_once(std::atomic<const uint8_t*>& slot, std::once_flag& flag) {
  // If Build throws, the flag stays unset and a later call tries again.
  std::call_once(flag, [&] { slot.store(Build(), std::memory_order_release); });
  return slot.load(std::memory_order_acquire);
}

// The temporary scratch array lives until packing returns, then is freed.
const uint8_t* build_basic_classes() { return pack2(class_bytes(BASIC_MAP, BASIC_WHITESPACE).get()); }
const uint8_t* build_letter_mark_classes() { return pack4(class_bytes(LETTER_MARK_MAP, LM_WHITESPACE).get()); }
const uint8_t* build_letter_case_classes() { return pack4(class_bytes(LETTER_CASE_MAP, LC_WHITESPACE).get()); }

std::once_flag g_basic_once, g_letter_mark_once, g_letter_case_once;

}  // namespace

namespace detail {
std::atomic<const uint8_t*> g_basic_classes{nullptr};
std::atomic<const uint8_t*> g_letter_mark_classes{nullptr};
std::atomic<const uint8_t*> g_letter_case_classes{nullptr};

const uint8_t* init_basic_classes() { return init_once<build_basic_classes>(g_basic_classes, g_basic_once); }
const uint8_t* init_letter_mark_classes() {
  return init_once<build_letter_mark_classes>(g_letter_mark_classes, g_letter_mark_once);
}
const uint8_t* init_letter_case_classes() {
  return init_once<build_letter_case_classes>(g_letter_case_classes, g_letter_case_once);
}
}  // namespace detail

}  // namespace quorvel
