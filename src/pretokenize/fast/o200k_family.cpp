#include "pretokenize/fast/o200k_family.hpp"

#include <immintrin.h>

#include "pretokenize/fast/mask.hpp"
#include "pretokenize/fast/scan.hpp"
#include "pretokenize/fast/target.hpp"
#include "pretokenize/unicode.hpp"

namespace quorvel {

namespace {

using fast::load64;

// ---------------------------------------------------------------------------------------
// Scalar rules. SD selects the single-digit kind (no contraction suffix, one number
// character per pretoken).

constexpr uint32_t C_UPPER = LC_UPPER_OR_TITLE, C_LOWER = LC_LOWER, C_CASELESS = LC_CASELESS_LETTER, C_MARK = LC_MARK,
                   C_NUMBER = LC_NUMBER, C_SPACE = LC_WHITESPACE, C_OTHER = LC_OTHER;

using fast::CharInfo;
constexpr const auto& ASCII_CASE = fast::ASCII_CASE_CLASSES;

QUORVEL_ALWAYS_INLINE uint32_t case_class(uint32_t cp) { return fast::LetterCaseClassOf::of(cp); }

QUORVEL_ALWAYS_INLINE bool is_letter_or_mark(uint32_t cls) { return cls <= C_MARK; }
QUORVEL_ALWAYS_INLINE bool is_tail_byte(uint8_t b) { return b == '\r' || b == '\n' || b == '/'; }
QUORVEL_ALWAYS_INLINE bool ascii_letter(uint8_t b) { return static_cast<uint8_t>((b | 0x20) - 'a') < 26; }
QUORVEL_ALWAYS_INLINE bool ascii_digit(uint8_t b) { return static_cast<uint8_t>(b - '0') < 10; }
QUORVEL_ALWAYS_INLINE bool ascii_space(uint8_t b) { return b == ' ' || static_cast<uint8_t>(b - 0x09) < 5; }

// Class and byte length of the (leniently decoded) character at pos < len.
QUORVEL_ALWAYS_INLINE CharInfo char_at(const uint8_t* t, uint64_t len, uint64_t pos) {
  return fast::char_at<fast::LetterCaseClassOf>(t, len, pos);
}

// Eight bytes at a time over a run of ASCII letters between lo and lo + 25.
template <uint8_t LO>
QUORVEL_ALWAYS_INLINE uint64_t skip_ascii_range(const uint8_t* t, uint64_t len, uint64_t p) {
  constexpr uint64_t ONES = 0x0101010101010101ull;
  while (p + 8 <= len) {
    const uint64_t x = load64(t + p);
    // Top bit of each byte: at least LO, above LO + 25. Bytes of 0x80 and more carry into
    // the byte above, which only matters above the first bad byte.
    const uint64_t ge = x + ONES * (0x80 - LO);
    const uint64_t gt = x + ONES * (0x80 - LO - 26);
    const uint64_t bad = (~ge | gt | x) & (ONES * 0x80);
    if (bad) return p + (__builtin_ctzll(bad) >> 3);
    p += 8;
  }
  return p;
}

// The letter run from p (a letter or mark): upper-side letters, then lower-side letters
// once a lower-case letter is seen; without one, the run ends after its last caseless
// letter or mark, else it is an all-capital run.
QUORVEL_ALWAYS_INLINE uint64_t letter_run(const uint8_t* t, uint64_t len, uint64_t p) {
  bool lower = false;
  uint64_t fallback = 0;  // 0: none (a fallback end is never 0)
  for (;;) {
    p = lower ? skip_ascii_range<'a'>(t, len, p) : skip_ascii_range<'A'>(t, len, p);
    if (p >= len) break;
    const uint8_t b = t[p];
    if (b < 0x80) {
      if (static_cast<uint8_t>(b - 'a') < 26) {
        lower = true;
        ++p;
        continue;
      }
      if (!lower && static_cast<uint8_t>(b - 'A') < 26) {
        ++p;
        continue;
      }
      break;
    }
    const CharInfo ch = char_at(t, len, p);
    if (ch.cls == C_UPPER) {
      if (lower) break;
      p += ch.len;
    } else if (ch.cls == C_LOWER) {
      lower = true;
      p += ch.len;
    } else if (ch.cls == C_CASELESS || ch.cls == C_MARK) {
      p += ch.len;
      if (!lower) fallback = p;
    } else {
      break;
    }
  }
  return lower || fallback == 0 ? p : fallback;
}

// (?i:'s|'t|'re|'ve|'m|'ll|'d)? after a letter pretoken ending at e. Only the ASCII
// apostrophe and ASCII letters count, plus U+017F, which folds to s.
QUORVEL_ALWAYS_INLINE uint64_t contraction_end(const uint8_t* t, uint64_t len, uint64_t e) {
  if (e + 1 >= len || t[e] != '\'') return e;
  const uint8_t c1 = t[e + 1] | 0x20;
  if (c1 == 's' || c1 == 't' || c1 == 'm' || c1 == 'd') return e + 2;
  if (e + 2 >= len) return e;
  const uint8_t c2 = t[e + 2] | 0x20;
  if ((c1 == 'l' && c2 == 'l') || ((c1 == 'r' || c1 == 'v') && c2 == 'e')) return e + 3;
  if (t[e + 1] == 0xC5 && t[e + 2] == 0xBF) return e + 3;
  return e;
}

// \p{N}{1,3} (or \p{N}) from s, whose first character is n bytes long.
template <bool SD>
QUORVEL_ALWAYS_INLINE uint64_t number_end(const uint8_t* t, uint64_t len, uint64_t s, uint32_t n) {
  uint64_t e = s + n;
  if constexpr (SD) return e;
  for (int k = 0; k < 2 && e < len; ++k) {
    const uint8_t b = t[e];
    if (b < 0x80) {
      if (!ascii_digit(b)) break;
      ++e;
    } else {
      const DecodedChar d = e + 4 <= len ? decode_code_point4(t + e) : decode_code_point(t, len, e);
      if (basic_class(d.cp) != BASIC_NUMBER) break;
      e += d.len;
    }
  }
  return e;
}

// " ?[^\s\p{L}\p{N}]+[\r\n/]*" from the first punctuation character at s.
QUORVEL_ALWAYS_INLINE uint64_t punct_end(const uint8_t* t, uint64_t len, uint64_t p) {
  while (p < len) {
    const uint8_t b = t[p];
    if (b < 0x80) {
      if (ASCII_CASE.c[b] != C_OTHER) break;
      ++p;
      continue;
    }
    const CharInfo ch = char_at(t, len, p);
    if (ch.cls != C_OTHER && ch.cls != C_MARK) break;
    p += ch.len;
  }
  while (p < len && is_tail_byte(t[p])) ++p;
  return p;
}

// \s*[\r\n]+|\s+(?!\S)|\s+ for the whitespace run from s.
QUORVEL_ALWAYS_INLINE uint64_t whitespace_end(const uint8_t* t, uint64_t len, uint64_t s) {
  uint64_t p = s, last_break = 0, last_start = s, count = 0;
  while (p < len) {
    const uint8_t b = t[p];
    uint32_t n = 1;
    if (b < 0x80) {
      if (!ascii_space(b)) break;
    } else {
      const CharInfo ch = char_at(t, len, p);
      if (ch.cls != C_SPACE) break;
      n = ch.len;
    }
    last_start = p;
    p += n;
    ++count;
    if (b == '\n' || b == '\r') last_break = p;
  }
  if (last_break) return last_break;
  if (p >= len || count < 2) return p;
  return last_start;  // the last whitespace character begins the next pretoken
}

template <bool SD>
QUORVEL_ALWAYS_INLINE uint64_t rules_end(const uint8_t* t, uint64_t len, uint64_t s) {
  const uint8_t b = t[s];
  uint32_t cls, n;
  if (b < 0x80) {
    cls = ASCII_CASE.c[b];
    n = 1;
    if (cls <= C_LOWER) {
      const uint64_t e = letter_run(t, len, s);
      return SD ? e : contraction_end(t, len, e);
    }
    if (cls == C_NUMBER) return number_end<SD>(t, len, s, 1);
    if (b == '\n' || b == '\r') return whitespace_end(t, len, s);
  } else {
    const CharInfo c = char_at(t, len, s);
    cls = c.cls;
    n = c.len;
    // A mark leads the letter run after it exactly as the run from the mark itself
    // would go (standing alone before an all-capital run).
    if (is_letter_or_mark(cls)) {
      const uint64_t e = letter_run(t, len, s);
      return SD ? e : contraction_end(t, len, e);
    }
    if (cls == C_NUMBER) return number_end<SD>(t, len, s, n);
  }
  // A leading character: whitespace other than a line break, or punctuation. Punctuation
  // goes on after the characters already classed, which are not read again.
  uint64_t other_from = s + n;
  if (s + n < len) {
    const CharInfo d = char_at(t, len, s + n);
    if (is_letter_or_mark(d.cls)) {
      const uint64_t e = letter_run(t, len, s + n);
      return SD ? e : contraction_end(t, len, e);
    }
    if (d.cls == C_OTHER) other_from += d.len;
    if (b == ' ' && d.cls == C_OTHER) return punct_end(t, len, other_from);
  }
  return cls == C_OTHER ? punct_end(t, len, other_from) : whitespace_end(t, len, s);
}

// ---------------------------------------------------------------------------------------
// Block classifier: the parts shared by both instruction-set forms and both kinds.

struct Masks {
  uint64_t L, D, S, OS, CL, NA, AP, UP, SL;
};

// What a block needs to know of the text before it.
struct O200kCarryIn {
  uint64_t prev_letter = 0, prev_upper = 0, prev_caseless = 0, prev_space = 0, prev_other_space = 0, prev_other = 0,
           prev_whitespace = 0, prev_digit = 0;
  uint64_t prev2_space_or_other = 0;        // the character two before: a space, or punctuation not in a tail
  uint64_t prev2_space_or_other_after = 0;  // the same fact as a mask bit, after a straddling character
  bool in_tail = false;                     // the bytes before end inside a "[\r\n/]*" tail
  bool undecidable = false;                 // the look-back cannot tell; the first bytes stay open
};

// Whether the last byte of a run of CR, LF and '/' is inside a punctuation pretoken's tail.
enum class SlashRunVerdict { NotTail, InTail, Undecidable };

constexpr uint64_t ALL = ~uint64_t{0};
constexpr uint64_t BIT63 = uint64_t{1} << 63;

using fast::bits_above;
using fast::bits_below;
using fast::bits_from;

// seed extended upwards through contiguous bits of r.
QUORVEL_ALWAYS_INLINE uint64_t fill_up(uint64_t x, uint64_t r) {
  x |= (x << 1) & r;
  r &= r << 1;
  x |= (x << 2) & r;
  r &= r << 2;
  x |= (x << 4) & r;
  r &= r << 4;
  x |= (x << 8) & r;
  r &= r << 8;
  x |= (x << 16) & r;
  r &= r << 16;
  return x | ((x << 32) & r);
}

// The same for seeds inside r, in one carry.
using fast::extend_up;

// seed extended downwards through contiguous bits of r.
QUORVEL_ALWAYS_INLINE uint64_t fill_down(uint64_t x, uint64_t r) {
  x |= (x >> 1) & r;
  r &= r >> 1;
  x |= (x >> 2) & r;
  r &= r >> 2;
  x |= (x >> 4) & r;
  r &= r >> 4;
  x |= (x >> 8) & r;
  r &= r >> 8;
  x |= (x >> 16) & r;
  r &= r >> 16;
  return x | ((x >> 32) & r);
}

// Every third digit of each run of d, counted from the run's first byte.
QUORVEL_ALWAYS_INLINE uint64_t digit_group_starts(uint64_t d) {
  if ((d & (d << 1)) == 0) return d;  // no two digits side by side: each starts its run
  uint64_t g = d & ~(d << 1);
  uint64_t m = d & (d << 1) & (d << 2);
  g |= (g << 3) & m;
  m &= m << 3;
  g |= (g << 6) & m;
  m &= m << 6;
  g |= (g << 12) & m;
  m &= m << 12;
  g |= (g << 24) & m;
  m &= m << 24;
  return g | ((g << 48) & m);
}

using fast::lead_length;

// A character at p read with its structure checked: a lead of 0xC2 or more followed by
// the continuation bytes it announces. Anything else is malformed, and the scalar rules
// may read it differently from a byte view; the classifier leaves it to them. Reads at
// most p + 3.
struct CheckedChar {
  bool ok;
  uint32_t len;
  uint32_t cp;
};
QUORVEL_ALWAYS_INLINE CheckedChar checked_char(const uint8_t* p) {
  const uint8_t b = p[0];
  if (b < 0xC2) return {false, 1, 0};
  const uint32_t n = lead_length(b);
  for (uint32_t k = 1; k < n; ++k)
    if (!is_continuation_byte(p[k])) return {false, n, 0};
  return {true, n, decode_code_point4(p).cp};
}

// The character that holds byte x (>= 0x80). The walk back is bounded: no well-formed
// character has more than three continuation bytes, and an unbounded walk is quadratic
// on crafted input. Needs x + 3 < len.
struct PrevChar {
  bool ok;
  uint32_t cls;
  uint64_t start, end;
};
QUORVEL_ALWAYS_INLINE PrevChar prev_char(const uint8_t* t, uint64_t x) {
  uint64_t q = x;
  for (int k = 0; k < 3 && q > 0 && is_continuation_byte(t[q]); ++k) --q;
  const CheckedChar ch = checked_char(t + q);
  if (!ch.ok || q + ch.len <= x) return {false, C_OTHER, q, q};
  return {true, case_class(ch.cp), q, q + ch.len};
}

// The run R of CR, LF and '/' bytes that ends at p - 1 (p >= 1, byte p - 1 in the run):
// is its last byte inside the "[\r\n/]*" tail of a punctuation pretoken?
SlashRunVerdict o200k_scan_slash_run(const uint8_t* t, uint64_t p) {
  uint64_t r = p;
  while (r > 0 && p - r < 10 && is_tail_byte(t[r - 1])) --r;
  if (p - r >= 10) return SlashRunVerdict::Undecidable;
  for (uint64_t i = r + 1; i < p; ++i)
    if (t[i] != '/' && t[i - 1] == '/') return SlashRunVerdict::InTail;  // a line break after a slash
  if (t[r] != '/' && r > 0) {
    const uint8_t q = t[r - 1];
    if (q < 0x80) {
      if (!(ascii_letter(q) || ascii_digit(q) || ascii_space(q))) return SlashRunVerdict::InTail;
    } else {
      const PrevChar pc = prev_char(t, r - 1);
      if (!pc.ok || pc.cls == C_MARK) return SlashRunVerdict::Undecidable;  // a mark may end a word or a run
      if (pc.cls == C_OTHER) return SlashRunVerdict::InTail;
    }
  }
  return SlashRunVerdict::NotTail;
}

// Carry-in when the byte before the block is CR, LF or '/'.
O200kCarryIn o200k_block_carry_in(const uint8_t* t, uint64_t B) {
  O200kCarryIn c;
  const SlashRunVerdict v = o200k_scan_slash_run(t, B);
  if (v == SlashRunVerdict::Undecidable) {
    c.undecidable = true;
    return c;
  }
  if (v == SlashRunVerdict::InTail) {
    c.in_tail = true;
    return c;
  }
  const uint8_t a = t[B - 1];
  if (B >= 2) {
    const uint8_t b = t[B - 2];
    if (b >= 0x80) {
      c.undecidable = true;
      return c;
    }
    c.prev2_space_or_other = !(ascii_letter(b) || ascii_digit(b) || static_cast<uint8_t>(b - 0x09) < 5);
  }
  c.prev_other = a == '/';
  c.prev_whitespace = a != '/';
  return c;
}

// Carry-in from ASCII bytes before the block (the byte two before is ASCII too).
QUORVEL_ALWAYS_INLINE O200kCarryIn ascii_carry_in(const uint8_t* t, uint64_t B) {
  O200kCarryIn c;
  if (B == 0) return c;
  const uint8_t a = t[B - 1];
  if (is_tail_byte(a)) return o200k_block_carry_in(t, B);
  c.prev_letter = ascii_letter(a);
  c.prev_upper = static_cast<uint8_t>(a - 'A') < 26;
  c.prev_space = a == ' ';
  c.prev_other_space = static_cast<uint8_t>(a - 0x09) < 5;
  c.prev_whitespace = c.prev_space | c.prev_other_space;
  c.prev_digit = ascii_digit(a);
  c.prev_other = !(c.prev_letter | c.prev_whitespace | c.prev_digit);
  if (B >= 2) {
    const uint8_t b = t[B - 2];
    if (b == ' ') {
      c.prev2_space_or_other = 1;
    } else if (b == '/') {
      const SlashRunVerdict v = o200k_scan_slash_run(t, B - 1);
      if (v == SlashRunVerdict::Undecidable) c.undecidable = true;
      c.prev2_space_or_other = v == SlashRunVerdict::NotTail;
    } else {
      c.prev2_space_or_other = !(ascii_letter(b) || ascii_digit(b) || static_cast<uint8_t>(b - 0x09) < 5);
    }
  }
  return c;
}

// Whether the character at pos (just after the block) is whitespace; a malformed one
// counts as whitespace, which only leaves more to the rules.
QUORVEL_ALWAYS_INLINE bool next_is_space(const uint8_t* t, uint64_t pos, bool assume) {
  const uint8_t n = t[pos];
  if (n < 0x80) return ascii_space(n);
  if (assume) return true;
  const CheckedChar ch = checked_char(t + pos);
  return !ch.ok || basic_class(ch.cp) == BASIC_WHITESPACE;
}

// Character-level masks of one block. The ASCII classifier fills only the byte classes;
// the non-ASCII completion widens them over multi-byte characters.
struct CharMasks {
  uint64_t letters, upper, caseless, marks, other, wide_space;
  uint64_t space, cr_lf, digit, slash, apostrophe, ascii_ws_bytes;  // ascii_ws_bytes: ASCII bytes
  uint64_t space_lead2 = 0, space_lead3 = 0;
  uint64_t lead2 = 0, lead3 = 0, lead4 = 0, cont = 0;
  uint64_t unsettled = 0;  // force undecided bits around them
  uint64_t doubtful = 0;   // malformed bytes: also every run they may extend
};

// The bit algebra shared by the ASCII classifier and the non-ASCII completion.
template <bool SD, bool ASCII>
QUORVEL_ALWAYS_INLINE BlockBoundaries finish_block(const uint8_t* t, uint64_t B, const CharMasks& k,
                                                   const O200kCarryIn& c) {
  const uint64_t T = k.slash | k.cr_lf;
  const uint64_t seed = (k.cr_lf & ((k.other << 1) | c.prev_other)) | (c.in_tail ? (T & 1) : 0);
  const uint64_t PT = extend_up(seed, T);
  const uint64_t O2 = k.other & ~PT;
  const uint64_t W = (k.wide_space | k.space | k.cr_lf) & ~PT;

  uint64_t und = 0;
  if constexpr (!ASCII) {
    und = k.unsettled | (k.unsettled << 1) | (k.unsettled >> 1);
    const uint64_t m = k.marks;
    und |= (m >> 1) | m | (m << 1) | (m << 2) | (m << 3) | (m << 4);
    // A line break right after a mark: the mark may end a word (the break is whitespace)
    // or a punctuation run (the break opens its tail), so the tail is left open with
    // the character after it, which a slash may lead.
    const uint64_t after_mark = extend_up(k.cr_lf & (m << 1), T);
    und |= after_mark | (after_mark << 1);
    // An upper-case letter right after a caseless letter: where the word ends depends on
    // whether a lower-case letter follows the capitals.
    und |= k.upper & ~k.cont & ((k.caseless << 1) | c.prev_caseless);
    if (k.doubtful) {
      uint64_t u = k.doubtful;
      u |= (u >> 1) | (u >> 2) | (u >> 3) | (u << 1) | (u << 2) | (u << 3) | (u << 4);
      u |= fill_up(u, W | T | k.digit) | fill_down(u, W);
      und |= u | (u << 1);
    }
  }
  if (c.undecidable) und |= 3 | (extend_up(T & 1, T) << 1);

  // Whitespace reaching the block end: its pretokens depend on what follows.
  bool next_space = false;
  if (W & BIT63) {
    next_space = next_is_space(t, B + 64, (und & BIT63) != 0);
    if (next_space) {
      if (W == ALL) return UNCLASSIFIED_BLOCK;
      und |= bits_above(63 - __builtin_clzll(~W));
    }
  }
  // A digit run continuing a number from before the block, or after an undecided byte:
  // its groups of three are counted from a start the block cannot see.
  if constexpr (!SD) und |= extend_up((((und << 1) | c.prev_digit) & k.digit), k.digit);

  const uint64_t Lprev = (k.letters << 1) | c.prev_letter;
  const uint64_t Sprev = (k.space << 1) | c.prev_space;
  uint64_t OSprev = (k.wide_space << 1) | c.prev_other_space;
  const uint64_t O2prev = (O2 << 1) | c.prev_other;
  // X: the byte before is punctuation or a space; PP places that fact at the first byte
  // after the character that follows it.
  const uint64_t X = ((O2 | k.space) << 1) | (c.prev_space | c.prev_other);
  uint64_t PP;
  if constexpr (ASCII) {
    PP = X << 1;
  } else {
    OSprev |= k.cont;
    const uint64_t single = ~(k.lead2 | k.lead3 | k.lead4 | k.cont);
    PP = ((X & single) << 1) | ((X & k.lead2) << 2) | ((X & k.lead3) << 3) | ((X & k.lead4) << 4);
  }
  const uint64_t letter_starts =
      k.letters & ~OSprev & ~Lprev & ~Sprev & (PP | ~O2prev | c.prev2_space_or_other | c.prev2_space_or_other_after);
  const uint64_t up = ASCII ? k.upper : k.upper & ~k.cont;
  const uint64_t case_starts = up & ~((k.upper << 1) | c.prev_upper) & ~((k.caseless << 1) | c.prev_caseless) & Lprev;
  const uint64_t punct_starts = O2 & ~k.cont & ~Sprev & ~O2prev;
  const uint64_t digit_starts = SD ? k.digit : digit_group_starts(k.digit);
  const uint64_t Wprev = (W << 1) | c.prev_whitespace;
  const uint64_t notW = ~W;
  const uint64_t ws1 = W & k.ascii_ws_bytes;
  const uint64_t ws2 = k.space_lead2 & ~PT, ws3 = k.space_lead3 & ~PT;
  uint64_t ws_starts = (ws1 & (~Wprev | (notW >> 1))) | (ws2 & (~Wprev | (notW >> 2))) | (ws3 & (~Wprev | (notW >> 3)));
  if (!next_space) ws_starts |= (ws1 & BIT63) | (ws2 & (BIT63 >> 1)) | (ws3 & (BIT63 >> 2));
  uint64_t starts = letter_starts | case_starts | punct_starts | digit_starts | ws_starts;

  // Whitespace runs with a line break end after their last break; the rest of the run
  // follows as a run of its own.
  uint64_t breaks = k.cr_lf & W & ~und;
  while (breaks) {
    const uint64_t i = __builtin_ctzll(breaks);
    const uint64_t below = notW & bits_below(i);
    const uint64_t above = notW & bits_above(i);
    const uint64_t lo = below ? 64 - __builtin_clzll(below) : 0;
    const uint64_t hi = above ? __builtin_ctzll(above) : 64;
    const uint64_t run = bits_below(hi) & ~bits_below(lo);
    const uint64_t e = 64 - __builtin_clzll(k.cr_lf & run);
    starts = (starts & ~run) | (uint64_t{1} << lo);
    if (e < hi) {
      // The run's last character; one that is left undecided (a four-byte or cut one)
      // still counts.
      const uint64_t leads = run & ~k.cont & bits_from(e);
      starts |= (uint64_t{1} << e) | (leads ? uint64_t{1} << (63 - __builtin_clzll(leads)) : 0);
    }
    breaks &= ~run;
  }

  if constexpr (!SD) {
    // Contraction suffixes after a letter.
    const uint8_t* blk = t + B;
    uint64_t cand = k.apostrophe & Lprev & starts & ~und;
    uint64_t last_end = 64;  // end of the last suffix taken (none)
    while (cand) {
      const uint64_t r = __builtin_ctzll(cand);
      cand &= cand - 1;
      if (r < 3) {
        und |= uint64_t{7} << r;
        continue;
      }
      if (r > 60) {
        und |= bits_from(r);
        break;
      }
      if (r == last_end) continue;  // an apostrophe right after a suffix leads what follows
      const auto low = [](uint8_t x) { return static_cast<uint8_t>(x | 0x20); };
      const uint8_t p1 = low(blk[r - 1]), p2 = low(blk[r - 2]);
      const bool may_follow_suffix =
          (blk[r - 2] == '\'' && (p1 == 'd' || p1 == 'm' || p1 == 's' || p1 == 't')) ||
          (blk[r - 3] == '\'' && ((p2 == 'l' && p1 == 'l') || ((p2 == 'r' || p2 == 'v') && p1 == 'e') ||
                                  (blk[r - 2] == 0xC5 && blk[r - 1] == 0xBF)));
      if (may_follow_suffix || blk[r + 1] >= 0x80) {
        und |= uint64_t{7} << r;
        continue;
      }
      const uint8_t c1 = low(blk[r + 1]), c2 = low(blk[r + 2]);
      uint64_t n = 0;
      if (c1 == 'd' || c1 == 'm' || c1 == 's' || c1 == 't') n = 2;
      else if ((c1 == 'l' && c2 == 'l') || ((c1 == 'r' || c1 == 'v') && c2 == 'e')) n = 3;
      if (n) {
        starts = (starts & ~(((uint64_t{1} << n) - 1) << r)) | (uint64_t{1} << (r + n));
        last_end = r + n;
      }
    }
  }
  return {starts & ~und, und};
}

QUORVEL_ALWAYS_INLINE CharMasks ascii_char_masks(const Masks& m) {
  CharMasks k;
  k.letters = m.L;
  k.upper = m.UP;
  k.caseless = 0;
  k.marks = 0;
  k.other = ~(m.L | m.D | m.S | m.OS | m.CL | m.NA);
  k.wide_space = m.OS;
  k.space = m.S;
  k.cr_lf = m.CL;
  k.digit = m.D;
  k.slash = m.SL;
  k.apostrophe = m.AP;
  k.ascii_ws_bytes = ~m.NA;
  return k;
}

// Bytes of the block at or above b (four SSE2 compares: baseline code, so it inlines
// into either form's completion).
QUORVEL_ALWAYS_INLINE uint64_t bytes_at_least(const uint8_t* blk, uint8_t b) {
  uint64_t m = 0;
  for (int q = 0; q < 4; ++q) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 16 * q));
    const __m128i ge = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(static_cast<char>(b))), v);
    m |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(ge))) << (16 * q);
  }
  return m;
}

