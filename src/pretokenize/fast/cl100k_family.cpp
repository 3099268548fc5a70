#include "pretokenize/fast/cl100k_family.hpp"

#include <immintrin.h>

#include <cstring>
#include <type_traits>

#include "pretokenize/fast/mask.hpp"
#include "pretokenize/fast/r50k.hpp"  // classify_block_bytes
#include "pretokenize/fast/scan.hpp"
#include "pretokenize/fast/target.hpp"
#include "pretokenize/unicode.hpp"

namespace quorvel {

namespace {

using fast::ASCII_CLASSES;
using fast::char_at;
using fast::CharInfo;
using fast::letter_run_end;
using fast::load64;
using fast::run_end;

constexpr uint32_t CL = BASIC_LETTER, CN = BASIC_NUMBER, CW = BASIC_WHITESPACE, CO = BASIC_OTHER;
constexpr uint64_t ALL = ~uint64_t{0};
constexpr uint64_t BIT63 = uint64_t{1} << 63;

// ---------------------------------------------------------------------------------------
// Scalar rules.

QUORVEL_ALWAYS_INLINE bool is_line_break(uint8_t c) { return c == 0x0A || c == 0x0D; }

// \p{N}{1,3} (groups) or \p{N}: the Number of first_len bytes at s, and with groups up to
// two more Numbers.
template <bool Groups, class C>
QUORVEL_ALWAYS_INLINE uint64_t number_end(const uint8_t* t, uint64_t len, uint64_t s, uint32_t first_len) {
  uint64_t e = s + first_len;
  if constexpr (Groups) {
    for (int k = 0; k < 2 && e < len; ++k) {
      const uint8_t c = t[e];
      if (c < 0x80) {
        if (static_cast<uint8_t>(c - '0') > 9) break;
        ++e;
        continue;
      }
      const CharInfo ch = char_at<C>(t, len, e);
      if (ch.cls != CN) break;
      e += ch.len;
    }
  }
  return e;
}

// [^\s\p{L}\p{N}]+[\r\n]* from the Other character at p.
template <class C>
QUORVEL_ALWAYS_INLINE uint64_t punct_end(const uint8_t* t, uint64_t len, uint64_t p) {
  uint64_t e = run_end<C>(t, len, p, CO);
  while (e < len && is_line_break(t[e])) ++e;
  return e;
}

// The whitespace pretoken that starts at s: up to the last line break of the run when it
// holds one; else the run without its last character when a non-whitespace character
// follows and the run is longer than one; else the run. A run that reaches the end is
// whole with WholeFinalRun (\s++$), and cut after its last line break otherwise.
template <bool WholeFinalRun, class C>
QUORVEL_ALWAYS_INLINE uint64_t whitespace_end(const uint8_t* t, uint64_t len, uint64_t s) {
  uint64_t pos = s, last = s, lb_end = 0;
  while (pos < len) {
    const uint8_t c = t[pos];
    if (c < 0x80) {
      if (ASCII_CLASSES.c[c] != CW) break;
      last = pos++;
      if (is_line_break(c)) lb_end = pos;
      continue;
    }
    const CharInfo ch = char_at<C>(t, len, pos);
    if (ch.cls != CW) break;
    last = pos;
    pos += ch.len;
  }
  if (pos >= len) return (WholeFinalRun || lb_end == 0) ? len : lb_end;
  if (lb_end != 0) return lb_end;
  return last > s ? last : pos;
}

template <bool Groups, bool WholeFinalRun, class C>
QUORVEL_ALWAYS_INLINE uint64_t rules_end(const uint8_t* t, uint64_t len, uint64_t s) {
  const uint8_t c = t[s];
  uint32_t cls, clen;
  if (c < 0x80) {
    cls = ASCII_CLASSES.c[c];
    clen = 1;
    if (cls == CL) return letter_run_end<C>(t, len, s + 1);
    if (cls == CN) return number_end<Groups, C>(t, len, s, 1);
    if (c == '\'') {
      // Contractions, ASCII case folded byte by byte; U+017F (long s) folds to s.
      if (s + 1 < len) {
        const uint8_t n1 = t[s + 1] | 0x20;
        if (n1 == 'd' || n1 == 'm' || n1 == 's' || n1 == 't') return s + 2;
        if (s + 2 < len) {
          const uint8_t n2 = t[s + 2] | 0x20;
          if ((n1 == 'l' && n2 == 'l') || ((n1 == 'r' || n1 == 'v') && n2 == 'e') ||
              (t[s + 1] == 0xC5 && t[s + 2] == 0xBF))
            return s + 3;
        }
      }
    } else if (is_line_break(c)) {
      return whitespace_end<WholeFinalRun, C>(t, len, s);
    }
  } else {
    const CharInfo ch = char_at<C>(t, len, s);
    cls = ch.cls;
    clen = ch.len;
    if (cls == CL) return letter_run_end<C>(t, len, s + clen);
    if (cls == CN) return number_end<Groups, C>(t, len, s, clen);
  }
  // An Other character, or whitespace that is not a line break: it leads a letter run.
  const uint64_t n = s + clen;
  if (n >= len) return len;
  const CharInfo next = char_at<C>(t, len, n);
  if (next.cls == CL) return letter_run_end<C>(t, len, n + next.len);
  // Characters already classed are not read again.
  const uint64_t after_next = next.cls == CO ? n + next.len : n;
  if (cls == CO) return punct_end<C>(t, len, after_next);
  if (c == ' ' && next.cls == CO) return punct_end<C>(t, len, after_next);
  return whitespace_end<WholeFinalRun, C>(t, len, s);
}

// The letter-mark kind is the single-digit kind over other classes: a combining mark
// counts as a letter, and punctuation runs end before one.
template <Cl100kVariant V>
struct Rules {
  static constexpr bool groups = V == Cl100kVariant::Cl100k || V == Cl100kVariant::NewlineRun;
  static constexpr bool whole_final_run = V == Cl100kVariant::Cl100k;
  using classes = std::conditional_t<V == Cl100kVariant::LetterMark, fast::LetterMarkClassOf, fast::BasicClassOf>;
  static QUORVEL_ALWAYS_INLINE uint64_t end(const uint8_t* t, uint64_t len, uint64_t s) {
    return rules_end<groups, whole_final_run, classes>(t, len, s);
  }
};

// ---------------------------------------------------------------------------------------
// Block classifier: mask helpers.

using fast::extend_up;

QUORVEL_ALWAYS_INLINE uint64_t bits_range(uint64_t a, uint64_t b) {  // [a, b), a <= b <= 64
  return fast::bits_below(b) & ~fast::bits_below(a);
}

// Pretoken starts of the digits D: with groups, each run's first digit and every third
// after it (doubling: +3, +6, +12, +24, +48); without, every digit.
template <bool Groups>
QUORVEL_ALWAYS_INLINE uint64_t digit_starts(uint64_t D) {
  if (!Groups || (D & (D >> 1)) == 0) return D;
  uint64_t G = D & ~(D << 1);
  uint64_t R = D & (D >> 1) & (D >> 2) & (D >> 3);
  G |= (R & ~(D << 1)) << 3;
  R &= R >> 3;
  G |= (G & R) << 6;
  R &= R >> 6;
  G |= (G & R) << 12;
  R &= R >> 12;
  G |= ((G & R) << 24) | (((R >> 24) & R & G & 0xFFFFFFFFull) << 48);
  return G;
}

QUORVEL_ALWAYS_INLINE bool char_is_whitespace(const uint8_t* p) {
  const uint8_t n = p[0];
  if (n < 0x80) return ASCII_CLASSES.c[n] == CW;
  return basic_class(decode_code_point4(p).cp) == CW;
}

// Contractions at apostrophes that start a pretoken: the next start moves behind them.
// One at offset 61 or later, or followed by a non-ASCII byte (possibly U+017F), is left to
// the rules.
QUORVEL_ALWAYS_INLINE void contractions(const uint8_t* blk, uint64_t aps, uint64_t& starts, uint64_t& U) {
  uint64_t Z = aps & starts & ~U;
  while (Z) {
    const uint64_t z = __builtin_ctzll(Z);
    Z &= Z - 1;
    if (z > 60) {
      U |= ALL << z;
      return;
    }
    const uint8_t g = blk[z + 1];
    if (g >= 0x80) {
      U |= uint64_t{7} << z;
      continue;
    }
    const uint8_t g1 = g | 0x20, g2 = blk[z + 2] | 0x20;
    uint64_t k = 0;
    if (g1 == 'd' || g1 == 'm' || g1 == 's' || g1 == 't') k = 2;
    else if ((g1 == 'l' && g2 == 'l') || ((g1 == 'r' || g1 == 'v') && g2 == 'e')) k = 3;
    if (k) starts = (starts & ~(uint64_t{2} << z)) | (uint64_t{1} << (z + k));
  }
}

// Whitespace runs that hold a line break: the run [s, e) splits after its last line
// break q, and when whitespace follows q, before its last character.
QUORVEL_ALWAYS_INLINE uint64_t line_break_runs(uint64_t H, uint64_t W, uint64_t N, uint64_t WC, uint64_t Ws) {
  while (H) {
    const uint64_t c = __builtin_ctzll(H);
    const uint64_t below = ~W & fast::bits_below(c);
    const uint64_t s = below ? 64 - __builtin_clzll(below) : 0;
    const uint64_t above = ~W & ~fast::bits_below(c);
    const uint64_t e = above ? __builtin_ctzll(above) : 64;
    const uint64_t R = bits_range(s, e);
    const uint64_t q = 64 - __builtin_clzll(N & R);
    Ws = (Ws & ~R) | (uint64_t{1} << s);
    if (q < e) {
      const uint64_t tail = WC & R & ~fast::bits_below(q);
      if (tail) Ws |= (uint64_t{1} << q) | (uint64_t{1} << (63 - __builtin_clzll(tail)));
    }
    H &= ~R;
  }
  return Ws;
}

// ---------------------------------------------------------------------------------------
// The ASCII path: the block and the two bytes before it are ASCII, each byte a character.

template <bool Groups>
QUORVEL_ALWAYS_INLINE BlockBoundaries ascii_block(const uint8_t* t, uint64_t B, const ByteClassMasks& m) {
  const uint64_t L = m.ascii_letter, D = m.digit, S = m.space, O = m.other_space, N = m.cr_lf;
  uint64_t p_ws = 0, p_sp = 0, p_ows = 0, p_let = 0, p_dig = 0, p_pun = 0, q_sp_pun = 0;
  if (B > 0) {
    const uint8_t c1 = t[B - 1];
    const uint32_t k1 = ASCII_CLASSES.c[c1];
    p_ws = k1 == CW;
    p_sp = c1 == 0x20;
    p_ows = c1 == 0x09 || c1 == 0x0B || c1 == 0x0C;
    p_let = k1 == CL;
    p_dig = k1 == CN;
    p_pun = k1 == CO;
    if (B > 1) {
      const uint8_t c2 = t[B - 2];
      q_sp_pun = c2 == 0x20 || ASCII_CLASSES.c[c2] == CO;
    }
  }
  const uint64_t P = ~(L | D | S | O | N);
  const uint64_t tseeds = N & ((P << 1) | p_pun);
  const uint64_t T = tseeds ? extend_up(tseeds, N) : 0;
  const uint64_t W = (S | O | N) & ~T;
  uint64_t U = 0;
  bool next_ws = false;
  if ((T | W) & BIT63) {
    next_ws = char_is_whitespace(t + B + 64);
    if (next_ws) {
      if (T & BIT63) U = BIT63;
      if (W & BIT63) {
        if (W == ALL) return UNCLASSIFIED_BLOCK;
        U |= ALL << (64 - __builtin_clzll(~W));
      }
    }
  }
  const uint64_t G = digit_starts<Groups>(D);
  if constexpr (Groups) {
    if (p_dig && (D & 1)) U |= extend_up(1, D);
  }
  const uint64_t prevP = (P << 1) | p_pun;
  const uint64_t prev2SP = ((S | P) << 2) | ((p_sp | p_pun) << 1) | q_sp_pun;
  const uint64_t prevSOL = ((S | O | L) << 1) | p_sp | p_ows | p_let;
  const uint64_t Ls = L & ~((prevP & ~prev2SP) | prevSOL);
  const uint64_t Ps = P & ~(((S | P) << 1) | p_sp | p_pun);
  const uint64_t B63 = (!next_ws && (W & BIT63)) ? BIT63 : 0;
  uint64_t Ws = W & (~((W << 1) | p_ws) | (~W >> 1) | B63);
  const uint64_t H = N & ~T & ~U;
  if (H) Ws = line_break_runs(H, W, N, W, Ws);
  uint64_t starts = Ls | Ps | G | Ws;
  contractions(t + B, m.apostrophe, starts, U);
  return {starts & ~U, U};
}

// ---------------------------------------------------------------------------------------
// The completion: the same algebra over characters.
//
// Which readings of the bytes matter: the rules hand a scan back to the masks only at a
// pretoken end that is not a continuation byte, and from such a point every reading of
// well-formed bytes places characters alike; given that the masks call that point a
// start too, every decision after it depends on the bytes after it alone. So a block is
// classified only when its characters, from the one before the character that precedes
// it up to the block's end, are well formed (a lead byte with exactly its continuation
// bytes); otherwise the whole block is left to the rules.

using fast::lead_length;

// Length of the well-formed character whose lead byte is at p (0xC0 and up, followed by
// its continuation bytes; read like the rules read it), or 0.
QUORVEL_ALWAYS_INLINE uint32_t well_formed_length(const uint8_t* p) {
  const uint8_t b = p[0];
  if (b < 0xC0) return 0;
  uint32_t w;
  std::memcpy(&w, p, 4);
  const uint32_t n = lead_length(b);
  static constexpr uint32_t MASK[5] = {0, 0, 0xC000, 0xC0C000, 0xC0C0C000};
  static constexpr uint32_t WANT[5] = {0, 0, 0x8000, 0x808000, 0x80808000};
  return (w & MASK[n]) == WANT[n] ? n : 0;
}

// The character that ends at `end` (or contains end - 1), found by walking back over at
// most three continuation bytes: its start and length, or length 0 when the bytes there
// are not one well-formed character. Requires end > 0.
struct PrevChar {
  uint64_t start;
  uint32_t len;
};
QUORVEL_ALWAYS_INLINE PrevChar char_before(const uint8_t* t, uint64_t end) {
  uint64_t p = end - 1;
  if (t[p] < 0x80) return {p, 1};
  for (int k = 0; k < 3 && p > 0 && is_continuation_byte(t[p]); ++k) --p;
  const uint32_t n = well_formed_length(t + p);
  if (n == 0 || p + n < end) return {p, 0};
  return {p, n};
}

// Lead bytes of one block by the length they announce: bit i for byte block_start + i.
struct LeadMasks {
  uint64_t ge_c0;  // 0xC0 and up: every lead byte
  uint64_t ge_e0;  // 0xE0 and up: three or four bytes
  uint64_t ge_f0;  // 0xF0 and up: four bytes
};

LeadMasks lead_masks_scalar(const uint8_t* blk) {
  LeadMasks lm{0, 0, 0};
  for (int i = 0; i < 64; ++i) {
    lm.ge_c0 |= static_cast<uint64_t>(blk[i] >= 0xC0) << i;
    lm.ge_e0 |= static_cast<uint64_t>(blk[i] >= 0xE0) << i;
    lm.ge_f0 |= static_cast<uint64_t>(blk[i] >= 0xF0) << i;
  }
  return lm;
}

using fast::spread;

template <bool Groups, class C>
QUORVEL_ALWAYS_INLINE BlockBoundaries unicode_block(const uint8_t* t, uint64_t B, const ByteClassMasks& m,
                                                    const LeadMasks& lm) {
  const uint64_t L = m.ascii_letter, D = m.digit, S = m.space, O = m.other_space, N = m.cr_lf, X = m.non_ascii;
  const uint8_t* table = C::table();
  auto class_of = [&](const uint8_t* p) { return C::in(table, decode_code_point4(p).cp); };

  // ---- The previous character and the one before it.
  uint64_t p_ws = 0, p_sp = 0, p_ows = 0, p_let = 0, p_dig = 0, p_pun = 0, q2bit = 0;
  uint64_t PB = 0;  // bytes of the previous character inside the block
  uint32_t prev_cls = CO;
  if (B > 0) {
    const PrevChar prev = char_before(t, B);
    if (prev.len == 0) return UNCLASSIFIED_BLOCK;
    const uint64_t prev_end = prev.start + prev.len;
    if (prev_end > B) PB = fast::bits_below(prev_end - B);
    const uint8_t c1 = t[prev.start];
    prev_cls = prev.len == 1 ? ASCII_CLASSES.c[c1] : class_of(t + prev.start);
    p_let = prev_cls == CL;
    p_dig = prev_cls == CN;
    p_ws = prev_cls == CW;
    p_pun = prev_cls == CO;
    p_sp = c1 == 0x20;
    p_ows = prev_cls == CW && c1 != 0x20 && !is_line_break(c1);
    // A space or an Other before it makes an Other previous character continue a run
    // instead of leading what follows.
    if (prev.start > 0) {
      const PrevChar pp = char_before(t, prev.start);
      if (pp.len == 0 || pp.start + pp.len != prev.start) return UNCLASSIFIED_BLOCK;
      const bool q2 =
          pp.len == 1 ? (t[pp.start] == 0x20 || ASCII_CLASSES.c[t[pp.start]] == CO) : class_of(t + pp.start) == CO;
      if (q2) q2bit = uint64_t{1} << (prev_end > B ? prev_end - B : 0);
    }
  }

  // ---- The block's characters: every continuation byte where a lead byte announces one.
  const uint64_t L4 = lm.ge_f0, L3 = lm.ge_e0 & ~L4, L2 = lm.ge_c0 & ~lm.ge_e0;
  const uint64_t LEADS = lm.ge_c0;
  const uint64_t conts = X & ~LEADS;
  const uint64_t expected = (LEADS << 1) | ((L3 | L4) << 2) | (L4 << 3) | PB;
  if (conts != expected) return UNCLASSIFIED_BLOCK;
  // Characters that cross the block's end: their bytes after it must continue them.
  const uint64_t crossing = (LEADS & BIT63) | (L3 & (uint64_t{1} << 62)) | (L4 & (uint64_t{3} << 61));
  if (crossing) {
    const uint64_t z = __builtin_ctzll(crossing);
    const uint32_t n = 2 + ((L3 | L4) >> z & 1) + (L4 >> z & 1);
    for (uint64_t k = 64; k < z + n; ++k)
      if (!is_continuation_byte(t[B + k])) return UNCLASSIFIED_BLOCK;
  }
  // Classes, two bit planes over the lead bytes; the lookups do not depend on each other.
  uint64_t plane0 = 0, plane1 = 0;
  for (uint64_t todo = LEADS; todo; todo &= todo - 1) {
    const uint64_t z = __builtin_ctzll(todo);
    const uint64_t cls = class_of(t + B + z);
    plane0 |= (cls & 1) << z;
    plane1 |= (cls >> 1) << z;
  }
  const uint64_t letter = LEADS & ~plane0 & ~plane1, number = plane0 & ~plane1, white = plane1 & ~plane0,
                 other = plane0 & plane1;
  const uint64_t LX = spread(letter, L2, L3, L4), PX = spread(other, L2, L3, L4), WX = spread(white, L2, L3, L4);
  const uint64_t ws_odd = white & (L4 | crossing);  // undecided, but still whitespace characters
  uint64_t V = spread(number | ws_odd, L2, L3, L4);
  const uint64_t WS2 = white & L2 & ~ws_odd, WS3 = white & L3 & ~ws_odd, WSL = white;
  const uint64_t CONT = conts & ~PB;

  // ---- Masks over characters.
  if (prev_cls == CN || prev_cls == CW) V |= PB;
  const uint64_t P = PX | (prev_cls == CO ? PB : 0) | ~(D | O | X | L | S | N);
  const uint64_t LL = L | LX | (prev_cls == CL ? PB : 0);
  const uint64_t OW = O | WX | (prev_cls == CW ? PB : 0);
  const uint64_t CONTall = CONT | PB;
  uint64_t U = V | (V << 1) | (V >> 1);
  const uint64_t tseeds = N & ((P << 1) | p_pun);
  const uint64_t T = tseeds ? extend_up(tseeds, N) : 0;
  const uint64_t W = (S | N | OW) & ~T;
  const uint64_t ASCIIWS = (O | S | N) & W;
  bool next_ws = false;
  if (((T | W) & BIT63) || (WS2 >> 62) || (WS3 >> 61)) {
    // A character crossing the block's end that matters here is whitespace or a Number,
    // both undecided; the one after it is then taken as whitespace.
    if (crossing || (t[B + 64] >= 0x80 && (U & BIT63))) next_ws = true;
    else next_ws = char_is_whitespace(t + B + 64);
    if (next_ws) {
      if (T & BIT63) U |= BIT63;
      if (W & BIT63) {
        if (W == ALL) return UNCLASSIFIED_BLOCK;
        U |= ALL << (64 - __builtin_clzll(~W));
      }
    }
  }
  const uint64_t G = digit_starts<Groups>(D);
  if constexpr (Groups) {
    // Runs that continue a Number before the block or after an undecided byte: their
    // group phase is the rules' to count.
    const uint64_t sd = ((U << 1) | p_dig) & D;
    if (sd) U |= extend_up(sd, D);
  }
  const uint64_t K0 = ((S | P) << 1) | p_sp | p_pun;
  const uint64_t K1 = ((K0 & ~(CONTall | LEADS)) << 1) | ((K0 & L2) << 2) | ((K0 & L3) << 3) | ((K0 & L4) << 4);
  const uint64_t K =
      (K1 | q2bit | ~((P << 1) | p_pun)) & ~(CONTall | p_ows | ((S << 1) | p_sp) | ((LL | OW) << 1) | p_let);
  const uint64_t Ls = LL & K;
  const uint64_t Ps = P & ~(CONTall | ((S << 1) | p_sp) | ((P << 1) | p_pun));
  // Starts of whitespace characters (a four-byte or block-crossing one is undecided, but
  // still the last character of its run).
  const uint64_t WC = ~T & (WSL | ASCIIWS);
  const uint64_t E = next_ws ? 0 : (WS3 & (uint64_t{1} << 61)) | (WS2 & (uint64_t{1} << 62)) | (ASCIIWS & BIT63);
  uint64_t Ws = WC & (~((W << 1) | p_ws) | ((~W >> 3) & WS3) | ((~W >> 2) & WS2) | ((~W >> 1) & ASCIIWS) | E);
  const uint64_t H = N & ~T & ~U;
  if (H) Ws = line_break_runs(H, W, N, WC, Ws);
  uint64_t starts = Ws | Ls | Ps | G;
  contractions(t + B, m.apostrophe, starts, U);
  return {starts & ~U, U};
}

// Whether the two bytes before the block are ASCII (with the block itself ASCII, every
// byte from there on is a character of its own).
QUORVEL_ALWAYS_INLINE bool ascii_before(const uint8_t* t, uint64_t B) {
  if (B >= 2) return ((t[B - 1] | t[B - 2]) & 0x80) == 0;
  return B == 0 || t[0] < 0x80;
}

// ---------------------------------------------------------------------------------------
// The two instruction-set forms.

QUORVEL_TARGET_AVX2 static inline uint64_t ge_avx2(const uint8_t* p, uint8_t b) {
  uint64_t m = 0;
  for (int h = 0; h < 2; ++h) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * h));
    const __m256i ge = _mm256_cmpeq_epi8(_mm256_max_epu8(v, _mm256_set1_epi8(static_cast<char>(b))), v);
    m |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(ge))) << (32 * h);
  }
  return m;
}

