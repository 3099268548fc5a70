// Small UTF-8 helpers for messages: where the first invalid sequence starts, and the
// lossy display of bytes with each invalid sequence replaced by one U+FFFD.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel {

// Length of the valid sequence at p[0..n) (1..4), or 0 when p[0] starts no valid
// sequence; `bad_len` then receives the length of its maximal invalid prefix (>= 1).
size_t utf8_sequence_length(const uint8_t* p, size_t n, size_t& bad_len);

// Offset of the first byte of the first invalid sequence, or n when all is valid.
size_t utf8_first_invalid(const uint8_t* p, size_t n);

// Bytes shown as text: every maximal invalid subsequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace quorvel
