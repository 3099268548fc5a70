// Per-code-point class tables (Unicode 17.0 General_Category plus White_Space), packed
// and built once on first use. Lookups are one byte load, a shift and a mask.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quorvel {

// General_Category values, in the order the generated range table uses.
enum class GeneralCategory : uint8_t {
  Lu,
  Ll,
  Lt,
  Lm,
  Lo,
  Mn,
  Mc,
  Me,
  Nd,
  Nl,
  No,
  Pc,
  Pd,
  Ps,
  Pe,
  Pi,
  Pf,
  Po,
  Sm,
  Sc,
  Sk,
  So,
  Zs,
  Zl,
  Zp,
  Cc,
  Cf,
  Cs,
  Co,
  Cn,
};

// One range of code points with one category; it ends where the next one starts.
struct CategoryRange {
  uint32_t first;
  uint8_t category;
};
extern const CategoryRange GENERAL_CATEGORY_RANGES[];
extern const size_t GENERAL_CATEGORY_RANGE_COUNT;

inline constexpr uint32_t WHITE_SPACE_CODE_POINTS[25] = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

enum BasicClass : uint8_t { BASIC_LETTER = 0, BASIC_NUMBER = 1, BASIC_WHITESPACE = 2, BASIC_OTHER = 3 };
// Every code point from here on is BASIC_OTHER (planes 4 to 16: unassigned, tags,
// variation selectors, private use); the last letter is U+323AF.
inline constexpr uint32_t BASIC_OTHER_FROM = 0x40000;

enum LetterMarkClass : uint8_t {
  LM_LETTER = 0,
  LM_NUMBER = 1,
  LM_WHITESPACE = 2,
  LM_MARK = 3,
  LM_PUNCT_OR_SYMBOL = 4,
  LM_OTHER = 5,
};

enum LetterCaseClass : uint8_t {
  LC_UPPER_OR_TITLE = 0,
  LC_LOWER = 1,
  LC_CASELESS_LETTER = 2,
  LC_MARK = 3,
  LC_NUMBER = 4,
  LC_WHITESPACE = 5,
  LC_OTHER = 6,
};

inline constexpr size_t BASIC_CLASSES_BYTES = 0x110000 / 4;
inline constexpr size_t FOUR_BIT_CLASSES_BYTES = 0x110000 / 2;

namespace detail {
extern std::atomic<const uint8_t*> g_basic_classes;
extern std::atomic<const uint8_t*> g_letter_mark_classes;
extern std::atomic<const uint8_t*> g_letter_case_classes;
const uint8_t* init_basic_classes();
const uint8_t* init_letter_mark_classes();
const uint8_t* init_letter_case_classes();
}  // namespace detail

// The packed tables; the first call builds them (others wait), later calls are one load.
__attribute__((always_inline)) inline const uint8_t* basic_classes() {
  const uint8_t* t = detail::g_basic_classes.load(std::memory_order_acquire);
  return __builtin_expect(t != nullptr, 1) ? t : detail::init_basic_classes();
}
inline const uint8_t* letter_mark_classes() {
  const uint8_t* t = detail::g_letter_mark_classes.load(std::memory_order_acquire);
  return __builtin_expect(t != nullptr, 1) ? t : detail::init_letter_mark_classes();
}
inline const uint8_t* letter_case_classes() {
  const uint8_t* t = detail::g_letter_case_classes.load(std::memory_order_acquire);
  return __builtin_expect(t != nullptr, 1) ? t : detail::init_letter_case_classes();
}

// cp must be at most U+10FFFF (every decoder guarantees it).
__attribute__((always_inline)) inline uint32_t basic_class_in(const uint8_t* table, uint32_t cp) {
  return (table[cp >> 2] >> ((cp & 3) * 2)) & 3;
}
inline uint32_t four_bit_class_in(const uint8_t* table, uint32_t cp) { return (table[cp >> 1] >> ((cp & 1) * 4)) & 15; }
__attribute__((always_inline)) inline uint32_t basic_class(uint32_t cp) { return basic_class_in(basic_classes(), cp); }
inline uint32_t letter_mark_class(uint32_t cp) { return four_bit_class_in(letter_mark_classes(), cp); }
inline uint32_t letter_case_class(uint32_t cp) { return four_bit_class_in(letter_case_classes(), cp); }

}  // namespace quorvel