using fast::spread;

// The characters of a block whose bytes are well formed throughout, classed in one pass
// over the lead bytes: a class lookup each, into three bit planes, with no branch on the
// class. Well formed here means what checked_char accepts at every lead (a lead of 0xC2
// or more with exactly the continuation bytes it announces, `na` holding every byte of
// 0x80 or more and F the bytes of a character that began before the block), so the
// masks are the ones the per-character walk below would build. Returns false, touching
// nothing, on any other block.
QUORVEL_ALWAYS_INLINE bool well_formed_char_masks(const uint8_t* blk, uint64_t na, uint64_t F, CharMasks& k) {
  const uint64_t ge_c0 = bytes_at_least(blk, 0xC0), ge_c2 = bytes_at_least(blk, 0xC2);
  const uint64_t ge_e0 = bytes_at_least(blk, 0xE0), L4 = bytes_at_least(blk, 0xF0);
  if (ge_c0 != ge_c2) return false;  // an overlong two-byte lead
  const uint64_t leads = ge_c2, L3 = ge_e0 & ~L4, L2 = leads & ~ge_e0;
  const uint64_t conts = na & ~leads;
  if (conts != ((leads << 1) | ((L3 | L4) << 2) | (L4 << 3) | F)) return false;
  // A character crossing the block end: its bytes after the block must continue it.
  const uint64_t crossing = (leads & BIT63) | ((L3 | L4) & (uint64_t{1} << 62)) | (L4 & (uint64_t{1} << 61));
  if (crossing) {
    const uint64_t z = __builtin_ctzll(crossing);
    const uint64_t n = 2 + ((L3 | L4) >> z & 1) + (L4 >> z & 1);
    for (uint64_t i = 64; i < z + n; ++i)
      if (!is_continuation_byte(blk[i])) return false;
  }
  const uint8_t* table = fast::LetterCaseClassOf::table();
  uint64_t p0 = 0, p1 = 0, p2 = 0;
  for (uint64_t todo = leads; todo; todo &= todo - 1) {
    const uint64_t z = __builtin_ctzll(todo);
    const uint64_t cls = fast::LetterCaseClassOf::in(table, decode_code_point4(blk + z).cp);
    p0 |= (cls & 1) << z;
    p1 |= ((cls >> 1) & 1) << z;
    p2 |= (cls >> 2) << z;
  }
  static_assert(C_UPPER == 0 && C_LOWER == 1 && C_CASELESS == 2 && C_MARK == 3 && C_NUMBER == 4 && C_SPACE == 5 &&
                C_OTHER == 6);
  const auto S = [&](uint64_t x) { return spread(x, L2, L3, L4); };
  const uint64_t upper = S(leads & ~p2 & ~p1 & ~p0), lower = S(p0 & ~p1 & ~p2), caseless = S(p1 & ~p0 & ~p2),
                 marks = S(p0 & p1 & ~p2), number = S(p2 & ~p1 & ~p0), other = S(p2 & p1);
  const uint64_t space = p2 & p0;
  k.letters |= upper | lower | caseless;
  k.upper |= upper;
  k.caseless |= caseless;
  k.marks |= marks;
  k.other |= marks | other;
  k.wide_space |= S(space);
  // A two- or three-byte space that ends inside the block is settled; a four-byte one
  // or one crossing the end is left to the rules.
  const uint64_t sp2 = space & L2 & ~BIT63, sp3 = space & L3 & ~(uint64_t{3} << 62);
  k.space_lead2 |= sp2;
  k.space_lead3 |= sp3;
  k.unsettled |= number | S(space & ~sp2 & ~sp3);
  k.lead2 |= L2;
  k.lead3 |= L3;
  k.lead4 |= L4;
  k.cont |= conts & ~F;
  return true;
}

