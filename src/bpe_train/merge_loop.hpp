// The merge loop: the most frequent pair first, ties broken by the chosen key.
#pragma once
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

// Max-queue of (pair, priority) entries: the highest priority first and, among equal
// priorities, the smaller tie-breaking key, so the top is the pair to merge and pairs of
// the same count never need to be popped and pushed back. Entries are never changed in
// place: the merge loop pushes a pair again when its priority rises and drops an entry
// that no longer matches the pair's state when it reaches the top.
class PairQueue {
 public:
  struct Entry {
    uint64_t pair;
    int64_t priority;
  };
  explicit PairQueue(const PairTieOrder& order) : order_(order) {}
  bool empty() const { return heap_.empty(); }
  // The entries at once, in any order, in place of the queue's.
  void assign(std::vector<Entry> entries);
  void push(uint64_t pair, int64_t priority);
  Entry pop();

 private:
  // less(a, b): a comes out after b.
  bool less(const Entry& a, const Entry& b) const {
    return a.priority < b.priority || (a.priority == b.priority && order_.less(b.pair, a.pair));
  }
  const PairTieOrder& order_;
  std::vector<Entry> heap_;
};

}  // namespace quorvel
