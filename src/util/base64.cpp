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

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int8_t v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const uint8_t c = static_cast<uint8_t>(text[i + k]);
      // Padding only at the end of the last quantum, and at most two of them.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;
      v[k] = DECODE[c];
      if (v[k] < 0) return std::nullopt;
    }
    const uint32_t word = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<char>(word >> 16));
    if (pad == 2) {
      if (word & 0xFFFF) return std::nullopt;  // bits the padding hides must be zero
    } else {
      out.push_back(static_cast<char>(word >> 8));
      if (pad == 1) {
        if (word & 0xFF) return std::nullopt;
      } else {
        out.push_back(static_cast<char>(word));
      }
    }
  }
  return out;
}

}  // namespace quorvel
