#include "pretokenize/fast/r50k.hpp"

#include <immintrin.h>

#include <cstring>

#include "pretokenize/fast/mask.hpp"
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

// ---------------------------------------------------------------------------------------
// Scalar rules.

constexpr uint8_t L = BASIC_LETTER, N = BASIC_NUMBER, W = BASIC_WHITESPACE, O = BASIC_OTHER;

QUORVEL_ALWAYS_INLINE uint64_t class_run_end(const uint8_t* t, uint64_t len, uint64_t pos, uint32_t cls) {
  return cls == L ? letter_run_end(t, len, pos) : run_end(t, len, pos, cls);
}

// \s+(?!\S)|\s+ for the whitespace run that begins at s.
QUORVEL_ALWAYS_INLINE uint64_t whitespace_end(const uint8_t* t, uint64_t len, uint64_t s) {
  const uint64_t e = run_end(t, len, s, W);
  if (e == len || e - s < 2) return e;
  uint64_t p = e - 1;
  while (p > s && is_continuation_byte(t[p])) --p;
  return p > s ? p : e;
}

// A run continues after the character that chose its class, which is never read twice:
// on random bytes most pretokens are one or two such characters.
QUORVEL_ALWAYS_INLINE uint64_t rules_end(const uint8_t* t, uint64_t len, uint64_t s) {
  const uint8_t c = t[s];
  if (c >= 0x80) {
    const CharInfo ch = char_at(t, len, s);
    return ch.cls == W ? whitespace_end(t, len, s) : class_run_end(t, len, s + ch.len, ch.cls);
  }
  const uint32_t cls = ASCII_CLASSES.c[c];
  if (cls == L) return letter_run_end(t, len, s + 1);
  if (c == ' ') {
    if (s + 1 == len) return len;
    const CharInfo next = char_at(t, len, s + 1);
    if (next.cls == W) return whitespace_end(t, len, s);
    return class_run_end(t, len, s + 1 + next.len, next.cls);
  }
  if (cls == N) return run_end(t, len, s + 1, N);
  if (cls == W) return whitespace_end(t, len, s);
  if (c == '\'') {
    if (s + 1 == len) return len;
    const uint8_t n1 = t[s + 1];
    if (n1 == 'd' || n1 == 'm' || n1 == 's' || n1 == 't') return s + 2;
    if (s + 2 < len) {
      const uint8_t n2 = t[s + 2];
      if ((n1 == 'l' && n2 == 'l') || ((n1 == 'r' || n1 == 'v') && n2 == 'e')) return s + 3;
    }
  }
  return run_end(t, len, s + 1, O);
}

// ---------------------------------------------------------------------------------------
// Block classifier: the parts shared by both instruction-set forms.

using fast::lead_length;

// A well-formed character at p (lead >= 0xC2 followed by continuation bytes); reads at
// most p + 3, which the classifier guard keeps inside the text.
struct CheckedChar {
  bool ok;
  uint32_t len;
  uint32_t cls;
};
QUORVEL_ALWAYS_INLINE CheckedChar checked_char_at(const uint8_t* p) {
  const uint8_t b = p[0];
  if (b < 0xC2) return {false, 1, O};
  const uint32_t n = lead_length(b);
  for (uint32_t k = 1; k < n; ++k)
    if (!is_continuation_byte(p[k])) return {false, n, O};
  return {true, n, basic_class(decode_code_point4(p).cp)};
}

// The character that ends just before the block (or reaches into it).
struct CarryIn {
  uint64_t l0 = 0, d0 = 0, s0 = 0, w0 = 0, o0 = 0;
  uint64_t m = 0;  // its bytes inside the block
  uint32_t cls = O;
  bool malformed = false;
};

