/*
 * Decodes base64 text in a checking pass and then a decoding pass. base64_decode_checked sets the
 * trailing '=' signs aside, looks up each remaining byte in DECODE, checks group length and
 * padding, and then shifts six bits per symbol into an accumulator that gives up a byte whenever
 * eight are ready. base64_decode runs the same code and drops the reason for a failure.
 */
#include "util/base64.hpp"

#include <array>
#include <cstdint>

namespace quorvel {
namespace {

constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> DECODE = make_table();

Base64Error symbol_error(const char* what, uint8_t byte, size_t offset) {
  return Base64Error{std::string(what) + std::to_string(byte) + ", offset " + std::to_string(offset) + "."};
}

}  // namespace

Result<std::string, Base64Error> base64_decode_checked(std::string_view text) {
  size_t body = text.size();
  while (body > 0 && text[body - 1] == '=') --body;
  const size_t pad = text.size() - body;
  for (size_t i = 0; i < body; ++i) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    if (DECODE[c] < 0) return symbol_error("Invalid symbol ", c, i);
  }
  const size_t rem = body % 4;
  // One left-over symbol carries six bits, too few for a byte, so no padding could complete it.
  if (rem == 1) return Base64Error{"Invalid input length: " + std::to_string(text.size())};
  if ((rem == 0 && pad != 0) || (rem != 0 && rem + pad != 4)) return Base64Error{"Invalid padding"};
  std::string out;
  out.reserve(body / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body; ++i) {
    acc = (acc << 6) | static_cast<uint32_t>(DECODE[static_cast<uint8_t>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Two left-over symbols carry 12 bits for one byte and three carry 18 for two, so 4 or 2 bits
  // remain. "QR==" leaves 0001 and is refused, while "QQ==" leaves 0000 and gives "A".
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return symbol_error("Invalid last symbol ", static_cast<uint8_t>(text[body - 1]), body - 1);
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  Result<std::string, Base64Error> r = base64_decode_checked(text);
  if (!r) return std::nullopt;
  return std::move(r.value());
}

}  // namespace quorvel