template <bool Groups, class C = fast::BasicClassOf>
QUORVEL_TARGET_AVX2 BlockBoundaries block_avx2(const uint8_t* t, uint64_t len, uint64_t B) {
  if (B + 70 > len) return UNCLASSIFIED_BLOCK;
  const ByteClassMasks m = classify_block_bytes(t, B);
  if (m.non_ascii == 0 && ascii_before(t, B)) return ascii_block<Groups>(t, B, m);
  const LeadMasks lm{ge_avx2(t + B, 0xC0), ge_avx2(t + B, 0xE0), ge_avx2(t + B, 0xF0)};
  return unicode_block<Groups, C>(t, B, m, lm);
}

template <bool Groups, class C = fast::BasicClassOf>
QUORVEL_TARGET_AVX512 BlockBoundaries block_avx512(const uint8_t* t, uint64_t len, uint64_t B) {
  if (B + 70 > len) return UNCLASSIFIED_BLOCK;
  const __m512i v = _mm512_loadu_si512(t + B);
#define QUORVEL_SET1(b) _mm512_set1_epi8(static_cast<char>(b))
  ByteClassMasks m;
  m.ascii_letter = _mm512_cmple_epu8_mask(_mm512_sub_epi8(_mm512_or_si512(v, QUORVEL_SET1(0x20)), QUORVEL_SET1(0x61)),
                                          QUORVEL_SET1(25));
  m.digit = _mm512_cmple_epu8_mask(_mm512_sub_epi8(v, QUORVEL_SET1(0x30)), QUORVEL_SET1(9));
  m.space = _mm512_cmpeq_epi8_mask(v, QUORVEL_SET1(0x20));
  m.cr_lf = _mm512_cmpeq_epi8_mask(v, QUORVEL_SET1(0x0A)) | _mm512_cmpeq_epi8_mask(v, QUORVEL_SET1(0x0D));
  m.other_space = _mm512_cmple_epu8_mask(_mm512_sub_epi8(v, QUORVEL_SET1(0x09)), QUORVEL_SET1(4)) & ~m.cr_lf;
  m.non_ascii = _mm512_movepi8_mask(v);
  m.apostrophe = _mm512_cmpeq_epi8_mask(v, QUORVEL_SET1(0x27));
  if (m.non_ascii == 0 && ascii_before(t, B)) return ascii_block<Groups>(t, B, m);
  const LeadMasks lm{_mm512_cmpge_epu8_mask(v, QUORVEL_SET1(0xC0)), _mm512_cmpge_epu8_mask(v, QUORVEL_SET1(0xE0)),
                     _mm512_cmpge_epu8_mask(v, QUORVEL_SET1(0xF0))};
#undef QUORVEL_SET1
  return unicode_block<Groups, C>(t, B, m, lm);
}