QUORVEL_ALWAYS_INLINE CarryIn carry_in(const uint8_t* t, uint64_t B) {
  CarryIn c;
  if (B == 0) return c;
  const uint8_t b = t[B - 1];
  uint32_t cls;
  if (b < 0x80) {
    cls = ASCII_CLASSES.c[b];
    c.s0 = b == 0x20;
  } else {
    // Walk back over at most three continuation bytes: a longer walk could never end
    // at a well-formed character, and an unbounded one is quadratic on crafted input.
    uint64_t i = B - 1;
    for (int k = 0; k < 3 && i > 0 && is_continuation_byte(t[i]); ++k) --i;
    const CheckedChar ch = checked_char_at(t + i);
    if (!ch.ok || i + ch.len < B) {
      c.malformed = true;
      return c;
    }
    cls = ch.cls;
    if (i + ch.len > B) c.m = (uint64_t{1} << (i + ch.len - B)) - 1;
  }
  c.cls = cls;
  c.l0 = cls == L;
  c.d0 = cls == N;
  c.w0 = cls == W;
  c.o0 = cls == O;
  return c;
}

// Whether the character at the first byte after the block is whitespace; ok = false when
// it is malformed (then the scalar rules may read it either way).
struct NextIsSpace {
  bool ok;
  bool space;
};
QUORVEL_ALWAYS_INLINE NextIsSpace next_is_space(const uint8_t* t, uint64_t pos) {
  const uint8_t n = t[pos];
  if (n < 0x80) return {true, ASCII_CLASSES.c[n] == W};
  const CheckedChar ch = checked_char_at(t + pos);
  return {ch.ok, ch.cls == W};
}

QUORVEL_ALWAYS_INLINE void contraction_pass(const uint8_t* blk, uint64_t aps, uint64_t& starts, uint64_t& undecided) {
  uint64_t A = aps & starts & ~undecided;
  while (A) {
    const uint64_t a = __builtin_ctzll(A);
    A &= A - 1;
    if (a > 60) {
      undecided |= ~uint64_t{0} << a;
      return;
    }
    const uint8_t c1 = blk[a + 1], c2 = blk[a + 2];
    if (c1 == 'd' || c1 == 'm' || c1 == 's' || c1 == 't') {
      starts = (starts & ~(uint64_t{1} << (a + 1))) | (uint64_t{1} << (a + 2));
    } else if ((c1 == 'l' && c2 == 'l') || ((c1 == 'r' || c1 == 'v') && c2 == 'e')) {
      starts = (starts & ~(uint64_t{1} << (a + 1))) | (uint64_t{1} << (a + 3));
    }
  }
}

constexpr uint64_t BIT63 = uint64_t{1} << 63;

QUORVEL_ALWAYS_INLINE BlockBoundaries ascii_block(const uint8_t* t, uint64_t B, uint64_t Lm, uint64_t Dm, uint64_t Sm,
                                                  uint64_t Wm, uint64_t APm) {
  const CarryIn c = carry_in(t, B);
  const uint64_t Om = ~(Lm | Dm | Wm);
  const uint64_t cont =
      (Lm & ((Lm << 1) | c.l0)) | (Dm & ((Dm << 1) | c.d0)) | (Om & ((Om << 1) | c.o0)) | ((Sm << 1) | c.s0);
  const uint64_t plain = ~Wm & ~cont;
  uint64_t lastws = Wm & (~Wm >> 1);
  uint64_t undecided = c.malformed ? 0xF : 0;
  if (Wm & BIT63) {
    const NextIsSpace nx = next_is_space(t, B + 64);
    if (!nx.ok) undecided |= BIT63;
    else if (!nx.space) lastws |= BIT63;
  }
  uint64_t starts = plain | (Wm & ~(((Wm << 1) | c.w0) & ~lastws));
  contraction_pass(t + B, APm, starts, undecided);
  return {starts & ~undecided, undecided};
}

