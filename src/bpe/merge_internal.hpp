// Single regimes of the merge loops, reachable for tests that pin each one down; only
// test builds have them. The vector loops' range is the engine's own.
#pragma once
#include <cstddef>
#include <cstdint>

#include "bpe/tokenizer.hpp"

namespace quorvel::detail {

// The longest piece each vector loop takes.
size_t vector_merge_limit(bool avx512);

#if QUORVEL_TEST_HOOKS
size_t scan_merge_map(const MergeMap& merges, uint32_t* symbols, size_t n);  // n <= 32
size_t heap_merge_narrow(const MergeMap& merges, uint32_t* symbols, size_t n, MergeScratch& s);
size_t heap_merge_wide(const MergeMap& merges, uint32_t* symbols, size_t n);
size_t queue_merge_map(const MergeMap& merges, uint32_t* symbols, size_t n, MergeScratch& s);
// The scan and binary-heap loops that the queue and the prefetches replaced, kept as the
// reference of the differential tests.
size_t reference_merge(const MergeMap& merges, uint32_t* symbols, size_t n, MergeScratch& s);
size_t reference_merge_with_pair_ranks(const PairRanks& pair_ranks, uint32_t* symbols, size_t n, MergeScratch& s);
// The loops of each tier with a pair table: the scalar ones, and the vector loop of the
// AVX-512 tier (pieces of up to 255 ids) or of AVX2 (up to 64), each only where that tier
// is in effect.
size_t scalar_merge_with_pair_ranks(const PairRanks& pair_ranks, uint32_t* symbols, size_t n, MergeScratch& s);
size_t vector_merge_with_pair_ranks(const PairRanks& pair_ranks, uint32_t* symbols, size_t n, bool avx512);
#endif

}  // namespace quorvel::detail