// The non-ASCII completion: blocks holding a byte of 0x80 or above, or coming right
// after one. Out of line, one per kind, shared by both forms.
template <bool SD>
QUORVEL_ALWAYS_INLINE BlockBoundaries unicode_completion(const uint8_t* t, uint64_t B, const Masks& m) {
  const uint8_t* blk = t + B;
  CharMasks k = ascii_char_masks(m);
  O200kCarryIn c;
  uint64_t F = 0;  // bytes of a character that straddles the block start

  // The character before the block, when it or the one before it is not ASCII.
  const auto previous = [&](uint32_t cls, uint64_t q, uint8_t a) {
    uint64_t g = 0;
    if (q > 0) {
      const uint8_t pb = t[q - 1];
      if (pb == '/') {
        const SlashRunVerdict v = o200k_scan_slash_run(t, q);
        if (v == SlashRunVerdict::Undecidable) c.undecidable = true;
        g = v == SlashRunVerdict::NotTail;
      } else if (pb < 0x80) {
        g = pb == ' ' || !(ascii_letter(pb) || ascii_digit(pb) || static_cast<uint8_t>(pb - 0x09) < 5);
      } else {
        const PrevChar pc = prev_char(t, q - 1);
        if (!pc.ok) {
          c.undecidable = true;
        } else {
          if (pc.cls == C_MARK) c.undecidable = true;
          g = pc.cls == C_MARK || pc.cls == C_OTHER;
        }
      }
    }
    if (F == 0) c.prev2_space_or_other = g;
    else c.prev2_space_or_other_after = g << (64 - __builtin_clzll(F));
    switch (cls) {
      case C_UPPER:
        c.prev_letter = c.prev_upper = 1;
        k.letters |= F;
        k.upper |= F;
        break;
      case C_LOWER:
        c.prev_letter = 1;
        k.letters |= F;
        break;
      case C_CASELESS:
        c.prev_letter = c.prev_caseless = 1;
        k.letters |= F;
        k.caseless |= F;
        break;
      case C_MARK:
        c.prev_other = 1;
        k.other |= F;
        k.marks |= F | 1;
        break;
      case C_NUMBER:
        c.prev_digit = 1;
        k.unsettled |= F;
        break;
      case C_SPACE:
        c.prev_whitespace = 1;
        c.prev_space = a == ' ';
        c.prev_other_space = a != ' ';
        k.wide_space |= F;
        k.unsettled |= F;
        break;
      default:
        c.prev_other = 1;
        k.other |= F;
        break;
    }
    k.cont |= F;
  };

  if (B > 0) {
    const uint8_t a = t[B - 1];
    if (a >= 0x80) {
      const PrevChar pc = prev_char(t, B - 1);
      if (pc.ok) {
        F = bits_below(pc.end - B);
        previous(pc.cls, pc.start, a);
      } else {
        // The rules' reading of the bytes before the block is unknown; theirs may reach
        // three bytes into it.
        k.doubtful |= 7;
      }
    } else if (!is_tail_byte(a) && B >= 2 && t[B - 2] >= 0x80) {
      previous(ASCII_CASE.c[a], B - 1, a);
    } else {
      c = ascii_carry_in(t, B);
    }
  }

  // Widen the byte masks over every character that begins in the block.
  uint64_t todo = m.NA & ~F;
  if (k.doubtful == 0 && well_formed_char_masks(blk, m.NA, F, k)) todo = 0;
  while (todo) {
    const uint64_t z = __builtin_ctzll(todo);
    const uint64_t zb = uint64_t{1} << z;
    const CheckedChar ch = checked_char(blk + z);
    const uint64_t end = z + ch.len;
    const uint64_t span = bits_below(end < 64 ? end : 64) & ~(zb - 1);
    if (!ch.ok) {
      // A stray continuation byte, an overlong lead, or a lead without its continuation
      // bytes: the rules read it leniently, as any class.
      k.doubtful |= span;
      if (ch.len > 1) {
        (ch.len == 2 ? k.lead2 : ch.len == 3 ? k.lead3 : k.lead4) |= zb;
        k.cont |= span & ~zb;
      }
      todo &= ~span;
      continue;
    }
    switch (case_class(ch.cp)) {
      case C_UPPER:
        k.letters |= span;
        k.upper |= span;
        break;
      case C_LOWER: k.letters |= span; break;
      case C_CASELESS:
        k.letters |= span;
        k.caseless |= span;
        break;
      case C_MARK:
        k.marks |= span;
        k.other |= span;
        break;
      case C_NUMBER: k.unsettled |= span; break;
      case C_SPACE:
        k.wide_space |= span;
        if (ch.len < 4 && end <= 64) (ch.len == 2 ? k.space_lead2 : k.space_lead3) |= zb;
        else k.unsettled |= span;
        break;
      default: k.other |= span; break;
    }
    (ch.len == 2 ? k.lead2 : ch.len == 3 ? k.lead3 : k.lead4) |= zb;
    k.cont |= span & ~zb;
    todo &= ~span;
  }

  if (k.doubtful) {
    const uint64_t keep = ~k.doubtful;
    k.letters &= keep;
    k.upper &= keep;
    k.other &= keep;
    k.wide_space &= keep;
    k.space &= keep;
    k.cr_lf &= keep;
    k.digit &= keep;
    k.slash &= keep;
    k.apostrophe &= keep;
    k.ascii_ws_bytes &= keep;
    k.unsettled |= k.doubtful;
  }
  k.ascii_ws_bytes &= ~m.NA;
  // Marks right after a letter (and the marks after those): every letter stands inside a
  // letter pretoken's run, and a mark is in both of the run's sets, so the run goes on
  // through them exactly as through a caseless letter. Classed so, they settle the block
  // instead of leaving the bytes around every mark to the rules (most of Devanagari and
  // Thai text). Only a mark that no letter leads stays a mark.
  if (k.marks) {
    const uint64_t mark_leads = k.marks & (k.lead2 | k.lead3 | k.lead4);
    const uint64_t seeds = mark_leads & ((k.letters << 1) | c.prev_letter);
    if (seeds) {
      const uint64_t run = extend_up(seeds, k.marks);
      k.letters |= run;
      k.caseless |= run;
      k.marks &= ~run;
      k.other &= ~run;
    }
  }
  return finish_block<SD, false>(t, B, k, c);
}

