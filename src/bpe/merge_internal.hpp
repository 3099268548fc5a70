// Single regimes of the merge loops, reachable for tests that pin each one down.
#pragma once
#include <cstddef>
#include <cstdint>

#include "bpe/tokenizer.hpp"

namespace quorvel::detail {

size_t scan_merge_map(const MergeMap& merges, uint32_t* symbols, size_t n);  // n <= 32
size_t heap_merge_narrow(const MergeMap& merges, uint32_t* symbols, size_t n, MergeScratch& s);
size_t heap_merge_wide(const MergeMap& merges, uint32_t* symbols, size_t n);

}  // namespace quorvel::detail
