// Per-tokenizer open-addressing cache: a pretoken of 1..15 bytes (packed key) to its ids.
// Slots are 32 bytes, so an even/odd slot pair is one 64-byte line: the probe unit.
#pragma once
#include <cstddef>
#include <cstdint>

namespace quorvel {

struct CacheSlot {
  uint64_t key_lo;
  uint64_t key_hi;
  uint64_t value0;
  uint64_t value1;
};
static_assert(sizeof(CacheSlot) == 32);

struct PretokenCache {
  CacheSlot* slots = nullptr;
  uint64_t slot_count = 0;
  uint64_t index_mask = 0;
  uint64_t entry_count = 0;
};

// Address of the 64-byte line holding the home slot pair of a hash; fillers prefetch it.
inline const CacheSlot* home_pair(const PretokenCache& cache, uint64_t hash) {
  return cache.slots + (hash & cache.index_mask & ~uint64_t{1});
}

}  // namespace quorvel
