/*
 * Validates UTF-8 and decodes single characters. A vector tier chosen by CPU support runs over
 * whole 64-byte blocks and yields only a character boundary up to which the text is valid; the
 * scalar routine resumes there and alone produces the verdict, so the tiers agree on error
 * position and length. The lossy conversion repeats validation after each error and puts a
 * replacement character in its place. The single-character helpers decode on their own, without
 * the validator, and report ill-formed input as one byte with code point -1.
 */
#include "util/utf8.hpp"

#include <immintrin.h>

#include <cstring>

#include "platform/cpu_features.hpp"
#include "util/internal_error.hpp"

namespace quorvel {

namespace {

inline bool is_cont(uint8_t c) { return (c & 0xC0) == 0x80; }

// The reference: validates text[from, len) knowing text[0, from) is valid and `from` is a
// character boundary. Every tier ends here.
Utf8Check scalar_validate_from(const uint8_t* p, size_t n, size_t i) {
  while (i < n) {
    if (p[i] < 0x80) {
      // Skips ASCII eight bytes at a time; memcpy allows any alignment. When a word holds a high
      // bit, the byte loop below walks up to the exact byte.
      while (n - i >= 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w & 0x8080808080808080ull) break;
        i += 8;
      }
      while (i < n && p[i] < 0x80) ++i;
      continue;
    }
    const uint8_t b = p[i];
    // Length 0 marks a text that ends inside a character whose bytes are right so far. The other
    // refusals carry the number of bytes to skip: E2 82 41 gives 2, as E2 82 was a good start and
    // 41 breaks it.
    const Utf8Check cut{false, i, 0};
    if (b >= 0xC2 && b <= 0xDF) {
      if (i + 1 >= n) return cut;
      if (!is_cont(p[i + 1])) return {false, i, 1};
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (i + 1 >= n) return cut;
      const uint8_t c = p[i + 1];
      // The second byte settles the range. After E0, anything below A0 would encode a value under
      // U+0800 in too many bytes; after ED, anything above 9F would be a surrogate.
      const bool ok = b == 0xE0 ? (c >= 0xA0 && c <= 0xBF) : b == 0xED ? (c >= 0x80 && c <= 0x9F) : is_cont(c);
      if (!ok) return {false, i, 1};
      if (i + 2 >= n) return cut;
      if (!is_cont(p[i + 2])) return {false, i, 2};
      i += 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (i + 1 >= n) return cut;
      const uint8_t c = p[i + 1];
      // After F0, a byte below 90 would be an overlong form of a value under U+10000; after F4, a
      // byte above 8F would pass U+10FFFF.
      const bool ok = b == 0xF0 ? (c >= 0x90 && c <= 0xBF) : b == 0xF4 ? (c >= 0x80 && c <= 0x8F) : is_cont(c);
      if (!ok) return {false, i, 1};
      if (i + 2 >= n) return cut;
      if (!is_cont(p[i + 2])) return {false, i, 2};
      if (i + 3 >= n) return cut;
      if (!is_cont(p[i + 3])) return {false, i, 3};
      i += 4;
    } else {
      return {false, i, 1};  // a continuation byte, C0, C1 or F5..FF
    }
  }
  return {true, n, 0};
}

// The character boundary at or before q, given that text[0, q) is valid but for a
// possibly unfinished last character: back over up to three continuation bytes to a lead.
size_t boundary_before(const uint8_t* p, size_t q) {
  // A finished last character is stepped over as well, which only makes the scalar routine read it
  // again. With E2 82 just before q = 64 the result is 62, so the scalar routine sees the
  // character from its lead.
  size_t b = q;
  for (int k = 0; k < 4 && b > 0; ++k) {
    const uint8_t c = p[b - 1];
    if (c < 0x80) break;
    --b;
    if (c >= 0xC0) break;
  }
  return b;
}

// Lookup tables of the vector check (Keiser and Lemire, "Validating UTF-8 in less than one
// instruction per byte"): each table maps a nibble to the error kinds it allows; an error
// is a kind allowed by all three nibbles of a byte pair.
constexpr uint8_t TOO_SHORT = 1 << 0;   // lead or ASCII followed by a lead or ASCII where a continuation is due
constexpr uint8_t TOO_LONG = 1 << 1;    // ASCII followed by a continuation
constexpr uint8_t OVERLONG_3 = 1 << 2;  // E0 80..9F
constexpr uint8_t TOO_LARGE = 1 << 3;   // F4 90..BF, F5..FF
constexpr uint8_t SURROGATE = 1 << 4;   // ED A0..BF
constexpr uint8_t OVERLONG_2 = 1 << 5;  // C0, C1
// Shares bit 6 with OVERLONG_4 so that all kinds fit in one byte. Both need a second byte 80..8F,
// and the low nibble of the first keeps them apart: 0 for the overlong form, 5 and up for too
// large.
constexpr uint8_t TOO_LARGE_1000 = 1 << 6;
constexpr uint8_t OVERLONG_4 = 1 << 6;  // F0 80..8F
constexpr uint8_t TWO_CONTS = 1 << 7;   // continuation after continuation (checked against lengths)
// Kinds that do not depend on the low nibble of the first byte, so each entry of BYTE_1_LOW must
// carry them or the AND would lose them.
constexpr uint8_t CARRY = TOO_SHORT | TOO_LONG | TWO_CONTS;

alignas(16) constexpr uint8_t BYTE_1_HIGH[16] = {
    TOO_LONG,
    TOO_LONG,
    TOO_LONG,
    TOO_LONG,
    TOO_LONG,
    TOO_LONG,
    TOO_LONG,
    TOO_LONG,
    TWO_CONTS,
    TWO_CONTS,
    TWO_CONTS,
    TWO_CONTS,
    TOO_SHORT | OVERLONG_2,
    TOO_SHORT,
    TOO_SHORT | OVERLONG_3 | SURROGATE,
    TOO_SHORT | TOO_LARGE | TOO_LARGE_1000 | OVERLONG_4,
};
// Indexed by the low nibble of the first byte. For ED A0, entry D keeps SURROGATE, which entry E
// above and entry A below also hold, so the pair is refused; for ED 80 the three entries share no
// bit.
alignas(16) constexpr uint8_t BYTE_1_LOW[16] = {
    CARRY | OVERLONG_3 | OVERLONG_2 | OVERLONG_4,
    CARRY | OVERLONG_2,
    CARRY,
    CARRY,
    CARRY | TOO_LARGE,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000 | SURROGATE,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
};
// Indexed by the high nibble of the second byte. Only 8..B are continuations; the other entries
// hold TOO_SHORT alone, which becomes an error when the first byte is a lead.
alignas(16) constexpr uint8_t BYTE_2_HIGH[16] = {
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,
    TOO_LONG | OVERLONG_2 | TWO_CONTS | OVERLONG_3 | TOO_LARGE_1000 | OVERLONG_4,
    TOO_LONG | OVERLONG_2 | TWO_CONTS | OVERLONG_3 | TOO_LARGE,
    TOO_LONG | OVERLONG_2 | TWO_CONTS | SURROGATE | TOO_LARGE,
    TOO_LONG | OVERLONG_2 | TWO_CONTS | SURROGATE | TOO_LARGE,
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,
    TOO_SHORT,
};
// A lead in the last three bytes of a vector whose character continues past it.
alignas(64) constexpr uint8_t INCOMPLETE_MAX[64] = {
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  255,  255,  255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  255,  255,  255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0xEF, 0xDF, 0xBF,
};

// ---------------------------------------------------------------------------------------
// SSE4.2: four 16-byte vectors per block.
#define QV_SSE __attribute__((target("sse4.2"), always_inline)) inline

// Gives each position the byte N places before it; the first N positions take theirs from the end
// of prev, so characters that cross vectors are checked too.
template <int N>
QV_SSE __m128i sse42_prev(__m128i input, __m128i prev) {
  return _mm_alignr_epi8(input, prev, 16 - N);
}

// Returns zero in every byte when no error is found. Pairs are judged by the tables, and the third
// and fourth bytes of longer characters by comparing TWO_CONTS with the places where such a byte
// is due.
QV_SSE __m128i sse42_check(__m128i input, __m128i prev_input) {
  const __m128i low4 = _mm_set1_epi8(0x0F);
  const __m128i prev1 = sse42_prev<1>(input, prev_input);
  // The shift works on 16-bit units and drags in bits of the neighbouring byte, so the mask is
  // needed to leave a clean nibble as the table index.
  const __m128i b1h = _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(BYTE_1_HIGH)),
                                       _mm_and_si128(_mm_srli_epi16(prev1, 4), low4));
  const __m128i b1l =
      _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(BYTE_1_LOW)), _mm_and_si128(prev1, low4));
  const __m128i b2h = _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(BYTE_2_HIGH)),
                                       _mm_and_si128(_mm_srli_epi16(input, 4), low4));
  const __m128i sc = _mm_and_si128(_mm_and_si128(b1h, b1l), b2h);
  const __m128i prev2 = sse42_prev<2>(input, prev_input);
  const __m128i prev3 = sse42_prev<3>(input, prev_input);
  // Saturating subtraction leaves the top bit set only for bytes from E0 up: E0 gives 80, DF gives
  // 7F. The next line does the same for F0, three bytes back.
  const __m128i third = _mm_subs_epu8(prev2, _mm_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m128i fourth = _mm_subs_epu8(prev3, _mm_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m128i must23 = _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
  // TWO_CONTS is also bit 7, so a due continuation cancels out. In E2 82 AC, at AC both sides are
  // 80 and the result is 0; a missing or a surplus continuation leaves a bit set.
  return _mm_xor_si128(must23, sc);
}

// Returns a character boundary b with text[0, b) valid; the scalar routine continues there.
__attribute__((target("sse4.2"))) static size_t sse42_valid_prefix(const uint8_t* p, size_t n) {
  // Zeros stand for ASCII before the text, so a continuation byte at the very start is caught as
  // TOO_LONG.
  __m128i prev_input = _mm_setzero_si128();
  __m128i prev_incomplete = _mm_setzero_si128();
  // The last 16 entries hold the limits EF, DF and BF. After subtraction a nonzero byte means a
  // lead too near the end: any lead in the last place, a three- or four-byte lead one before, a
  // four-byte lead two before.
  const __m128i incomplete_max = _mm_load_si128(reinterpret_cast<const __m128i*>(INCOMPLETE_MAX + 48));
  size_t i = 0;
  // i never passes n, so the unsigned difference cannot wrap. A tail of up to 63 bytes is left to
  // the scalar routine.
  for (; n - i >= 64; i += 64) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
    const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 32));
    const __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 48));
    const __m128i any = _mm_or_si128(_mm_or_si128(v0, v1), _mm_or_si128(v2, v3));
    if (_mm_movemask_epi8(any) == 0) {
      // An ASCII block skips the pair check, so a character left open by the block before must be
      // caught here. In the other branch the check sees it through prev_input.
      if (!_mm_testz_si128(prev_incomplete, prev_incomplete)) return boundary_before(p, i);
      prev_incomplete = _mm_setzero_si128();
    } else {
      __m128i err = sse42_check(v0, prev_input);
      err = _mm_or_si128(err, sse42_check(v1, v0));
      err = _mm_or_si128(err, sse42_check(v2, v1));
      err = _mm_or_si128(err, sse42_check(v3, v2));
      // The block is not searched for the exact byte. Backing up before i matters because the
      // fault may belong to a character begun in the previous block.
      if (!_mm_testz_si128(err, err)) return boundary_before(p, i);
      // Only the last vector can leave a character open past the block; the earlier ones are
      // checked against their successors.
      prev_incomplete = _mm_subs_epu8(v3, incomplete_max);
    }
    prev_input = v3;
  }
  return boundary_before(p, i);
}

