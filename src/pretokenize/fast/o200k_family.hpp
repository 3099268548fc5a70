// The o200k family of pretokenizers, without a regex engine. Kind O200k is GPT-4o's Split
// pattern:
//   [^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?
//   |[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?
//   |\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+
// and kind O200kSingleDigit is the same without the contraction groups and with \p{N} in
// place of \p{N}{1,3}. Scalar rules, a 64-byte block classifier per kind (AVX2 and AVX-512
// forms), and the chunk fillers on four CPU paths.
#pragma once
#include <cstdint>

#include "pretokenize/pretoken_record.hpp"
#include "pretokenize/fast/fill_path.hpp"
#include "pretokenize/pretokenize.hpp"

namespace quorvel {

// End of the pretoken that starts at start < len (start < end <= len).
uint64_t o200k_pretoken_end(const uint8_t* text, uint64_t len, uint64_t start);
uint64_t o200k_single_digit_pretoken_end(const uint8_t* text, uint64_t len, uint64_t start);

// Per-pretoken steps: the next pretoken from state.pos, which then moves to its end;
// found = false once the text is exhausted. The state must not use block masks
// (block_path_from == NO_POSITION, pending == 0), as on CPUs without an AVX tier.
PretokenRange o200k_next_pretoken(PretokenScanState& state, const uint8_t* text, uint64_t len);
PretokenRange o200k_single_digit_next_pretoken(PretokenScanState& state, const uint8_t* text, uint64_t len);

// ---- The CPU paths: the chunk filler of path p, and one call of it. -----------------

// The state must come from fill_path_initial_state(p).
ChunkFill o200k_chunk_filler(FillPath p);
ChunkFill o200k_single_digit_chunk_filler(FillPath p);
uint64_t o200k_fill_chunk_path(FillPath p, const uint8_t* text, uint64_t len, PretokenScanState& state,
                               PretokenRecord* out, PrefetchTarget prefetch);
uint64_t o200k_single_digit_fill_chunk_path(FillPath p, const uint8_t* text, uint64_t len, PretokenScanState& state,
                                            PretokenRecord* out, PrefetchTarget prefetch);

// The block classifiers; block_start + 70 > len answers UNCLASSIFIED_BLOCK. The form
// must be available (block_form_available).
BlockBoundaries o200k_block_boundaries(BlockForm f, const uint8_t* text, uint64_t len, uint64_t block_start);
BlockBoundaries o200k_single_digit_block_boundaries(BlockForm f, const uint8_t* text, uint64_t len,
                                                    uint64_t block_start);

}  // namespace quorvel