template <Cl100kVariant V, BlockForm F>
struct Kind {
  static constexpr bool groups = Rules<V>::groups;
  using classes = typename Rules<V>::classes;
  static QUORVEL_ALWAYS_INLINE BlockBoundaries classify(const uint8_t* t, uint64_t len, uint64_t B) {
    if constexpr (F == BlockForm::Avx512) return block_avx512<groups, classes>(t, len, B);
    else return block_avx2<groups, classes>(t, len, B);
  }
  static QUORVEL_ALWAYS_INLINE uint64_t pretoken_end(const uint8_t* t, uint64_t len, uint64_t s) {
    return Rules<V>::end(t, len, s);
  }
};

// ---------------------------------------------------------------------------------------
// Per-path entry points.

using fast::HashCrc;
using fast::HashMul;

template <Cl100kVariant V>
QUORVEL_TARGET_AVX512 uint64_t fill_avx512_crc(const uint8_t* t, uint64_t len, PretokenScanState& s,
                                               PretokenRecord* out, PrefetchTarget prefetch) {
  return fast::fill_chunk_by_blocks<Kind<V, BlockForm::Avx512>, HashCrc>(s, t, len, out, prefetch,
                                                                         fast::block_path_ends_scratch());
}
template <Cl100kVariant V>
QUORVEL_TARGET_AVX512 uint64_t fill_avx512_mul(const uint8_t* t, uint64_t len, PretokenScanState& s,
                                               PretokenRecord* out, PrefetchTarget prefetch) {
  return fast::fill_chunk_by_blocks<Kind<V, BlockForm::Avx512>, HashMul>(s, t, len, out, prefetch,
                                                                         fast::block_path_ends_scratch());
}
template <Cl100kVariant V>
QUORVEL_TARGET_AVX2 uint64_t fill_avx2_crc(const uint8_t* t, uint64_t len, PretokenScanState& s, PretokenRecord* out,
                                           PrefetchTarget prefetch) {
  return fast::fill_chunk_by_blocks<Kind<V, BlockForm::Avx2>, HashCrc>(s, t, len, out, prefetch,
                                                                       fast::block_path_ends_scratch());
}
template <Cl100kVariant V>
QUORVEL_TARGET_AVX2 uint64_t fill_avx2_mul(const uint8_t* t, uint64_t len, PretokenScanState& s, PretokenRecord* out,
                                           PrefetchTarget prefetch) {
  return fast::fill_chunk_by_blocks<Kind<V, BlockForm::Avx2>, HashMul>(s, t, len, out, prefetch,
                                                                       fast::block_path_ends_scratch());
}
template <Cl100kVariant V>
__attribute__((target("sse4.2"))) uint64_t fill_sse42(const uint8_t* t, uint64_t len, PretokenScanState& s,
                                                      PretokenRecord* out, PrefetchTarget prefetch) {
  return fast::fill_chunk_from_pretokens<Kind<V, BlockForm::Avx2>, HashCrc>(t, len, s, out, prefetch);
}
template <Cl100kVariant V>
uint64_t fill_scalar(const uint8_t* t, uint64_t len, PretokenScanState& s, PretokenRecord* out,
                     PrefetchTarget prefetch) {
  return fast::fill_chunk_from_pretokens<Kind<V, BlockForm::Avx2>, HashMul>(t, len, s, out, prefetch);
}

