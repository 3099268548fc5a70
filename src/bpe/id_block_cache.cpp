/*
 * Moves id buffers in and out of kept_blocks(), converting between id counts and bytes; ownership
 * of a block travels with its raw pointer.
 */
#include "bpe/id_block_cache.hpp"

#include <cstdint>
#include <cstdlib>

#include "platform/kept_blocks.hpp"

namespace quorvel {

IdBuffer take_id_block(size_t min_ids) {
  constexpr size_t unit = sizeof(uint32_t);
  if (min_ids == 0 || min_ids > SIZE_MAX / unit) return IdBuffer();
  // Saturates where min_ids * 32 would wrap; 1,000 ids ask for 4,000 to 32,000 bytes.
  const size_t max_bytes = min_ids > SIZE_MAX / (8 * unit) ? SIZE_MAX : min_ids * 8 * unit;
  size_t bytes = 0;
  void* block = kept_blocks().take(min_ids * unit, max_bytes, bytes);
  if (!block) return IdBuffer();
  return IdBuffer::adopt(static_cast<uint32_t*>(block), bytes / sizeof(uint32_t));
}

void recycle_id_block(uint32_t* block, size_t capacity) {
  if (!block) return;
  if (capacity < RECYCLED_BLOCK_MIN_IDS) {
    std::free(block);
    return;
  }
  kept_blocks().keep(block, capacity * sizeof(uint32_t));
}

void recycle_id_block(IdBuffer&& ids) {
  // Read before release(), since the block's size must still accompany the bare pointer.
  const size_t cap = ids.capacity();
  recycle_id_block(ids.release(), cap);
}

void carry_id_block(IdBuffer&& ids) {
  const size_t cap = ids.capacity();
  kept_blocks().keep(ids.release(), cap * sizeof(uint32_t));
}

void fit_result_block(IdBuffer& ids) {
  if (ids.capacity() < RECYCLED_BLOCK_MIN_IDS) ids.shrink_to_fit();
}

}  // namespace quorvel
