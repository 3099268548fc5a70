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

// Pair (left << 32 | right) -> the ascending word indices that hold or once held it.
using PairWordSets = absl::flat_hash_map<uint64_t, std::vector<uint32_t>, FxPairHash>;
// Pair -> its total count over the corpus.
using PairCounts = absl::flat_hash_map<uint64_t, int64_t, FxPairHash>;

struct TrainingInput {
  TrainingWords words;
  PairWordSets pair_words;
  PairCounts pair_counts;
};

}  // namespace quorvel
