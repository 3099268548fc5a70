// BPE training: distinct pretokens become weighted words of byte ids (words.hpp); the
// merge loop (merge_loop.hpp) repeatedly merges the adjacent pair of highest total count
// (ties broken by one of three keys), rewriting only the words that hold it and adjusting
// pair totals incrementally (apply_merge.hpp). This header holds the records they share.
#pragma once
#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <vector>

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

// What the merge loop knows of one pair (left << 32 | right). A queued pair waits to be
// merged with `priority`: its total count at the start, then changed by every merge that
// books a delta for it. The merged pair leaves the queue; a merge that books a delta for a
// pair outside the queue puts it back with that delta as its priority (zero or negative
// for a merged pair, whose own occurrences are not booked), so pairs never merged, of
// count zero and below, are merged once nothing higher is left. A pair is merged once: a loader keeps one
// rank per pair, so a second merge of it would only contradict the first.
struct PairState {
  int64_t priority = 0;
  uint32_t touched = 0;  // the last merge (numbered from 1) that booked a delta for it
  bool queued = false;
  bool merged = false;  // learned already: it may be queued again, but is never merged again
  std::vector<uint32_t> words;  // ascending indices of the words that hold or once held it
};
using PairTable = absl::flat_hash_map<uint64_t, PairState, FxPairHash>;

struct TrainingInput {
  TrainingWords words;
  PairTable pairs;  // every pair of the words, queued with its total count
};

}  // namespace quorvel