// ---------------------------------------------------------------------------------------
// AVX2: two 32-byte vectors per block.
#define QV_AVX2_TARGET "avx2,bmi,bmi2,lzcnt,popcnt"
#define QV_AVX2 __attribute__((target(QV_AVX2_TARGET), always_inline)) inline

// The byte shuffle looks up within each 128-bit lane, so both lanes need their own copy of the
// 16-entry table.
QV_AVX2 __m256i avx2_table(const uint8_t* t) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t)));
}

// The align instruction works per lane, so the permute first builds a vector of prev's upper lane
// and input's lower lane; each lane of input then meets the 16 bytes that come just before it.
template <int N>
QV_AVX2 __m256i avx2_prev(__m256i input, __m256i prev) {
  return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(prev, input, 0x21), 16 - N);
}

// The same test as sse42_check on 32 bytes; the two must stay in step, as must avx512_check,
// because they share the tables.
QV_AVX2 __m256i avx2_check(__m256i input, __m256i prev_input) {
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  const __m256i prev1 = avx2_prev<1>(input, prev_input);
  const __m256i b1h = _mm256_shuffle_epi8(avx2_table(BYTE_1_HIGH), _mm256_and_si256(_mm256_srli_epi16(prev1, 4), low4));
  const __m256i b1l = _mm256_shuffle_epi8(avx2_table(BYTE_1_LOW), _mm256_and_si256(prev1, low4));
  const __m256i b2h = _mm256_shuffle_epi8(avx2_table(BYTE_2_HIGH), _mm256_and_si256(_mm256_srli_epi16(input, 4), low4));
  const __m256i sc = _mm256_and_si256(_mm256_and_si256(b1h, b1l), b2h);
  const __m256i prev2 = avx2_prev<2>(input, prev_input);
  const __m256i prev3 = avx2_prev<3>(input, prev_input);
  const __m256i third = _mm256_subs_epu8(prev2, _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m256i fourth = _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m256i must23 = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
  return _mm256_xor_si256(must23, sc);
}

__attribute__((target(QV_AVX2_TARGET))) static size_t avx2_valid_prefix(const uint8_t* p, size_t n) {
  __m256i prev_input = _mm256_setzero_si256();
  __m256i prev_incomplete = _mm256_setzero_si256();
  // The upper half of the table, so that the three limits fall on the last three bytes of a
  // 32-byte vector.
  const __m256i incomplete_max = _mm256_load_si256(reinterpret_cast<const __m256i*>(INCOMPLETE_MAX + 32));
  size_t i = 0;
  for (; n - i >= 64; i += 64) {
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
    const __m256i any = _mm256_or_si256(v0, v1);
    if (_mm256_movemask_epi8(any) == 0) {
      if (!_mm256_testz_si256(prev_incomplete, prev_incomplete)) return boundary_before(p, i);
      prev_incomplete = _mm256_setzero_si256();
    } else {
      const __m256i err = _mm256_or_si256(avx2_check(v0, prev_input), avx2_check(v1, v0));
      if (!_mm256_testz_si256(err, err)) return boundary_before(p, i);
      prev_incomplete = _mm256_subs_epu8(v1, incomplete_max);
    }
    prev_input = v1;
  }
  return boundary_before(p, i);
}

// ---------------------------------------------------------------------------------------
// AVX-512 (F and BW): one 64-byte vector per block.
// GCC 12 flags the undefined pass-through operand inside its own AVX-512 intrinsics.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#define QV_AVX512_TARGET "avx512f,avx512bw,avx512vl,avx2,bmi,bmi2,lzcnt,popcnt"
#define QV_AVX512 __attribute__((target(QV_AVX512_TARGET), always_inline)) inline

// Copies the table into all four lanes, as the shuffle does not look across them.
QV_AVX512 __m512i avx512_table(const uint8_t* t) {
  return _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(t)));
}

