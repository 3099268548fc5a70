/*
 * Walks bytes one UTF-8 sequence at a time. The classifier judges a sequence by its lead byte and
 * the range allowed for the second; the search stops at its first failure, while the lossy copy
 * writes U+FFFD, skips the bad prefix and goes on.
 */
#include "util/utf8_lossy.hpp"

#include <cstring>

namespace quorvel {

size_t utf8_sequence_length(const uint8_t* p, size_t n, size_t& bad_len) {
  const uint8_t b = p[0];
  if (b < 0x80) return 1;
  size_t len;
  // Narrowing this range rejects overlong forms (E0, F0), surrogates (ED) and values above
  // U+10FFFF (F4) without computing the code point.
  uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    bad_len = 1;
    return 0;
  }
  for (size_t i = 1; i < len; ++i) {
    if (i >= n || p[i] < (i == 1 ? lo : 0x80) || p[i] > (i == 1 ? hi : 0xBF)) {
      // The bytes before i fitted, so E2 82 41 gives 2 and the 41 is read afresh.
      bad_len = i;
      return 0;
    }
  }
  return len;
}

size_t utf8_first_invalid(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    // ASCII runs eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    size_t bad;
    size_t len = utf8_sequence_length(p + i, n - i, bad);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

std::string utf8_lossy(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  std::string out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    size_t bad;
    size_t len = utf8_sequence_length(p + i, n - i, bad);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.data() + i, len);
      i += len;
    }
  }
  return out;
}

}  // namespace quorvel
