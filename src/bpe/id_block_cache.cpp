#include "bpe/id_block_cache.hpp"

#include <cstdint>
#include <cstdlib>

#include "platform/kept_blocks.hpp"

namespace quorvel {
namespace {

// Never destroyed: pool threads may still hand blocks back while the process exits.
KeptBlocks& cache() {
  static auto* c = new KeptBlocks(64, SIZE_MAX, WARM_ID_BLOCK_BYTES);
  return *c;
}

}  // namespace

IdBuffer take_id_block(size_t min_ids) {
  constexpr size_t unit = sizeof(uint32_t);
  if (min_ids < RECYCLED_BLOCK_MIN_IDS || min_ids > SIZE_MAX / unit) return IdBuffer();
  const size_t max_bytes = min_ids > SIZE_MAX / (8 * unit) ? SIZE_MAX : min_ids * 8 * unit;
  size_t bytes = 0;
  void* block = cache().take(min_ids * unit, max_bytes, bytes);
  if (!block) return IdBuffer();
  return IdBuffer::adopt(static_cast<uint32_t*>(block), bytes / sizeof(uint32_t));
}

void recycle_id_block(uint32_t* block, size_t capacity) {
  if (!block) return;
  if (capacity < RECYCLED_BLOCK_MIN_IDS) {
    std::free(block);
    return;
  }
  cache().keep(block, capacity * sizeof(uint32_t));
}

void recycle_id_block(IdBuffer&& ids) {
  const size_t cap = ids.capacity();
  recycle_id_block(ids.release(), cap);
}

void fit_result_block(IdBuffer& ids) {
  if (ids.capacity() < RECYCLED_BLOCK_MIN_IDS) ids.shrink_to_fit();
}

#if QUORVEL_TEST_HOOKS
void drop_recycled_id_blocks() { cache().drop_all(); }
#endif

}  // namespace quorvel
