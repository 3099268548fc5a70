// The r50k pretokenizer (GPT-2's Split pattern), without a regex engine:
//   '(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
// Scalar rules, a 64-byte block classifier (AVX2 and AVX-512 forms), the chunk filler on
// four CPU paths, and the one-at-a-time iterator.
#pragma once
#include <cstdint>

#include "bpe/pretoken_cache.hpp"
#include "bpe/pretoken_record.hpp"
#include "pretokenize/pretokenize.hpp"

namespace quorvel {

// End of the r50k pretoken that starts at start < len (start < end <= len).
uint64_t r50k_pretoken_end(const uint8_t* text, uint64_t len, uint64_t start);

// Writes the next pretokens of the text as records (at most PRETOKEN_CHUNK); fewer than
// PRETOKEN_CHUNK means the text is exhausted. `state` starts as initial_scan_state().
// The path follows the CPU: block path with an AVX tier, else one step per pretoken; the
// hash is CRC32C exactly when the CPU has SSE4.2.
uint64_t r50k_fill_chunk(const uint8_t* text, uint64_t len, PretokenScanState& state,
                         PretokenRecord* out, const PretokenCache& cache);

struct PretokenRange {
  bool found;
  uint64_t start;
  uint64_t end;
};

// The next pretoken of the cursor's text, or found = false once exhausted.
PretokenRange r50k_next_pretoken(PretokenCursor& cursor);

// ---- Individual CPU paths, for tests and benchmarks. ---------------------------------

enum class FillPath { Scalar, Sse42, Avx2Mul, Avx2Crc, Avx512Mul, Avx512Crc };
inline constexpr FillPath ALL_FILL_PATHS[] = {FillPath::Scalar,  FillPath::Sse42,
                                              FillPath::Avx2Mul, FillPath::Avx2Crc,
                                              FillPath::Avx512Mul, FillPath::Avx512Crc};
const char* fill_path_name(FillPath p);
bool fill_path_available(FillPath p);  // the CPU word allows it
bool fill_path_uses_blocks(FillPath p);
bool fill_path_uses_crc(FillPath p);
// The state must come from fill_path_initial_state(p) (block paths start at 0, the
// per-pretoken paths never use block masks).
PretokenScanState fill_path_initial_state(FillPath p);
uint64_t r50k_fill_chunk_path(FillPath p, const uint8_t* text, uint64_t len,
                              PretokenScanState& state, PretokenRecord* out,
                              const PretokenCache& cache);

enum class BlockForm { Avx2, Avx512 };
bool block_form_available(BlockForm f);
// The r50k block classifier; block_start + 70 > len answers UNCLASSIFIED_BLOCK.
BlockBoundaries r50k_block_boundaries(BlockForm f, const uint8_t* text, uint64_t len,
                                      uint64_t block_start);
ByteClassMasks classify_block_bytes(const uint8_t* text, uint64_t block_start);  // needs AVX2
// The iterator with block stepping in the given form (the cursor must have been made
// with block stepping enabled), or, with blocks = false, purely scalar.
PretokenRange r50k_next_pretoken_form(BlockForm f, PretokenCursor& cursor);
PretokenRange r50k_next_pretoken_scalar(PretokenCursor& cursor);

}  // namespace quorvel
