// Strict standard-alphabet base64 (RFC 4648): padding required, unused bits must be zero.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "util/error_report.hpp"

namespace quorvel {

// Decoded bytes, or nullopt when the text is not canonical padded base64. "" decodes to "".
std::optional<std::string> base64_decode(std::string_view text);

// The same, failing with the reason: "Invalid symbol {byte}, offset {offset}." (a byte
// outside the alphabet, or "=" anywhere but as final padding), "Invalid input length:
// {len}" (a last group of one symbol), "Invalid padding" (padding that does not complete
// the last group to four characters), "Invalid last symbol {byte}, offset {offset}." (bits
// beyond the decoded bytes not zero).
struct Base64Error {
  std::string text;
};
Result<std::string, Base64Error> base64_decode_checked(std::string_view text);

}  // namespace quorvel
