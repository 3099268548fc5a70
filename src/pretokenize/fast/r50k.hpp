// The r50k pretokenizer (GPT-2's Split pattern), without a regex engine:
//   '(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
// Scalar rules, a 64-byte block classifier (AVX2 and AVX-512 forms), the chunk filler on
// four CPU paths, and the one-at-a-time iterator.
#pragma once
#include <cstdint>

#include "pretokenize/fast/fill_path.hpp"
#include "pretokenize/pretoken_record.hpp"
#include "pretokenize/pretokenize.hpp"

namespace quorvel {

// End of the r50k pretoken that starts at start < len (start < end <= len).
uint64_t r50k_pretoken_end(const uint8_t* text, uint64_t len, uint64_t start);

// The next pretoken of the cursor's text, or found = false once exhausted.
PretokenRange r50k_next_pretoken(PretokenCursor& cursor);

// ---- Individual CPU paths, for tests and benchmarks. ---------------------------------

// The chunk filler of path p, and one call of it.
ChunkFill r50k_chunk_filler(FillPath p);
uint64_t r50k_fill_chunk_path(FillPath p, const uint8_t* text, uint64_t len, PretokenScanState& state,
                              PretokenRecord* out, PrefetchTarget prefetch);

// The r50k block classifier; block_start + 70 > len answers UNCLASSIFIED_BLOCK.
BlockBoundaries r50k_block_boundaries(BlockForm f, const uint8_t* text, uint64_t len, uint64_t block_start);
ByteClassMasks classify_block_bytes(const uint8_t* text, uint64_t block_start);  // needs AVX2
// The iterator with block stepping in the given form (the cursor must have been made
// with block stepping enabled), or, with blocks = false, purely scalar.
PretokenRange r50k_next_pretoken_form(BlockForm f, PretokenCursor& cursor);
PretokenRange r50k_next_pretoken_scalar(PretokenCursor& cursor);

}  // namespace quorvel
