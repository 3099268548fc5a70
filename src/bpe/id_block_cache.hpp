// Large id blocks that a call is done with are kept for the next call (in kept_blocks(),
// under the one budget) instead of being unmapped: at eight threads the clearing of fresh
// pages took a fifth of the CPU time of a batch.
#pragma once
#include <cstddef>
#include <cstdint>

#include "bpe/id_buffer.hpp"

namespace quorvel {

// Blocks smaller than this go straight back to malloc.
inline constexpr size_t RECYCLED_BLOCK_MIN_IDS = size_t{1} << 16;

// An empty buffer whose capacity is at least `min_ids` (and at most 8 times it), from the
// kept blocks; an empty buffer without a block when none fits.
IdBuffer take_id_block(size_t min_ids);

// Keeps the block of `ids` for a later call (its ids are dropped), or frees it.
void recycle_id_block(IdBuffer&& ids);

// The same for a block given up with IdBuffer::release().
void recycle_id_block(uint32_t* block, size_t capacity);

// Keeps the block of `ids` whatever its size (a spare block a call carries to the next).
void carry_id_block(IdBuffer&& ids);

// Gives back the unused capacity of a small result block. A large one keeps it: its
// untouched pages cost nothing, and recycled it then fits a later batch of the same size.
void fit_result_block(IdBuffer& ids);

}  // namespace quorvel