QUORVEL_ALWAYS_INLINE BlockBoundaries unicode_block(const uint8_t* t, uint64_t B, uint64_t Lm, uint64_t Dm, uint64_t Sm,
                                                    uint64_t Wm, uint64_t NAm, uint64_t APm) {
  const CarryIn c = carry_in(t, B);
  const uint8_t* blk = t + B;
  uint64_t bad = c.malformed ? 0x7 : 0;
  uint64_t LU = 0, DU = 0, OU = 0, WU = 0, contb = 0, ws2 = 0, ws3 = 0;
  uint64_t todo = NAm & ~c.m;
  while (todo) {
    const uint64_t z = __builtin_ctzll(todo);
    const uint64_t zbit = uint64_t{1} << z;
    const CheckedChar ch = checked_char_at(blk + z);
    const uint64_t end = z + ch.len;
    const uint64_t C = (end >= 64 ? ~uint64_t{0} : (uint64_t{1} << end) - 1) & ~(zbit - 1);
    if (!ch.ok) {
      // Malformed: the scalar rules swallow the bytes its first byte announces.
      bad |= C;
      todo &= ~zbit;
      continue;
    }
    switch (ch.cls) {
      case L: LU |= C; break;
      case N: DU |= C; break;
      case O: OU |= C; break;
      default:
        WU |= C;
        if (blk[z] >= 0xF0 || end > 64) bad |= C;
        else if (ch.len == 2) ws2 |= zbit;
        else ws3 |= zbit;
        break;
    }
    contb |= C & ~zbit;
    todo &= ~C;
  }
  uint64_t LL = Lm | LU, DD = Dm | DU, OO = (~(Lm | Dm | Wm | NAm)) | OU, WW = Wm | WU;
  if (c.m) {
    switch (c.cls) {
      case L: LL |= c.m; break;
      case N: DD |= c.m; break;
      case O: OO |= c.m; break;
      default:
        WW |= c.m;
        bad |= c.m;
        break;
    }
  }
  const uint64_t cont = ((Sm << 1) | c.s0) | contb | c.m | (LL & ((LL << 1) | c.l0)) | (DD & ((DD << 1) | c.d0)) |
                        (OO & ((OO << 1) | c.o0));
  const uint64_t plain = ~cont & ~WW;
  uint64_t lastws = ((~WW >> 1) & Wm) | ((~WW >> 2) & ws2) | ((~WW >> 3) & ws3);
  const uint64_t leads = Wm | ws2 | ws3;
  const uint64_t edge = (ws2 & (uint64_t{1} << 62)) | (ws3 & (uint64_t{1} << 61));
  const uint64_t E = edge | (Wm & BIT63);
  uint64_t extra = 0;
  if (E) {
    const NextIsSpace nx = next_is_space(t, B + 64);
    if (!nx.ok) extra = E;
    else if (nx.space) lastws &= ~E;
    else lastws |= E;
  }
  uint64_t starts = plain | (leads & ~(((WW << 1) | c.w0) & ~lastws));
  // A malformed byte leaves itself and its neighbours open, and the three bytes before
  // it, where a whitespace run's last character would begin.
  uint64_t undecided = bad | (bad << 1) | (bad >> 1) | (bad >> 2) | (bad >> 3) | extra;
  contraction_pass(blk, APm, starts, undecided);
  return {starts & ~undecided, undecided};
}

// Continuation bytes after an ASCII byte: never in UTF-8 text. A block with this many is
// malformed nearly everywhere, where unicode_block would leave most positions undecided:
// it is read leniently instead (lenient_block). Block-path fill of 1 MB, ms, three runs
// each (one thread, machine loaded), at 1 / 2 / 4 / 8 orphans / never: random bytes
// 8.2-8.6 / 8.5-8.7 / 8.5-9.3 / 15.3-17.0 / 22.6-26.2; English text with a random byte
// of 0x80 or more every 100 bytes 2.7-2.9 / 2.7-3.2 / 2.7-3.2 / 2.9-3.1 / 2.6-3.2.
constexpr int ORPHANS_FOR_LENIENT = 4;

