// Applying one merge to the words that hold its pair.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bpe_train/training.hpp"

namespace quorvel {

// Lists at least this long are merged in parallel. On the 12.9 MB mixed corpus at 50,000
// (8 threads), the 53 merges of 4,096 words or more took 53 ms serially and 29 ms on the
// pool; those of 2,048 to 4,096 words gained nothing, and smaller ones lost to the hand-off.
inline constexpr size_t kParallelMergeWords = 4096;

// A pair as it was before the merge that first booked a delta for it, and its state in
// the table (valid until the table next grows).
struct TouchedPair {
  uint64_t pair;
  int64_t priority;
  bool queued;
  PairState* state;
};

// Merges (left, right) into new_id in every word listed for the pair (whose list it
// empties), in parallel on the pool when the list is long. Books the change of every
// neighbouring pair's total into `pairs` under merge number `number` (see PairState): a
// pair booked for the first time by this merge is appended to `touched` as it was, and
// queued with priority 0 if it was not. Adds the words that gained a pair to its list.
void apply_merge(TrainingWords& words, PairTable& pairs, uint32_t left, uint32_t right, uint32_t new_id,
                 uint32_t number, std::vector<TouchedPair>& touched);

}  // namespace quorvel
