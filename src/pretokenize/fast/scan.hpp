// Character reading shared by the scalar pretokenizer rules: ASCII classes, the class and
// length of the (leniently decoded) character at a position, and class runs, with letter
// runs scanned eight ASCII bytes at a time.
#pragma once
#include <cstdint>

#include "pretokenize/fast/mask.hpp"
#include "pretokenize/pretokenize.hpp"
#include "pretokenize/unicode.hpp"

namespace quorvel::fast {

struct AsciiClasses {
  uint8_t c[128];
  constexpr AsciiClasses() : c() {
    for (int b = 0; b < 128; ++b) {
      if ((b | 0x20) >= 'a' && (b | 0x20) <= 'z') c[b] = BASIC_LETTER;
      else if (b >= '0' && b <= '9') c[b] = BASIC_NUMBER;
      else if ((b >= 0x09 && b <= 0x0D) || b == 0x20) c[b] = BASIC_WHITESPACE;
      else c[b] = BASIC_OTHER;
    }
  }
};
inline constexpr AsciiClasses ASCII_CLASSES{};

// The same for the case-aware rules: one LetterCaseClass per byte.
struct AsciiCaseClasses {
  uint8_t c[128];
  constexpr AsciiCaseClasses() : c() {
    for (int b = 0; b < 128; ++b) {
      if (b >= 'A' && b <= 'Z') c[b] = LC_UPPER_OR_TITLE;
      else if (b >= 'a' && b <= 'z') c[b] = LC_LOWER;
      else if (b >= '0' && b <= '9') c[b] = LC_NUMBER;
      else if ((b >= 0x09 && b <= 0x0D) || b == 0x20) c[b] = LC_WHITESPACE;
      else c[b] = LC_OTHER;
    }
  }
};
// Internal linkage (one copy per file) keeps its address a RIP-relative constant in
// position-independent code, not a load through the global offset table.
constexpr AsciiCaseClasses ASCII_CASE_CLASSES{};

struct CharInfo {
  uint32_t cls;
  uint32_t len;
};

// How a scanner classes a character: `ascii` for one-byte characters (classed by their
// byte, never through a table), `of` for the others; BasicClassOf and LetterMarkClassOf
// give one of the four BasicClass values.
struct BasicClassOf {
  static QUORVEL_ALWAYS_INLINE uint32_t ascii(uint8_t b) { return ASCII_CLASSES.c[b]; }
  static QUORVEL_ALWAYS_INLINE const uint8_t* table() { return basic_classes(); }
  static QUORVEL_ALWAYS_INLINE uint32_t in(const uint8_t* t, uint32_t cp) { return basic_class_in(t, cp); }
  static QUORVEL_ALWAYS_INLINE uint32_t of(uint32_t cp) { return in(table(), cp); }
};
// Letters and combining marks together make letter runs; punctuation, symbols and the
// rest are Other.
struct LetterMarkClassOf {
  // LetterMarkClass -> BasicClass, two bits each: Letter, Number, Whitespace, Mark (a
  // Letter), PunctuationOrSymbol and Other (both Other).
  static constexpr uint32_t TO_BASIC = (BASIC_LETTER << 0) | (BASIC_NUMBER << 2) | (BASIC_WHITESPACE << 4) |
                                       (BASIC_LETTER << 6) | (BASIC_OTHER << 8) | (BASIC_OTHER << 10);
  static QUORVEL_ALWAYS_INLINE uint32_t ascii(uint8_t b) { return ASCII_CLASSES.c[b]; }
  static QUORVEL_ALWAYS_INLINE const uint8_t* table() { return letter_mark_classes(); }
  static QUORVEL_ALWAYS_INLINE uint32_t in(const uint8_t* t, uint32_t cp) {
    return (TO_BASIC >> (2 * four_bit_class_in(t, cp))) & 3;
  }
  static QUORVEL_ALWAYS_INLINE uint32_t of(uint32_t cp) { return in(table(), cp); }
};
// The case-aware rules class letters by case: one of the LetterCaseClass values.
struct LetterCaseClassOf {
  static QUORVEL_ALWAYS_INLINE uint32_t ascii(uint8_t b) { return ASCII_CASE_CLASSES.c[b]; }
  static QUORVEL_ALWAYS_INLINE const uint8_t* table() { return letter_case_classes(); }
  static QUORVEL_ALWAYS_INLINE uint32_t in(const uint8_t* t, uint32_t cp) {
    return (t[cp >> 1] >> ((cp & 1) * 4)) & 15;
  }
  static QUORVEL_ALWAYS_INLINE uint32_t of(uint32_t cp) { return in(table(), cp); }
};

// Class and byte length of the (leniently decoded) character at pos < len.
template <class C = BasicClassOf>
QUORVEL_ALWAYS_INLINE CharInfo char_at(const uint8_t* t, uint64_t len, uint64_t pos) {
  const uint8_t c = t[pos];
  if (c < 0x80) return {C::ascii(c), 1};
  const DecodedChar d = pos + 4 <= len ? decode_code_point4(t + pos) : decode_code_point(t, len, pos);
  return {C::of(d.cp), d.len};
}

// End of the run of class cls that continues at pos.
template <class C = BasicClassOf>
QUORVEL_ALWAYS_INLINE uint64_t run_end(const uint8_t* t, uint64_t len, uint64_t pos, uint32_t cls) {
  while (pos < len) {
    const uint8_t c = t[pos];
    if (c < 0x80) {
      if (C::ascii(c) != cls) break;
      ++pos;
      continue;
    }
    const CharInfo ch = char_at<C>(t, len, pos);
    if (ch.cls != cls) break;
    pos += ch.len;
  }
  return pos;
}

// Skips ASCII letters eight at a time while eight bytes remain. found: it stopped at the
// first byte of an all-ASCII word that is not a letter; otherwise it stopped before a word
// holding a byte of 0x80 or more, or fewer than eight bytes before len.
QUORVEL_ALWAYS_INLINE uint64_t skip_ascii_letter_words(const uint8_t* t, uint64_t len, uint64_t pos, bool& found) {
  while (pos + 8 <= len) {
    const uint64_t x = load64(t + pos);
    if (x & 0x8080808080808080ull) break;
    const uint64_t y = x | 0x2020202020202020ull;
    const uint64_t ge_a = y + 0x1F1F1F1F1F1F1F1Full;  // top bit: y >= 'a'
    const uint64_t gt_z = y + 0x0505050505050505ull;  // top bit: y > 'z'
    const uint64_t not_letter = ~(ge_a & ~gt_z) & 0x8080808080808080ull;
    if (not_letter) {
      found = true;
      return pos + (__builtin_ctzll(not_letter) >> 3);
    }
    pos += 8;
  }
  found = false;
  return pos;
}

// End of the letter run that continues at pos; eight ASCII letters at a time.
template <class C = BasicClassOf>
QUORVEL_ALWAYS_INLINE uint64_t letter_run_end(const uint8_t* t, uint64_t len, uint64_t pos) {
  for (;;) {
    bool found;
    pos = skip_ascii_letter_words(t, len, pos, found);
    if (found || pos >= len) return pos;
    const uint8_t c = t[pos];
    if (c < 0x80) {
      if (C::ascii(c) != BASIC_LETTER) return pos;
      ++pos;
      continue;
    }
    const CharInfo ch = char_at<C>(t, len, pos);
    if (ch.cls != BASIC_LETTER) return pos;
    pos += ch.len;
  }
}

}  // namespace quorvel::fast