// The vector shifted up by N bytes, its lowest N bytes taken from the end of prev.
template <int N>
QV_AVX512 __m512i avx512_prev(__m512i input, __m512i prev) {
  const __m512i lanes_up = _mm512_alignr_epi64(input, prev, 6);  // prev lane 3, input lanes 0..2
  return _mm512_alignr_epi8(input, lanes_up, 16 - N);
}

QV_AVX512 __m512i avx512_check(__m512i input, __m512i prev_input) {
  const __m512i low4 = _mm512_set1_epi8(0x0F);
  const __m512i prev1 = avx512_prev<1>(input, prev_input);
  const __m512i b1h =
      _mm512_shuffle_epi8(avx512_table(BYTE_1_HIGH), _mm512_and_si512(_mm512_srli_epi16(prev1, 4), low4));
  const __m512i b1l = _mm512_shuffle_epi8(avx512_table(BYTE_1_LOW), _mm512_and_si512(prev1, low4));
  const __m512i b2h =
      _mm512_shuffle_epi8(avx512_table(BYTE_2_HIGH), _mm512_and_si512(_mm512_srli_epi16(input, 4), low4));
  const __m512i sc = _mm512_and_si512(_mm512_and_si512(b1h, b1l), b2h);
  const __m512i prev2 = avx512_prev<2>(input, prev_input);
  const __m512i prev3 = avx512_prev<3>(input, prev_input);
  const __m512i third = _mm512_subs_epu8(prev2, _mm512_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m512i fourth = _mm512_subs_epu8(prev3, _mm512_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m512i must23 = _mm512_and_si512(_mm512_or_si512(third, fourth), _mm512_set1_epi8(static_cast<char>(0x80)));
  return _mm512_xor_si512(must23, sc);
}

__attribute__((target(QV_AVX512_TARGET))) static size_t avx512_valid_prefix(const uint8_t* p, size_t n) {
  __m512i prev_input = _mm512_setzero_si512();
  __m512i prev_incomplete = _mm512_setzero_si512();
  const __m512i incomplete_max = _mm512_load_si512(INCOMPLETE_MAX);
  size_t i = 0;
  for (; n - i >= 64; i += 64) {
    const __m512i v = _mm512_loadu_si512(p + i);
    if (_mm512_movepi8_mask(v) == 0) {
      // The test covers 64-bit units, and one set bit in a unit is enough to mark it, so a nonzero
      // mask means that some byte is nonzero.
      if (_mm512_test_epi64_mask(prev_incomplete, prev_incomplete) != 0) return boundary_before(p, i);
      prev_incomplete = _mm512_setzero_si512();
    } else {
      const __m512i err = avx512_check(v, prev_input);
      if (_mm512_test_epi64_mask(err, err) != 0) return boundary_before(p, i);
      prev_incomplete = _mm512_subs_epu8(v, incomplete_max);
    }
    prev_input = v;
  }
  return boundary_before(p, i);
}
#pragma GCC diagnostic pop

}  // namespace

bool utf8_tier_available(Utf8Tier tier) {
  switch (tier) {
    case Utf8Tier::Scalar: return true;
    case Utf8Tier::Sse42: return cpu::has_sse42();
    case Utf8Tier::Avx2: return cpu::has_avx2_tier();
    case Utf8Tier::Avx512: return cpu::has_avx512_tier();
  }
  // Reached only for a value outside the enumeration.
  return false;
}

// Runs one named tier instead of the best one. Availability is checked first because executing
// instructions the CPU lacks would end the process.
Utf8Check validate_utf8_with(Utf8Tier tier, const uint8_t* text, size_t len) {
  if (!utf8_tier_available(tier)) internal_error("UTF-8 tier not available on this CPU");
  size_t from = 0;
  switch (tier) {
    case Utf8Tier::Scalar: break;
    case Utf8Tier::Sse42: from = sse42_valid_prefix(text, len); break;
    case Utf8Tier::Avx2: from = avx2_valid_prefix(text, len); break;
    case Utf8Tier::Avx512: from = avx512_valid_prefix(text, len); break;
  }
  return scalar_validate_from(text, len, from);
}

Utf8Check validate_utf8(const uint8_t* text, size_t len) {
  size_t from = 0;
  // Shorter texts hold no whole block, so a vector pass would only return 0. The widest available
  // tier is taken.
  if (len >= 64) {
    if (cpu::has_avx512_tier()) from = avx512_valid_prefix(text, len);
    else if (cpu::has_avx2_tier()) from = avx2_valid_prefix(text, len);
    else if (cpu::has_sse42()) from = sse42_valid_prefix(text, len);
  }
  return scalar_validate_from(text, len, from);
}

std::string utf8_lossy(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    // Each round validates the rest of the text from its own start, so valid_up_to is relative to
    // pos. For 61 E2 82 62 the first round copies 61, writes one replacement for E2 82 and resumes
    // at 62.
    const Utf8Check c = validate_utf8(p + pos, text.size() - pos);
    out.append(text.substr(pos, c.valid_up_to));
    if (c.valid) return out;
    out.append("\xEF\xBF\xBD");
    if (c.error_len == 0) return out;  // cut short: the rest is one replacement
    pos += c.valid_up_to + c.error_len;
  }
}