QUORVEL_TARGET_AVX2 __attribute__((noinline)) BlockBoundaries o200k_unicode_block_boundaries(const uint8_t* t,
                                                                                             uint64_t B,
                                                                                             const Masks& m) {
  return unicode_completion<false>(t, B, m);
}
QUORVEL_TARGET_AVX2 __attribute__((noinline)) BlockBoundaries o200k_single_digit_unicode_block_boundaries(
    const uint8_t* t, uint64_t B, const Masks& m) {
  return unicode_completion<true>(t, B, m);
}

template <bool SD>
QUORVEL_ALWAYS_INLINE BlockBoundaries classify_block(const uint8_t* t, uint64_t B, const Masks& m) {
  if (m.NA || (B >= 1 && t[B - 1] >= 0x80) || (B >= 2 && t[B - 2] >= 0x80)) {
    return SD ? o200k_single_digit_unicode_block_boundaries(t, B, m) : o200k_unicode_block_boundaries(t, B, m);
  }
  return finish_block<SD, true>(t, B, ascii_char_masks(m), ascii_carry_in(t, B));
}

// ---------------------------------------------------------------------------------------
// The two instruction-set forms.

using fast::bits_avx2;
using fast::eq_avx2;
using fast::in_range_avx2;

QUORVEL_TARGET_AVX2 static inline Masks masks_avx2(const uint8_t* p) {
  Masks m{};
  for (int h = 0; h < 2; ++h) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * h));
    const int sh = 32 * h;
    const __m256i crlf = _mm256_or_si256(eq_avx2(v, 0x0A), eq_avx2(v, 0x0D));
    m.L |= bits_avx2(in_range_avx2(_mm256_or_si256(v, _mm256_set1_epi8(0x20)), 0x61, 25)) << sh;
    m.D |= bits_avx2(in_range_avx2(v, 0x30, 9)) << sh;
    m.S |= bits_avx2(eq_avx2(v, 0x20)) << sh;
    m.CL |= bits_avx2(crlf) << sh;
    m.OS |= bits_avx2(_mm256_andnot_si256(crlf, in_range_avx2(v, 0x09, 4))) << sh;
    m.NA |= bits_avx2(v) << sh;
    m.AP |= bits_avx2(eq_avx2(v, 0x27)) << sh;
    m.UP |= bits_avx2(in_range_avx2(v, 0x41, 25)) << sh;
    m.SL |= bits_avx2(eq_avx2(v, 0x2F)) << sh;
  }
  return m;
}

