// UTF-8 validity of a packed pretoken key against the validator of whole texts.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "bpe/key_utf8.hpp"
#include "pretokenize/pretoken_record.hpp"
#include "util/utf8.hpp"

using namespace quorvel;

namespace {

void expect_same(const std::string& piece) {
  const PackedKey k = pack_key(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
  std::string hex;
  for (unsigned char c : piece) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
  ASSERT_EQ(key_is_utf8(k.lo, k.hi, piece.size()), is_valid_utf8(piece)) << hex;
}

}  // namespace

// Every piece of up to four bytes drawn from the bytes where the rules of Table 3-7 change
// (zero bytes included: the key pads with them), then random pieces up to fifteen bytes
// that mix well-formed characters with stray bytes, around the eight-byte word edge.
TEST(KeyUtf8, AgreesWithTheTextValidator) {
  const uint8_t edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                           0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  constexpr size_t E = sizeof edges;
  for (size_t n = 1; n <= 4; ++n) {
    size_t total = 1;
    for (size_t i = 0; i < n; ++i) total *= E;
    for (size_t code = 0; code < total; ++code) {
      std::string piece;
      for (size_t i = 0, c = code; i < n; ++i, c /= E) piece += static_cast<char>(edges[c % E]);
      expect_same(piece);
    }
  }
  const std::string chars[] = {"a", " ", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xed\x9f\xbf", "\xf4\x8f\xbf\xbf"};
  std::mt19937_64 rng(2024);
  for (int iter = 0; iter < 200000; ++iter) {
    const size_t want = 1 + rng() % 15;
    std::string piece;
    while (piece.size() < want) {
      if (rng() % 4 == 0) piece += static_cast<char>(rng() & 0xFF);
      else piece += chars[rng() % std::size(chars)];
    }
    piece.resize(want);  // may cut the last character short
    expect_same(piece);
  }
}