template <Cl100kVariant V, BlockForm F>
PretokenRange step(PretokenCursor& c) {
  uint64_t start = 0;
  if (!fast::step_next<Kind<V, F>>(c.text, c.len, c.state, start)) return {false, c.len, c.len};
  return {true, start, c.state.pos};
}
template <Cl100kVariant V>
QUORVEL_TARGET_AVX512 PretokenRange next_avx512(PretokenCursor& c) {
  return step<V, BlockForm::Avx512>(c);
}
template <Cl100kVariant V>
QUORVEL_TARGET_AVX2 PretokenRange next_avx2(PretokenCursor& c) {
  return step<V, BlockForm::Avx2>(c);
}
template <Cl100kVariant V>
PretokenRange next_scalar(PretokenCursor& c) {
  // Without an AVX tier the cursor never enables block stepping (make_cursor).
  c.state.block_path_from = NO_POSITION;
  return step<V, BlockForm::Avx2>(c);
}

template <Cl100kVariant V>
PretokenRange next_pretoken(PretokenCursor& c) {
  if (cpu::has_avx512_tier()) return next_avx512<V>(c);
  if (cpu::has_avx2_tier()) return next_avx2<V>(c);
  return next_scalar<V>(c);
}

template <Cl100kVariant V>
ChunkFill path_filler(FillPath p) {
  switch (p) {
    case FillPath::Scalar: return fill_scalar<V>;
    case FillPath::Sse42: return fill_sse42<V>;
    case FillPath::Avx2Mul: return fill_avx2_mul<V>;
    case FillPath::Avx2Crc: return fill_avx2_crc<V>;
    case FillPath::Avx512Mul: return fill_avx512_mul<V>;
    case FillPath::Avx512Crc: return fill_avx512_crc<V>;
  }
  return fill_scalar<V>;
}