template <bool SD>
QUORVEL_TARGET_AVX2 BlockBoundaries block_avx2(const uint8_t* t, uint64_t len, uint64_t B) {
  if (B + 70 > len) return UNCLASSIFIED_BLOCK;
  return classify_block<SD>(t, B, masks_avx2(t + B));
}

template <bool SD>
QUORVEL_TARGET_AVX512 BlockBoundaries block_avx512(const uint8_t* t, uint64_t len, uint64_t B) {
  if (B + 70 > len) return UNCLASSIFIED_BLOCK;
  const __m512i v = _mm512_loadu_si512(t + B);
#define QUORVEL_SET1(b) _mm512_set1_epi8(static_cast<char>(b))
  Masks m;
  m.L = _mm512_cmple_epu8_mask(_mm512_sub_epi8(_mm512_or_si512(v, QUORVEL_SET1(0x20)), QUORVEL_SET1(0x61)),
                               QUORVEL_SET1(25));
  m.D = _mm512_cmple_epu8_mask(_mm512_sub_epi8(v, QUORVEL_SET1(0x30)), QUORVEL_SET1(9));
  m.S = _mm512_cmpeq_epi8_mask(v, QUORVEL_SET1(0x20));
  m.CL = _mm512_cmpeq_epi8_mask(v, QUORVEL_SET1(0x0A)) | _mm512_cmpeq_epi8_mask(v, QUORVEL_SET1(0x0D));
  m.OS = _mm512_cmple_epu8_mask(_mm512_sub_epi8(v, QUORVEL_SET1(0x09)), QUORVEL_SET1(4)) & ~m.CL;
  m.NA = _mm512_movepi8_mask(v);
  m.AP = _mm512_cmpeq_epi8_mask(v, QUORVEL_SET1(0x27));
  m.UP = _mm512_cmple_epu8_mask(_mm512_sub_epi8(v, QUORVEL_SET1(0x41)), QUORVEL_SET1(25));
  m.SL = _mm512_cmpeq_epi8_mask(v, QUORVEL_SET1(0x2F));
#undef QUORVEL_SET1
  return classify_block<SD>(t, B, m);
}

