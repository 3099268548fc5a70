// BPE training: distinct pretokens become weighted words of byte ids; the merge loop
// repeatedly merges the adjacent pair of highest total count (ties broken by one of three
// keys), rewriting only the words that hold it and adjusting pair totals incrementally.
#pragma once
#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "batch/pretoken_counts.hpp"
#include "bpe/pair_ranks.hpp"

namespace quorvel {

enum class TieBreaking : uint8_t { HuggingFace = 0, RawTokenIds = 1, AssembledBytes = 2 };

// One distinct pretoken: its ids live at TrainingWords::ids[offset, offset + len); merges
// shrink len in place.
struct TrainingWord {
  uint64_t offset;
  uint64_t len;
  uint64_t count;
};

struct TrainingWords {
  std::vector<uint32_t> ids;
  std::vector<TrainingWord> words;  // the word index is the position here (u32)

  uint32_t* word_ids(uint32_t w) { return ids.data() + words[w].offset; }
};

// Pair (left << 32 | right) -> the ascending word indices that hold or once held it.
using PairWordSets = absl::flat_hash_map<uint64_t, std::vector<uint32_t>, FxPairHash>;
// Pair -> its total count over the corpus.
using PairCounts = absl::flat_hash_map<uint64_t, int64_t, FxPairHash>;

struct TrainingInput {
  TrainingWords words;
  PairWordSets pair_words;
  PairCounts pair_counts;
};

// Words, pair word sets and pair totals of the counts (consumed); prints
// "{} unique words" to standard output.
TrainingInput prepare_training(PretokenCounts counts);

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
PairDeltas apply_merge(TrainingWords& words, PairWordSets& pair_words, uint32_t left, uint32_t right,
                       uint32_t new_id);

// Rank of each byte's character in the byte-level alphabet sorted by code point.
std::vector<uint32_t> byte_char_ranks();

struct TrainingResult {
  std::vector<std::string> vocab;                           // id -> bytes
  std::vector<std::pair<std::string, std::string>> merges;  // in creation order
};

// The merge loop: prints "Starting merges" to standard output and draws a progress bar
// on standard error (when it is a terminal).
TrainingResult learn_merges(TrainingInput input, const std::vector<std::string>& special_tokens,
                            uint64_t vocab_size, TieBreaking mode);

// The tie-breaking order of pairs of equal count: less(a, b) when a's key is strictly
// smaller, so a wins.
struct PairTieOrder {
  TieBreaking mode;
  const std::vector<uint32_t>& ranks;     // byte_char_ranks()
  const std::vector<std::string>& vocab;  // id -> bytes, for AssembledBytes

  uint32_t rank(uint32_t id) const { return id < 256 ? ranks[id] : id; }
  bool less(uint64_t a, uint64_t b) const;
};

// Indexed max-queue of pairs by signed priority (the pair's count). Among equal
// priorities the pair with the smaller tie-breaking key comes first, so the top is the
// pair to merge and pairs of the same count never need to be popped and pushed back.
class PairQueue {
 public:
  explicit PairQueue(const PairTieOrder& order) : order_(order) {}
  bool empty() const { return heap_.empty(); }
  size_t size() const { return heap_.size(); }
  void push(uint64_t pair, int64_t priority);
  std::pair<uint64_t, int64_t> pop();
  // Adds delta to a queued pair's priority; false when the pair is not queued.
  bool change(uint64_t pair, int64_t delta);

 private:
  struct Entry {
    uint64_t pair;
    int64_t priority;
  };
  bool before(const Entry& a, const Entry& b) const {
    return a.priority > b.priority || (a.priority == b.priority && order_.less(a.pair, b.pair));
  }
  void sift_up(size_t i);
  void sift_down(size_t i);
  const PairTieOrder& order_;
  std::vector<Entry> heap_;
  absl::flat_hash_map<uint64_t, size_t, FxPairHash> index_;  // pair -> heap position
};

}  // namespace quorvel
