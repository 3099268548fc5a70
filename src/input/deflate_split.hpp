// One deflate stream decoded in parts on several threads with a whole-buffer decoder.
//
// A part starts at a block boundary found by its header alone (`find_block_start`): a
// guess, which the decode of the part before confirms by ending exactly there. Each part
// is decoded from a stream of its own (`part_stream`): the part's compressed bits, copied
// at the same bit offsets within their bytes, behind a block of 32 KiB of marked bytes
// that stands in for the window the part may copy from, and ended by an empty final
// block. Decoded twice with two different markings, every byte copied from the window
// differs between the two decodes and tells which window byte it is (`resolve_marks`),
// while every other byte is equal in both; once the part before is decoded, the marked
// bytes are replaced by the real ones.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quorvel::deflate_split {

// Bytes a back-reference can reach (the deflate window).
inline constexpr size_t WINDOW = 32768;

// The first bit offset in [from, to) of `p` (`len` bytes of raw deflate data) where a
// dynamic-Huffman block that is not the last one seems to start: its header passes every
// check a decoder makes (code lengths within bounds and forming complete codes, an
// end-of-block code). nullopt when there is none.
std::optional<uint64_t> find_block_start(const uint8_t* p, size_t len, uint64_t from, uint64_t to);

// How the window in front of a part is marked: not at all (the part starts the stream),
// or one of the two markings whose decodes `resolve_marks` compares.
enum class Marking { None, First, Second };

struct PartStream {
  std::vector<uint8_t> bytes;
  // Bytes the decode gives before the part's own: the marked window and its filler.
  size_t marked_prefix = 0;
  // bytes[first_copied] is the byte of the original data at `start_bit / 8`, and every
  // later byte up to the end patch is the original's byte at the same distance.
  size_t first_copied = 0;
};

// The stream that decodes the bits [start_bit, end_bit) of `p` (`len` bytes): behind the
// marking's window block when the marking is not None, and followed by an empty final
// block when end_bit is not `UNTIL_END` (then a whole decode of it ends exactly at its
// last byte when end_bit is a block boundary). With UNTIL_END the stream holds every
// byte from start_bit on, and the decode stops where the data's last block ends.
inline constexpr uint64_t UNTIL_END = ~uint64_t{0};
PartStream part_stream(const uint8_t* p, size_t len, uint64_t start_bit, uint64_t end_bit, Marking marking);

// `first` and `second` hold `n` bytes of a part as decoded behind the First and Second
// markings; the part's bytes (written into `first`) given the 32 KiB `window` that
// precedes the part in the real output. Returns one past the last byte that differed (0
// when none did), or nullopt when the two disagree in a way no valid decode gives.
std::optional<size_t> resolve_marks(uint8_t* first, const uint8_t* second, size_t n, const uint8_t* window);

}  // namespace quorvel::deflate_split