QUORVEL_ALWAYS_INLINE bool mostly_malformed(uint64_t non_ascii, uint64_t bit6) {
  const uint64_t orphans = non_ascii & ~bit6 & ~(non_ascii << 1);
  return __builtin_popcountll(orphans & ~uint64_t{1}) >= ORPHANS_FOR_LENIENT;
}

// ---------------------------------------------------------------------------------------
// Malformed blocks, read as the scalar rules read them: every byte of 0x80 or more begins
// a character of the length it announces, whatever follows. Characters then chain from
// wherever the one before ended, so the masks are built from that chain.

// Bytes of the block: the non-ASCII ones, those announcing three or four bytes, and the
// ASCII classes.
struct LenientMasks {
  uint64_t non_ascii, three_up, four, letter, digit, space, white, apostrophe;
};

// The lenient character at p with `extra` bytes after its lead (1..3), as
// decode_code_point4 reads it, without a branch on the length: on random bytes the
// length is a coin toss.
QUORVEL_ALWAYS_INLINE uint32_t lenient_code_point(const uint8_t* p, uint64_t extra) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  // The low six bits of the next three bytes, as if all three followed the lead.
  const uint32_t tail = (((w >> 8) & 0x3F) << 12) | (((w >> 16) & 0x3F) << 6) | ((w >> 24) & 0x3F);
  const uint32_t lead = (w & 0xFF) & (0x7Fu >> (extra + 1));
  const uint32_t cp = (lead << (6 * extra)) | (tail >> (18 - 6 * extra));
  return cp < 0x10FFFF ? cp : 0x10FFFFu;
}

// Class of the character that begins at p (reads at most p + 3).
QUORVEL_ALWAYS_INLINE uint32_t lenient_class_at(const uint8_t* p) {
  const uint8_t b = p[0];
  if (b < 0x80) return ASCII_CLASSES.c[b];
  return basic_class(lenient_code_point(p, lead_length(b) - 1));
}

