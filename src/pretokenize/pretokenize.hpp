// Pretokenization framework: the resumable scan state every chunk filler and iterator
// keeps, the block-classifier result, and the lenient UTF-8 decoding all scanners share.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/cpu_features.hpp"

namespace quorvel {

inline constexpr uint64_t NO_POSITION = ~uint64_t{0};

// Resumable state of one scan over one text. Block masks are used only while `pos` is
// at or past `block_path_from` (NO_POSITION: never again for this text).
struct PretokenScanState {
  uint64_t pos = 0;              // where the next pretoken starts
  uint64_t next_block = 0;       // start of the next block to take (grid position)
  uint64_t block_base = 0;       // start of the held block
  uint64_t pending = 0;          // held-block bits where coming pretokens end
  uint64_t block_starts = 0;     // starts of the held block
  uint64_t block_undecided = 0;  // undecided bits of the held block (0: none left)
  uint64_t block_path_from = 0;
  uint64_t lookahead_base = NO_POSITION;  // block classified ahead of the held one
  uint64_t lookahead_starts = 0;
  uint64_t lookahead_undecided = 0;
};

inline bool has_avx_tier() { return cpu::has_avx512_tier() || cpu::has_avx2_tier(); }

// The state a caller sets up for each text (each span between added tokens).
inline PretokenScanState initial_scan_state() {
  PretokenScanState s;
  s.block_path_from = has_avx_tier() ? 0 : NO_POSITION;
  return s;
}

// Result of a block classifier over the 64 bytes at some block start.
struct BlockBoundaries {
  uint64_t starts;     // bit i: a pretoken begins at block_start + i
  uint64_t undecided;  // bit i: no claim; the scalar rules settle it
};
inline constexpr BlockBoundaries UNCLASSIFIED_BLOCK{0, ~uint64_t{0}};

// Byte classes of one 64-byte block; bit i describes byte block_start + i.
struct ByteClassMasks {
  uint64_t ascii_letter;
  uint64_t digit;
  uint64_t space;        // 0x20 only
  uint64_t other_space;  // 0x09, 0x0B, 0x0C
  uint64_t cr_lf;        // 0x0A, 0x0D
  uint64_t non_ascii;
  uint64_t apostrophe;
};

// Cursor of the one-pretoken-at-a-time iterators: a borrowed text and its scan state.
struct PretokenCursor {
  const uint8_t* text = nullptr;
  uint64_t len = 0;
  PretokenScanState state;
};

// A fresh cursor at offset p, which must be a pretoken boundary of the text (0 for all).
inline PretokenCursor make_cursor(const uint8_t* text, uint64_t len, uint64_t p = 0) {
  PretokenCursor c;
  c.text = text;
  c.len = len;
  c.state.pos = c.state.next_block = c.state.block_base = p;
  c.state.block_path_from = has_avx_tier() ? p : NO_POSITION;
  return c;
}

struct DecodedChar {
  uint32_t cp;
  uint32_t len;
};

// Lenient decoding of a character whose first byte is >= 0x80 with at least 4 bytes
// readable at p: the length follows from the first byte alone and following bytes are
// not checked; values past U+10FFFF read as U+10FFFF.
__attribute__((always_inline)) inline DecodedChar decode_code_point4(const uint8_t* p) {
  const uint32_t a = p[0];
  if (a < 0xE0) return {((a & 0x1F) << 6) | (p[1] & 0x3Fu), 2};
  if (a < 0xF0) return {((a & 0x0F) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu), 3};
  const uint32_t v = ((a & 0x07) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
  return {v < 0x10FFFF ? v : 0x10FFFFu, 4};
}

// The same near the end of the text (pos < len): a character cut short by the end reads
// as U+10FFFF covering the bytes that remain.
__attribute__((always_inline)) inline DecodedChar decode_code_point(const uint8_t* text, uint64_t len, uint64_t pos) {
  const uint32_t a = text[pos];
  const uint32_t need = a < 0xE0 ? 2 : a < 0xF0 ? 3 : 4;
  if (pos + need > len) return {0x10FFFF, static_cast<uint32_t>(len - pos)};
  if (need == 4) return decode_code_point4(text + pos);
  const uint8_t* p = text + pos;
  if (need == 2) return {((a & 0x1F) << 6) | (p[1] & 0x3Fu), 2};
  return {((a & 0x0F) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu), 3};
}

__attribute__((always_inline)) inline bool is_continuation_byte(uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace quorvel
