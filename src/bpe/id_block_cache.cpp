#include "bpe/id_block_cache.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/fork.hpp"

namespace quorvel {
namespace {

constexpr size_t kMaxBlocks = 64;

struct Kept {
  uint32_t* block;
  size_t capacity;
};

struct Cache {
  Cache() { blocks.reserve(kMaxBlocks); }  // so keeping a block never allocates
  ForkGuardedMutex lock;                   // so a fork never leaves it held nor the list half-changed
  std::vector<Kept> blocks;                // oldest first
};

// Never destroyed: pool threads may still hand blocks back while the process exits.
Cache& cache() {
  static Cache* c = new Cache();
  return *c;
}

// Whole pages strictly inside the block, so the allocator's own words next to it (which
// it reads back when the block is freed) are never given up.
void advise_free(uint32_t* block, size_t capacity) {
  const uintptr_t page = 4096;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(block);
  const uintptr_t end = begin + capacity * sizeof(uint32_t);
  const uintptr_t from = (begin + page) & ~(page - 1);
  const uintptr_t to = (end - page) & ~(page - 1);
  if (from < to) madvise(reinterpret_cast<void*>(from), to - from, MADV_FREE);
}

}  // namespace

IdBuffer take_id_block(size_t min_ids) {
  if (min_ids < RECYCLED_BLOCK_MIN_IDS) return IdBuffer();
  const size_t max_ids = min_ids > SIZE_MAX / 8 ? SIZE_MAX : min_ids * 8;
  Cache& c = cache();
  std::lock_guard<ForkGuardedMutex> g(c.lock);
  size_t best = c.blocks.size();
  for (size_t i = 0; i < c.blocks.size(); ++i) {
    const size_t cap = c.blocks[i].capacity;
    if (cap >= min_ids && cap <= max_ids && (best == c.blocks.size() || cap < c.blocks[best].capacity)) best = i;
  }
  if (best == c.blocks.size()) return IdBuffer();
  const Kept k = c.blocks[best];
  c.blocks.erase(c.blocks.begin() + static_cast<std::ptrdiff_t>(best));
  return IdBuffer::adopt(k.block, k.capacity);
}

void recycle_id_block(uint32_t* block, size_t capacity) {
  if (!block) return;
  if (capacity < RECYCLED_BLOCK_MIN_IDS) {
    std::free(block);
    return;
  }
  advise_free(block, capacity);
  uint32_t* evicted = nullptr;
  {
    Cache& c = cache();
    std::lock_guard<ForkGuardedMutex> g(c.lock);
    if (c.blocks.size() == kMaxBlocks) {
      evicted = c.blocks.front().block;
      c.blocks.erase(c.blocks.begin());
    }
    c.blocks.push_back({block, capacity});
  }
  std::free(evicted);
}

void recycle_id_block(IdBuffer&& ids) {
  const size_t cap = ids.capacity();
  recycle_id_block(ids.release(), cap);
}

void fit_result_block(IdBuffer& ids) {
  if (ids.capacity() < RECYCLED_BLOCK_MIN_IDS) ids.shrink_to_fit();
}

void drop_recycled_id_blocks() {
  std::vector<Kept> all;
  {
    Cache& c = cache();
    std::lock_guard<ForkGuardedMutex> g(c.lock);
    all.assign(c.blocks.begin(), c.blocks.end());
    c.blocks.clear();
  }
  for (const Kept& k : all) std::free(k.block);
}

}  // namespace quorvel