QUORVEL_ALWAYS_INLINE BlockBoundaries lenient_block(const uint8_t* t, uint64_t B, const LenientMasks& m) {
  const uint8_t* blk = t + B;
  // The chain from the block start: its non-ASCII leads and the bytes they cover; the
  // ASCII bytes between are characters of their own. Were every lead a two-byte one, a
  // run of non-ASCII bytes that begins at a character would hold leads at every other
  // byte from its first: one carrying add finds the runs that begin at even positions.
  // Each three- or four-byte lead of the chain shifts that parity: the chain is resolved
  // up to it, and again from the character after it.
  constexpr uint64_t EVEN = 0x5555555555555555ull;
  uint64_t leads = 0, covered = 0;
  for (uint64_t p = 0; p < 64;) {
    const uint64_t na = m.non_ascii & (~uint64_t{0} << p);
    const uint64_t run_starts = na & ~(na << 1);
    const uint64_t even_runs = na & ~(na + (run_starts & EVEN));
    const uint64_t two_byte = (even_runs & EVEN) | (na & ~even_runs & ~EVEN);
    const uint64_t longer = two_byte & m.three_up;
    if (longer == 0) {
      leads |= two_byte;
      covered |= two_byte << 1;
      break;
    }
    const uint64_t q = __builtin_ctzll(longer);
    const uint64_t before = two_byte & ((uint64_t{1} << q) - 1);
    const uint64_t extra = 2 + ((m.four >> q) & 1);
    leads |= before | (uint64_t{1} << q);
    covered |= (before << 1) | (((uint64_t{2} << extra) - 2) << q);
    p = q + 1 + extra;
  }
  const uint64_t chain = (~m.non_ascii & ~covered) | leads;
  // The chain may begin elsewhere: a character from before the block can reach into it,
  // or the rules may cut a whitespace run inside a character. The masks claim starts of
  // this chain only; the rules run until they end a pretoken where the masks agree, and
  // from such a place on both read the same characters. Byte 0 depends on the character
  // before the block, unknown here, so it stays open.
  const uint64_t ascii = chain & ~m.non_ascii;
  // Each lead's class in two bit planes, then spread over the bytes it covers.
  const uint8_t* classes = basic_classes();
  uint64_t plane0 = 0, plane1 = 0;
  auto add_class = [&](uint64_t q, uint32_t cp) {
    const uint64_t cls = basic_class_in(classes, cp);
    plane0 |= (cls & 1) << q;
    plane1 |= (cls >> 1) << q;
  };
  // Two-byte leads, most of them, decode without the general length select.
  for (uint64_t ls = leads & ~m.three_up; ls; ls &= ls - 1) {
    const uint64_t q = __builtin_ctzll(ls);
    add_class(q, ((blk[q] & 0x1Fu) << 6) | (blk[q + 1] & 0x3Fu));
  }
  // Past plane 3 every class is Other: such a code point reads one entry, not a line of
  // the table's upper 200 KB at random.
  for (uint64_t ls = leads & m.three_up; ls; ls &= ls - 1) {
    const uint64_t q = __builtin_ctzll(ls);
    const uint32_t cp = lenient_code_point(blk + q, 2 + ((m.four >> q) & 1));
    add_class(q, cp < BASIC_OTHER_FROM ? cp : BASIC_OTHER_FROM);
  }
  const uint64_t cov1 = covered & (leads << 1), cov2 = covered & (cov1 << 1), cov3 = covered & (cov2 << 1);
  auto spread = [&](uint64_t l) { return l | ((l << 1) & cov1) | ((l << 2) & cov2) | ((l << 3) & cov3); };
  uint64_t by_class[4];
  static_assert(L == 0 && N == 1 && W == 2 && O == 3);
  by_class[L] = spread(leads & ~plane0 & ~plane1);
  by_class[N] = spread(leads & plane0 & ~plane1);
  by_class[W] = spread(leads & ~plane0 & plane1);
  by_class[O] = spread(leads & plane0 & plane1);
  const uint64_t Sm = m.space & ascii, Wa = m.white & ascii;
  const uint64_t LL = (m.letter & ascii) | by_class[L], DD = (m.digit & ascii) | by_class[N];
  const uint64_t OO = (ascii & ~(m.letter | m.digit | m.white)) | by_class[O];
  const uint64_t WW = Wa | by_class[W];
  // A whitespace character past ASCII ends a run where the rules' walk back over
  // continuation bytes lands, which a lenient character need not match.
  const uint64_t bad = by_class[W];
  const uint64_t cont = (Sm << 1) | covered | (LL & (LL << 1)) | (DD & (DD << 1)) | (OO & (OO << 1));
  const uint64_t plain = ~cont & ~WW;
  uint64_t lastws = (~WW >> 1) & Wa;
  // An ASCII whitespace byte at 63 is followed by the character at 64.
  if ((Wa & BIT63) && lenient_class_at(blk + 64) != W) lastws |= BIT63;
  uint64_t starts = plain | (Wa & ~((WW << 1) & ~lastws));
  uint64_t undecided = 1 | bad | (bad << 1) | (bad >> 1) | (bad >> 2) | (bad >> 3);
  // The next block reads the character that ends this one strictly; a malformed one
  // there is left to the rules, which carry the chain across.
  const uint64_t last = 63 - __builtin_clzll(chain);
  if (((m.non_ascii >> last) & 1) && !checked_char_at(blk + last).ok) undecided |= ~uint64_t{0} << last;
  contraction_pass(blk, m.apostrophe & ascii, starts, undecided);
  return {starts & ~undecided, undecided};
}

// ---------------------------------------------------------------------------------------
// The two instruction-set forms.

using fast::bits_avx2;
using fast::eq_avx2;
using fast::in_range_avx2;

