// Strict standard-alphabet base64 (RFC 4648): padding required, unused bits must be zero.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// Decoded bytes, or nullopt when the text is not canonical padded base64. "" decodes to "".
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace quorvel
