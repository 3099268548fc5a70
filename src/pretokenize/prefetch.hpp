// Where a chunk filler prefetches: the pretoken cache hands the fillers this, not itself,
// so a filler runs and is tested without any cache.
#pragma once
#include <cstdint>

namespace quorvel {

// Where a filler prefetches the cache slot pair that a short pretoken's hash will probe:
// base + ((hash << 5) & mask), slots being 32 bytes and pairs starting at even slots. A
// null base (mask 0) makes the prefetch a no-op, so fillers run without any cache.
struct PrefetchTarget {
  const uint8_t* base = nullptr;
  uint64_t mask = 0;
};
inline const void* prefetch_address(const PrefetchTarget& t, uint64_t hash) { return t.base + ((hash << 5) & t.mask); }

}  // namespace quorvel