QUORVEL_TARGET_AVX2 static ByteClassMasks classify_bytes_avx2(const uint8_t* p) {
  ByteClassMasks m{};
  for (int h = 0; h < 2; ++h) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * h));
    const int sh = 32 * h;
    const __m256i crlf = _mm256_or_si256(eq_avx2(v, 0x0A), eq_avx2(v, 0x0D));
    m.ascii_letter |= bits_avx2(in_range_avx2(_mm256_or_si256(v, _mm256_set1_epi8(0x20)), 0x61, 25)) << sh;
    m.digit |= bits_avx2(in_range_avx2(v, 0x30, 9)) << sh;
    m.space |= bits_avx2(eq_avx2(v, 0x20)) << sh;
    m.cr_lf |= bits_avx2(crlf) << sh;
    m.other_space |= bits_avx2(_mm256_andnot_si256(crlf, in_range_avx2(v, 0x09, 4))) << sh;
    m.non_ascii |= bits_avx2(v) << sh;
    m.apostrophe |= bits_avx2(eq_avx2(v, 0x27)) << sh;
  }
  return m;
}

// The ASCII classes of a block in the AVX-512 form; white holds every whitespace byte.
struct AsciiMasks {
  uint64_t letter, digit, space, white, apostrophe;
};
#define QUORVEL_SET1(b) _mm512_set1_epi8(static_cast<char>(b))
QUORVEL_TARGET_AVX512 static inline AsciiMasks ascii_masks_avx512(__m512i v) {
  AsciiMasks m;
  m.letter = _mm512_cmple_epu8_mask(_mm512_sub_epi8(_mm512_or_si512(v, QUORVEL_SET1(0x20)), QUORVEL_SET1(0x61)),
                                    QUORVEL_SET1(25));
  m.digit = _mm512_cmple_epu8_mask(_mm512_sub_epi8(v, QUORVEL_SET1(0x30)), QUORVEL_SET1(9));
  m.space = _mm512_cmpeq_epi8_mask(v, QUORVEL_SET1(0x20));
  m.white = m.space | _mm512_cmple_epu8_mask(_mm512_sub_epi8(v, QUORVEL_SET1(0x09)), QUORVEL_SET1(4));
  m.apostrophe = _mm512_cmpeq_epi8_mask(v, QUORVEL_SET1(0x27));
  return m;
}

// The lenient reading, out of line in each form and entered by a tail call: the text
// paths of the classifiers keep their code as it was.
QUORVEL_TARGET_AVX2 __attribute__((noinline)) static BlockBoundaries lenient_block_avx2(const uint8_t* t, uint64_t B) {
  const ByteClassMasks m = classify_bytes_avx2(t + B);
  uint64_t three_up = 0, four = 0;
  for (int h = 0; h < 2; ++h) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + B + 32 * h));
    three_up |= bits_avx2(in_range_avx2(v, 0xE0, 31)) << (32 * h);
    four |= bits_avx2(in_range_avx2(v, 0xF0, 15)) << (32 * h);
  }
  const uint64_t white = m.space | m.other_space | m.cr_lf;
  return lenient_block(t, B, {m.non_ascii, three_up, four, m.ascii_letter, m.digit, m.space, white, m.apostrophe});
}
QUORVEL_TARGET_AVX512 __attribute__((noinline)) static BlockBoundaries lenient_block_avx512(const uint8_t* t,
                                                                                          uint64_t B) {
  const __m512i v = _mm512_loadu_si512(t + B);
  const AsciiMasks a = ascii_masks_avx512(v);
  const uint64_t three_up = _mm512_cmpge_epu8_mask(v, QUORVEL_SET1(0xE0));
  const uint64_t four = _mm512_cmpge_epu8_mask(v, QUORVEL_SET1(0xF0));
  return lenient_block(t, B, {_mm512_movepi8_mask(v), three_up, four, a.letter, a.digit, a.space, a.white, a.apostrophe});
}
#undef QUORVEL_SET1

