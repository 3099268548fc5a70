// Applying one merge to the words that hold its pair.
#include "bpe_train/apply_merge.hpp"

#include <algorithm>

#include "platform/thread_pool.hpp"
#include "util/internal_error.hpp"

namespace quorvel {

template <class V>
ShardedPairMap<V>::ShardedPairMap(size_t parallelism) {
  size_t n = 1;
  unsigned bits = 0;
  const size_t want = parallelism == 0 ? 4 : 4 * parallelism;
  while (n < want) n <<= 1, ++bits;
  shards_ = std::vector<Shard>(n);
  shift_ = 64 - bits;  // want >= 4, so bits >= 2
}

template class ShardedPairMap<int64_t>;
template class ShardedPairMap<std::vector<uint32_t>>;

namespace {

struct MergeContext {
  TrainingWords& words;
  NewPairWords& new_pair_words;
  PairDeltas& deltas;
  uint32_t left;
  uint32_t right;
  uint32_t new_id;
};

void record_pair_delta(MergeContext& ctx, uint32_t word, uint32_t a, uint32_t b, int64_t delta) {
  const uint64_t pair = pair_key(a, b);
  if (delta > 0) {
    auto& shard = ctx.new_pair_words.shard_of(pair);
    std::lock_guard guard(shard.lock);
    shard.table[pair].push_back(word);
  }
  auto& shard = ctx.deltas.shard_of(pair);
  std::lock_guard guard(shard.lock);
  shard.table[pair] += delta;
}

// Replaces every left-to-right, non-overlapping (left, right) of word w by new_id in place,
// in one pass that writes the merged word over itself (the write position never passes the
// read position): removing each pair by moving the rest of the word would make a long word
// with many occurrences cost its length times their number.
void merge_word(MergeContext& ctx, uint32_t w) {
  TrainingWord& word = ctx.words.words[w];
  const uint64_t len = word.len;
  if (len < 2) return;
  uint32_t* x = ctx.words.ids.data() + word.offset;
  const int64_t c = static_cast<int64_t>(word.count);
  const uint32_t left = ctx.left, right = ctx.right, id = ctx.new_id;
  uint64_t in = 0;
  while (in + 1 < len && (x[in] != left || x[in + 1] != right)) ++in;
  if (in + 1 >= len) return;
  uint64_t out = in;
  while (in < len) {
    if (in + 1 < len && x[in] == left && x[in + 1] == right) {
      if (out > 0) {
        record_pair_delta(ctx, w, x[out - 1], left, -c);
        record_pair_delta(ctx, w, x[out - 1], id, c);
      }
      if (in + 2 < len) {
        record_pair_delta(ctx, w, right, x[in + 2], -c);
        record_pair_delta(ctx, w, id, x[in + 2], c);
      }
      x[out++] = id;
      in += 2;
    } else {
      x[out++] = x[in++];
    }
  }
  word.len = out;
}

}  // namespace

PairDeltas apply_merge(TrainingWords& words, PairWordSets& pair_words, uint32_t left, uint32_t right, uint32_t new_id) {
  const size_t threads = pool_thread_count();
  PairDeltas deltas(threads);
  NewPairWords new_pair_words(threads);
  MergeContext ctx{words, new_pair_words, deltas, left, right, new_id};

  auto found = pair_words.find(pair_key(left, right));
  if (found == pair_words.end()) internal_error("no entry found for key");
  const std::vector<uint32_t>& listed = found->second;
  if (listed.size() <= 2 * threads) {
    for (uint32_t w : listed) merge_word(ctx, w);
  } else {
    // The tasks read a copy of the set, independent of the map.
    const std::vector<uint32_t> indices(listed);
    const size_t chunk = (indices.size() + threads - 1) / threads;
    const size_t chunks = (indices.size() + chunk - 1) / chunk;
    pool_parallel_for(0, chunks, [&](size_t k) {
      const size_t end = std::min(indices.size(), (k + 1) * chunk);
      for (size_t i = k * chunk; i < end; ++i) merge_word(ctx, indices[i]);
    });
  }

  for (auto& shard : new_pair_words.shards()) {
    std::lock_guard guard(shard.lock);
    for (auto& [pair, added] : shard.table) {
      std::sort(added.begin(), added.end());
      added.erase(std::unique(added.begin(), added.end()), added.end());
      std::vector<uint32_t>& set = pair_words[pair];
      if (set.empty()) {
        set = std::move(added);
      } else {
        std::vector<uint32_t> joined;
        joined.reserve(set.size() + added.size());
        std::set_union(set.begin(), set.end(), added.begin(), added.end(), std::back_inserter(joined));
        set = std::move(joined);
      }
    }
    shard.table.clear();
  }
  return deltas;
}

}  // namespace quorvel