template <bool SD>
struct KindAvx2 {
  static QUORVEL_ALWAYS_INLINE BlockBoundaries classify(const uint8_t* t, uint64_t len, uint64_t B) {
    return block_avx2<SD>(t, len, B);
  }
  static QUORVEL_ALWAYS_INLINE uint64_t pretoken_end(const uint8_t* t, uint64_t len, uint64_t s) {
    return rules_end<SD>(t, len, s);
  }
};
template <bool SD>
struct KindAvx512 {
  static QUORVEL_ALWAYS_INLINE BlockBoundaries classify(const uint8_t* t, uint64_t len, uint64_t B) {
    return block_avx512<SD>(t, len, B);
  }
  static QUORVEL_ALWAYS_INLINE uint64_t pretoken_end(const uint8_t* t, uint64_t len, uint64_t s) {
    return rules_end<SD>(t, len, s);
  }
};
// The per-pretoken paths never classify a block (their states have no block path).
template <bool SD>
struct KindScalar {
  static QUORVEL_ALWAYS_INLINE BlockBoundaries classify(const uint8_t*, uint64_t, uint64_t) {
    return UNCLASSIFIED_BLOCK;
  }
  static QUORVEL_ALWAYS_INLINE uint64_t pretoken_end(const uint8_t* t, uint64_t len, uint64_t s) {
    return rules_end<SD>(t, len, s);
  }
};

