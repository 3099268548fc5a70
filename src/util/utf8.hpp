// UTF-8 validation that reports where and how a text goes wrong: the length of the valid
// prefix and the length of the bad sequence after it (1 to 3), or 0 when the text ends in
// the middle of a sequence that could still have been completed. Invalid sequences are
// measured as maximal subparts, the way Unicode recommends replacing them.
//
// Tiers (scalar, SSE4.2, AVX2, AVX-512) are chosen at run time from the CPU feature word
// and give identical answers; the vector kernels validate whole 64-byte blocks and hand
// the rest, or the block holding the first error, to the scalar routine.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel {

struct Utf8Check {
  bool valid = true;
  size_t valid_up_to = 0;  // the whole length when valid
  uint8_t error_len = 0;   // 1..3 for an invalid sequence; 0: cut short by the end of the text
};

Utf8Check validate_utf8(const uint8_t* text, size_t len);
inline Utf8Check validate_utf8(std::string_view text) {
  return validate_utf8(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}
inline bool is_valid_utf8(std::string_view text) { return validate_utf8(text).valid; }

// One character at text[i] (i < size): its code point and byte length. A byte that
// starts no valid sequence is a character of its own with code point -1, so text that is
// not UTF-8 is still walked without reading past its end.
struct Utf8Char {
  int32_t cp;
  size_t len;
};
Utf8Char next_utf8_char(std::string_view text, size_t i);
// Start of the last character of text[0, end) (end > 0): back over continuation bytes
// (at most 3); end - 1 when they and the byte before form no whole character.
size_t last_utf8_char_start(std::string_view text, size_t end);

// The text with every invalid sequence (and a sequence cut short at the end) replaced by
// U+FFFD, one replacement per maximal subpart.
std::string utf8_lossy(std::string_view text);

enum class Utf8Tier : uint8_t { Scalar, Sse42, Avx2, Avx512 };
// Whether this CPU (after the QUORVEL_CPU_TIER override) can run the tier.
bool utf8_tier_available(Utf8Tier tier);
// Validation with one given tier; the tier must be available.
Utf8Check validate_utf8_with(Utf8Tier tier, const uint8_t* text, size_t len);

}  // namespace quorvel
