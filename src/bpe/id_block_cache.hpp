// Large id blocks that a call is done with are kept for the next call (KeptBlocks) instead
// of being unmapped: at eight threads the clearing of fresh pages took a fifth of the CPU
// time of a batch.
#pragma once
#include <cstddef>
#include <cstdint>

#include "bpe/id_buffer.hpp"

namespace quorvel {

// Blocks smaller than this go straight back to malloc.
inline constexpr size_t RECYCLED_BLOCK_MIN_IDS = size_t{1} << 16;

// Kept blocks whose pages mapped in come to up to this many bytes in all take no MADV_FREE
// (platform/kept_blocks.hpp): the result block of a call at eight threads has room for
// four bytes a byte of input (26 MB for 6.5 MB of text), and the next call takes it back.
// Paired runs against advising every block, medians of 41 calls, 8 pairs (cl100k, 8
// threads): 6.5 MB of 4 KB big.txt documents, encode_batch 3.03 -> 2.75 ms,
// encode_batch_list 4.90 -> 4.08 ms; 5 MB of 1 KB multilingual ones 5.04 -> 4.70 / 7.45 ->
// 6.28 ms; 7 or 8 pairs of 8 faster. Counted by size, the four times larger batches' 104 MB
// result blocks (25-33 MB of ids written) were advised, and copying the chunks' ids into
// them took 3-5 times a plain copy; counted by pages mapped in, paired processes, medians
// of 30 calls, 8 pairs (loaded machine): 26 MB of big.txt at 4 threads 15.2 -> 14.1 ms
// (6 faster), at 8 threads 10.6 -> 9.7 ms (5 faster); encode_batch_list on 20 MB of
// multilingual documents at 8 threads 22.2 -> 21.3 ms (8 faster).
inline constexpr size_t WARM_ID_BLOCK_BYTES = size_t{64} << 20;

// An empty buffer whose capacity is at least `min_ids` (and at most 8 times it), from the
// kept blocks; an empty buffer without a block when none fits.
IdBuffer take_id_block(size_t min_ids);

// Keeps the block of `ids` for a later call (its ids are dropped), or frees it.
void recycle_id_block(IdBuffer&& ids);

// The same for a block given up with IdBuffer::release().
void recycle_id_block(uint32_t* block, size_t capacity);

// Gives back the unused capacity of a small result block. A large one keeps it: its
// untouched pages cost nothing, and recycled it then fits a later batch of the same size.
void fit_result_block(IdBuffer& ids);

#if QUORVEL_TEST_HOOKS
// Frees every kept block.
void drop_recycled_id_blocks();
#endif

}  // namespace quorvel