QUORVEL_TARGET_AVX2 static BlockBoundaries r50k_block_avx2(const uint8_t* t, uint64_t len, uint64_t B) {
  if (B + 70 > len) return UNCLASSIFIED_BLOCK;
  // The malformed test first: such a block takes its masks in the lenient reading.
  uint64_t non_ascii = 0, bit6 = 0;
  for (int h = 0; h < 2; ++h) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + B + 32 * h));
    non_ascii |= bits_avx2(v) << (32 * h);
    bit6 |= bits_avx2(_mm256_add_epi8(v, v)) << (32 * h);
  }
  if (non_ascii && mostly_malformed(non_ascii, bit6)) return lenient_block_avx2(t, B);
  const ByteClassMasks m = classify_bytes_avx2(t + B);
  const uint64_t Wm = m.space | m.other_space | m.cr_lf;
  if (m.non_ascii) return unicode_block(t, B, m.ascii_letter, m.digit, m.space, Wm, m.non_ascii, m.apostrophe);
  return ascii_block(t, B, m.ascii_letter, m.digit, m.space, Wm, m.apostrophe);
}

QUORVEL_TARGET_AVX512 static BlockBoundaries r50k_block_avx512(const uint8_t* t, uint64_t len, uint64_t B) {
  if (B + 70 > len) return UNCLASSIFIED_BLOCK;
  const __m512i v = _mm512_loadu_si512(t + B);
  const uint64_t NAm = _mm512_movepi8_mask(v);
  // The malformed test first: such a block takes its masks in the lenient reading.
  if (NAm && mostly_malformed(NAm, _mm512_movepi8_mask(_mm512_add_epi8(v, v)))) return lenient_block_avx512(t, B);
  const AsciiMasks a = ascii_masks_avx512(v);
  if (NAm) return unicode_block(t, B, a.letter, a.digit, a.space, a.white, NAm, a.apostrophe);
  return ascii_block(t, B, a.letter, a.digit, a.space, a.white, a.apostrophe);
}

struct R50kAvx2 {
  static QUORVEL_ALWAYS_INLINE BlockBoundaries classify(const uint8_t* t, uint64_t len, uint64_t B) {
    return r50k_block_avx2(t, len, B);
  }
  static QUORVEL_ALWAYS_INLINE uint64_t pretoken_end(const uint8_t* t, uint64_t len, uint64_t s) {
    return rules_end(t, len, s);
  }
};
struct R50kAvx512 {
  static QUORVEL_ALWAYS_INLINE BlockBoundaries classify(const uint8_t* t, uint64_t len, uint64_t B) {
    return r50k_block_avx512(t, len, B);
  }
  static QUORVEL_ALWAYS_INLINE uint64_t pretoken_end(const uint8_t* t, uint64_t len, uint64_t s) {
    return rules_end(t, len, s);
  }
};

// ---------------------------------------------------------------------------------------
// Per-path entry points.

using fast::HashCrc;
using fast::HashMul;

QUORVEL_TARGET_AVX512 uint64_t fill_avx512_crc(const uint8_t* t, uint64_t len, PretokenScanState& s,
                                               PretokenRecord* out, PrefetchTarget prefetch) {
  return fast::fill_chunk_by_blocks<R50kAvx512, HashCrc>(s, t, len, out, prefetch, fast::block_path_ends_scratch());
}
QUORVEL_TARGET_AVX512 uint64_t fill_avx512_mul(const uint8_t* t, uint64_t len, PretokenScanState& s,
                                               PretokenRecord* out, PrefetchTarget prefetch) {
  return fast::fill_chunk_by_blocks<R50kAvx512, HashMul>(s, t, len, out, prefetch, fast::block_path_ends_scratch());
}
QUORVEL_TARGET_AVX2 uint64_t fill_avx2_crc(const uint8_t* t, uint64_t len, PretokenScanState& s, PretokenRecord* out,
                                           PrefetchTarget prefetch) {
  return fast::fill_chunk_by_blocks<R50kAvx2, HashCrc>(s, t, len, out, prefetch, fast::block_path_ends_scratch());
}
QUORVEL_TARGET_AVX2 uint64_t fill_avx2_mul(const uint8_t* t, uint64_t len, PretokenScanState& s, PretokenRecord* out,
                                           PrefetchTarget prefetch) {
  return fast::fill_chunk_by_blocks<R50kAvx2, HashMul>(s, t, len, out, prefetch, fast::block_path_ends_scratch());
}
__attribute__((target("sse4.2"))) uint64_t fill_sse42(const uint8_t* t, uint64_t len, PretokenScanState& s,
                                                      PretokenRecord* out, PrefetchTarget prefetch) {
  return fast::fill_chunk_from_pretokens<R50kAvx2, HashCrc>(t, len, s, out, prefetch);
}
uint64_t fill_scalar(const uint8_t* t, uint64_t len, PretokenScanState& s, PretokenRecord* out,
                     PrefetchTarget prefetch) {
  return fast::fill_chunk_from_pretokens<R50kAvx2, HashMul>(t, len, s, out, prefetch);
}

