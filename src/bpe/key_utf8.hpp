// UTF-8 validity of a short pretoken from its packed key (pretoken_record.hpp), without a
// branch per byte: on binary input a short piece's bytes are random, and the branches of a
// general validator missed about every other time.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace quorvel {

namespace detail {

// A shift DFA: row[b] holds, at bit offset 6 * s, the offset of the state that byte b
// leads to from state s. State 0 accepts; the zero bytes past a piece keep it there and
// send every state that still waits for a continuation byte to the rejecting one.
enum : uint32_t { U8_ACCEPT, U8_REJECT, U8_CONT1, U8_CONT2, U8_CONT3, U8_E0, U8_ED, U8_F0, U8_F4, U8_STATES };

constexpr uint32_t utf8_next_state(uint32_t s, uint32_t b) {
  const bool cont = b >= 0x80 && b <= 0xBF;
  switch (s) {
    case U8_ACCEPT:
      if (b < 0x80) return U8_ACCEPT;
      if (b >= 0xC2 && b <= 0xDF) return U8_CONT1;
      if (b == 0xE0) return U8_E0;
      if (b == 0xED) return U8_ED;
      if (b >= 0xE1 && b <= 0xEF) return U8_CONT2;
      if (b == 0xF0) return U8_F0;
      if (b >= 0xF1 && b <= 0xF3) return U8_CONT3;
      if (b == 0xF4) return U8_F4;
      return U8_REJECT;
    case U8_CONT1: return cont ? U8_ACCEPT : U8_REJECT;
    case U8_CONT2: return cont ? U8_CONT1 : U8_REJECT;
    case U8_CONT3: return cont ? U8_CONT2 : U8_REJECT;
    case U8_E0: return b >= 0xA0 && b <= 0xBF ? U8_CONT1 : U8_REJECT;
    case U8_ED: return b >= 0x80 && b <= 0x9F ? U8_CONT1 : U8_REJECT;
    case U8_F0: return b >= 0x90 && b <= 0xBF ? U8_CONT2 : U8_REJECT;
    case U8_F4: return b >= 0x80 && b <= 0x8F ? U8_CONT2 : U8_REJECT;
    default: return U8_REJECT;
  }
}

constexpr std::array<uint64_t, 256> utf8_shift_rows() {
  std::array<uint64_t, 256> rows{};
  for (uint32_t b = 0; b < 256; ++b) {
    for (uint32_t s = 0; s < U8_STATES; ++s) rows[b] |= uint64_t{6 * utf8_next_state(s, b)} << (6 * s);
  }
  return rows;
}
inline constexpr std::array<uint64_t, 256> UTF8_SHIFT_ROWS = utf8_shift_rows();

}  // namespace detail

// Whether the piece of `len` (1..15) bytes packed in the key is well-formed UTF-8. Pieces
// of up to eight bytes run eight steps, longer ones fifteen: a fixed count, so the loop
// ends without a mispredicted branch.
inline bool key_is_utf8(uint64_t key_lo, uint64_t key_hi, size_t len) {
  const auto& rows = detail::UTF8_SHIFT_ROWS;
  uint64_t state = 0;
  for (int k = 0; k < 8; ++k) state = (rows[(key_lo >> (8 * k)) & 0xFF] >> state) & 63;
  if (len > 8) {
    for (int k = 0; k < 7; ++k) state = (rows[(key_hi >> (8 * k)) & 0xFF] >> state) & 63;
  }
  return state == 0;
}

}  // namespace quorvel