// ---------------------------------------------------------------------------------------
// Per-path entry points.

using fast::HashCrc;
using fast::HashMul;

template <bool SD>
QUORVEL_TARGET_AVX512 uint64_t fill_avx512_crc(const uint8_t* t, uint64_t len, PretokenScanState& s,
                                               PretokenRecord* out, PrefetchTarget prefetch) {
  return fast::fill_chunk_by_blocks<KindAvx512<SD>, HashCrc>(s, t, len, out, prefetch, fast::block_path_ends_scratch());
}
template <bool SD>
QUORVEL_TARGET_AVX512 uint64_t fill_avx512_mul(const uint8_t* t, uint64_t len, PretokenScanState& s,
                                               PretokenRecord* out, PrefetchTarget prefetch) {
  return fast::fill_chunk_by_blocks<KindAvx512<SD>, HashMul>(s, t, len, out, prefetch, fast::block_path_ends_scratch());
}
template <bool SD>
QUORVEL_TARGET_AVX2 uint64_t fill_avx2_crc(const uint8_t* t, uint64_t len, PretokenScanState& s, PretokenRecord* out,
                                           PrefetchTarget prefetch) {
  return fast::fill_chunk_by_blocks<KindAvx2<SD>, HashCrc>(s, t, len, out, prefetch, fast::block_path_ends_scratch());
}
template <bool SD>
QUORVEL_TARGET_AVX2 uint64_t fill_avx2_mul(const uint8_t* t, uint64_t len, PretokenScanState& s, PretokenRecord* out,
                                           PrefetchTarget prefetch) {
  return fast::fill_chunk_by_blocks<KindAvx2<SD>, HashMul>(s, t, len, out, prefetch, fast::block_path_ends_scratch());
}
template <bool SD>
__attribute__((target("sse4.2"))) uint64_t fill_sse42(const uint8_t* t, uint64_t len, PretokenScanState& s,
                                                      PretokenRecord* out, PrefetchTarget prefetch) {
  return fast::fill_chunk_from_pretokens<KindScalar<SD>, HashCrc>(t, len, s, out, prefetch);
}
template <bool SD>
uint64_t fill_scalar(const uint8_t* t, uint64_t len, PretokenScanState& s, PretokenRecord* out,
                     PrefetchTarget prefetch) {
  return fast::fill_chunk_from_pretokens<KindScalar<SD>, HashMul>(t, len, s, out, prefetch);
}