QUORVEL_TARGET_AVX512 PretokenRange next_avx512(PretokenCursor& c) {
  uint64_t start = 0;
  if (!fast::step_next<R50kAvx512>(c.text, c.len, c.state, start)) return {false, c.len, c.len};
  return {true, start, c.state.pos};
}
QUORVEL_TARGET_AVX2 PretokenRange next_avx2(PretokenCursor& c) {
  uint64_t start = 0;
  if (!fast::step_next<R50kAvx2>(c.text, c.len, c.state, start)) return {false, c.len, c.len};
  return {true, start, c.state.pos};
}
PretokenRange next_scalar(PretokenCursor& c) {
  uint64_t start = 0;
  if (!fast::step_next<R50kAvx2>(c.text, c.len, c.state, start)) return {false, c.len, c.len};
  return {true, start, c.state.pos};
}

}  // namespace

uint64_t r50k_pretoken_end(const uint8_t* text, uint64_t len, uint64_t start) { return rules_end(text, len, start); }

PretokenRange r50k_next_pretoken(PretokenCursor& cursor) {
  if (cpu::has_avx512_tier()) return next_avx512(cursor);
  if (cpu::has_avx2_tier()) return next_avx2(cursor);
  return next_scalar(cursor);
}

ChunkFill r50k_chunk_filler(FillPath p) {
  switch (p) {
    case FillPath::Scalar: return fill_scalar;
    case FillPath::Sse42: return fill_sse42;
    case FillPath::Avx2Mul: return fill_avx2_mul;
    case FillPath::Avx2Crc: return fill_avx2_crc;
    case FillPath::Avx512Mul: return fill_avx512_mul;
    case FillPath::Avx512Crc: return fill_avx512_crc;
  }
  return fill_scalar;
}

uint64_t r50k_fill_chunk_path(FillPath p, const uint8_t* text, uint64_t len, PretokenScanState& state,
                              PretokenRecord* out, PrefetchTarget prefetch) {
  return r50k_chunk_filler(p)(text, len, state, out, prefetch);
}

BlockBoundaries r50k_block_boundaries(BlockForm f, const uint8_t* text, uint64_t len, uint64_t block_start) {
  return f == BlockForm::Avx512 ? r50k_block_avx512(text, len, block_start) : r50k_block_avx2(text, len, block_start);
}

ByteClassMasks classify_block_bytes(const uint8_t* text, uint64_t block_start) {
  return classify_bytes_avx2(text + block_start);
}

PretokenRange r50k_next_pretoken_form(BlockForm f, PretokenCursor& cursor) {
  return f == BlockForm::Avx512 ? next_avx512(cursor) : next_avx2(cursor);
}

PretokenRange r50k_next_pretoken_scalar(PretokenCursor& cursor) {
  cursor.state.block_path_from = NO_POSITION;
  return next_scalar(cursor);
}

}  // namespace quorvel