template <class F>
QUORVEL_ALWAYS_INLINE auto by_variant(Cl100kVariant v, F&& f) {
  switch (v) {
    case Cl100kVariant::SingleDigit: return f(std::integral_constant<Cl100kVariant, Cl100kVariant::SingleDigit>{});
    case Cl100kVariant::NewlineRun: return f(std::integral_constant<Cl100kVariant, Cl100kVariant::NewlineRun>{});
    case Cl100kVariant::LetterMark: return f(std::integral_constant<Cl100kVariant, Cl100kVariant::LetterMark>{});
    default: return f(std::integral_constant<Cl100kVariant, Cl100kVariant::Cl100k>{});
  }
}

}  // namespace

const char* cl100k_variant_name(Cl100kVariant v) {
  switch (v) {
    case Cl100kVariant::Cl100k: return "Cl100k";
    case Cl100kVariant::SingleDigit: return "Cl100kSingleDigit";
    case Cl100kVariant::NewlineRun: return "Cl100kNewlineRun";
    case Cl100kVariant::LetterMark: return "Cl100kLetterMark";
  }
  return "?";
}

PretokenRange cl100k_next_pretoken(PretokenCursor& cursor) { return next_pretoken<Cl100kVariant::Cl100k>(cursor); }
PretokenRange cl100k_single_digit_next_pretoken(PretokenCursor& cursor) {
  return next_pretoken<Cl100kVariant::SingleDigit>(cursor);
}
PretokenRange cl100k_newline_run_next_pretoken(PretokenCursor& cursor) {
  return next_pretoken<Cl100kVariant::NewlineRun>(cursor);
}