template <bool SD>
ChunkFill path_filler(FillPath p) {
  switch (p) {
    case FillPath::Scalar: return fill_scalar<SD>;
    case FillPath::Sse42: return fill_sse42<SD>;
    case FillPath::Avx2Mul: return fill_avx2_mul<SD>;
    case FillPath::Avx2Crc: return fill_avx2_crc<SD>;
    case FillPath::Avx512Mul: return fill_avx512_mul<SD>;
    case FillPath::Avx512Crc: return fill_avx512_crc<SD>;
  }
  return fill_scalar<SD>;
}

template <bool SD>
PretokenRange next_pretoken(PretokenScanState& state, const uint8_t* text, uint64_t len) {
  uint64_t start = 0;
  if (!fast::step_next<KindScalar<SD>>(text, len, state, start)) return {false, len, len};
  return {true, start, state.pos};
}

}  // namespace

uint64_t o200k_pretoken_end(const uint8_t* text, uint64_t len, uint64_t start) {
  return rules_end<false>(text, len, start);
}
uint64_t o200k_single_digit_pretoken_end(const uint8_t* text, uint64_t len, uint64_t start) {
  return rules_end<true>(text, len, start);
}

PretokenRange o200k_next_pretoken(PretokenScanState& state, const uint8_t* text, uint64_t len) {
  return next_pretoken<false>(state, text, len);
}
PretokenRange o200k_single_digit_next_pretoken(PretokenScanState& state, const uint8_t* text, uint64_t len) {
  return next_pretoken<true>(state, text, len);
}

ChunkFill o200k_chunk_filler(FillPath p) { return path_filler<false>(p); }
ChunkFill o200k_single_digit_chunk_filler(FillPath p) { return path_filler<true>(p); }

uint64_t o200k_fill_chunk_path(FillPath p, const uint8_t* text, uint64_t len, PretokenScanState& state,
                               PretokenRecord* out, PrefetchTarget prefetch) {
  return o200k_chunk_filler(p)(text, len, state, out, prefetch);
}
uint64_t o200k_single_digit_fill_chunk_path(FillPath p, const uint8_t* text, uint64_t len, PretokenScanState& state,
                                            PretokenRecord* out, PrefetchTarget prefetch) {
  return o200k_single_digit_chunk_filler(p)(text, len, state, out, prefetch);
}

BlockBoundaries o200k_block_boundaries(BlockForm f, const uint8_t* text, uint64_t len, uint64_t block_start) {
  return f == BlockForm::Avx512 ? block_avx512<false>(text, len, block_start)
                                : block_avx2<false>(text, len, block_start);
}
BlockBoundaries o200k_single_digit_block_boundaries(BlockForm f, const uint8_t* text, uint64_t len,
                                                    uint64_t block_start) {
  return f == BlockForm::Avx512 ? block_avx512<true>(text, len, block_start) : block_avx2<true>(text, len, block_start);
}

}  // namespace quorvel