// Needs i < text.size(), since the lead byte is read unconditionally. Ill-formed or cut-off input
// gives {-1, 1}, so a caller that advances by len still moves on.
Utf8Char next_utf8_char(std::string_view text, size_t i) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data()) + i;
  const size_t left = text.size() - i;
  const uint8_t b = p[0];
  if (b < 0x80) return {b, 1};
  size_t n;
  int32_t cp;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    cp = b & 0x07;
  } else {
    return {-1, 1};
  }
  if (left < n) return {-1, 1};
  for (size_t k = 1; k < n; ++k) {
    if ((p[k] & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  // Two-byte forms need no overlong test because C0 and C1 were refused as leads. F4 90 80 80
  // decodes to 0x110000 and falls to the upper limit.
  const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, n};
}

// Needs 1 <= end <= text.size(). Backs over at most three continuation bytes, then decodes forward
// to confirm that the character ends exactly at end. For E2 82 AC and end 3 the result is 0; for
// 61 82 and end 2 it is 1, the stray byte counting by itself.
size_t last_utf8_char_start(std::string_view text, size_t end) {
  size_t s = end - 1;
  size_t back = 0;
  while (s > 0 && back < 3 && (static_cast<uint8_t>(text[s]) & 0xC0) == 0x80) {
    --s;
    ++back;
  }
  if (next_utf8_char(text, s).len != end - s) return end - 1;  // not one whole character
  return s;
}

}  // namespace quorvel