PretokenRange cl100k_letter_mark_next_pretoken(PretokenCursor& cursor) {
  return next_pretoken<Cl100kVariant::LetterMark>(cursor);
}

uint64_t cl100k_pretoken_end(Cl100kVariant v, const uint8_t* text, uint64_t len, uint64_t start) {
  return by_variant(v, [&](auto c) { return Rules<decltype(c)::value>::end(text, len, start); });
}

BlockBoundaries cl100k_block_boundaries(BlockForm f, const uint8_t* text, uint64_t len, uint64_t block_start,
                                        uint8_t digit_groups) {
  if (f == BlockForm::Avx512)
    return digit_groups ? block_avx512<true>(text, len, block_start) : block_avx512<false>(text, len, block_start);
  return digit_groups ? block_avx2<true>(text, len, block_start) : block_avx2<false>(text, len, block_start);
}

BlockBoundaries cl100k_letter_mark_block_boundaries(BlockForm f, const uint8_t* text, uint64_t len,
                                                    uint64_t block_start) {
  using C = fast::LetterMarkClassOf;
  return f == BlockForm::Avx512 ? block_avx512<false, C>(text, len, block_start)
                                : block_avx2<false, C>(text, len, block_start);
}

BlockBoundaries cl100k_letter_mark_unicode_block_boundaries(const uint8_t* text, uint64_t len, uint64_t block_start,
                                                            const ByteClassMasks& masks) {
  if (block_start + 70 > len) return UNCLASSIFIED_BLOCK;
  return unicode_block<false, fast::LetterMarkClassOf>(text, block_start, masks, lead_masks_scalar(text + block_start));
}

ChunkFill cl100k_family_chunk_filler(Cl100kVariant v, FillPath p) {
  return by_variant(v, [&](auto k) { return path_filler<decltype(k)::value>(p); });
}

uint64_t cl100k_family_fill_chunk_path(Cl100kVariant v, FillPath p, const uint8_t* text, uint64_t len,
                                       PretokenScanState& state, PretokenRecord* out, PrefetchTarget prefetch) {
  return cl100k_family_chunk_filler(v, p)(text, len, state, out, prefetch);
}

PretokenRange cl100k_family_next_pretoken_form(Cl100kVariant v, BlockForm f, PretokenCursor& cursor) {
  return by_variant(v, [&](auto c) {
    return f == BlockForm::Avx512 ? next_avx512<decltype(c)::value>(cursor) : next_avx2<decltype(c)::value>(cursor);
  });
}

PretokenRange cl100k_family_next_pretoken_scalar(Cl100kVariant v, PretokenCursor& cursor) {
  return by_variant(v, [&](auto c) { return next_scalar<decltype(c)::value>(cursor); });
}

}  // namespace quorvel
