// Applying one merge to the words that hold its pair.
#pragma once
#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "bpe_train/training.hpp"

namespace quorvel {

// A hash map split into shards, each under its own lock, so the tasks of one merge can
// book into it at once; the shard is chosen by the pair's FxHash.
template <class V>
class ShardedPairMap {
 public:
  struct Shard {
    std::mutex lock;
    absl::flat_hash_map<uint64_t, V, FxPairHash> table;
  };
  explicit ShardedPairMap(size_t parallelism);
  Shard& shard_of(uint64_t pair) { return shards_[FxPairHash{}(pair) >> shift_]; }
  std::vector<Shard>& shards() { return shards_; }

 private:
  std::vector<Shard> shards_;
  unsigned shift_;
};

using PairDeltas = ShardedPairMap<int64_t>;
using NewPairWords = ShardedPairMap<std::vector<uint32_t>>;

// Merges (left, right) into new_id in every word listed for the pair (in parallel on the
// pool when more than twice the pool's thread count are listed); adds the words that
// gained a pair to `pair_words` and returns the change of every neighbouring pair total.
PairDeltas apply_merge(TrainingWords& words, PairWordSets& pair_words, uint32_t left, uint32_t right, uint32_t new_id);

}  // namespace quorvel
