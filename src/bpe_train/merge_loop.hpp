// The merge loop: the most frequent pair first, ties broken by the chosen key.
#pragma once
#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bpe_train/training.hpp"
#include "platform/interrupt.hpp"

namespace quorvel {

// Rank of each byte's character in the byte-level alphabet sorted by code point.
std::vector<uint32_t> byte_char_ranks();

struct TrainingResult {
  std::vector<std::string> vocab;                           // id -> bytes
  std::vector<std::pair<std::string, std::string>> merges;  // in creation order
};

// The merge loop: prints "Starting merges" to standard output and draws a progress bar
// on standard error (when it is a terminal). Stops early (Interrupted) between two
// merges when `interrupt` asks.
TrainingResult learn_merges(TrainingInput input, const std::vector<std::string>& special_tokens, uint64_t vocab_size,
                            TieBreaking mode, Interrupt* interrupt = nullptr);

// The tie-breaking order of pairs of equal count: less(a, b) when a's key is strictly
// smaller, so a wins.
struct PairTieOrder {
  TieBreaking mode;
  const std::vector<uint32_t>& ranks;     // byte_char_ranks()
  const std::vector<std::string>& vocab;  // id -> bytes, for AssembledBytes
  uint32_t specials;                      // the number of special tokens (ids 256 and up)

  // The reference trainer's id order: the special tokens first (a merge that rebuilds one
  // yields its id), then the bytes by code point, then the merged tokens.
  uint32_t rank(uint32_t id) const {
    if (id < 256) return specials + ranks[id];
    return id - 256 < specials ? id - 256 : id;
  }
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
