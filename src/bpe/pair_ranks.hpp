// The merge map and its fast form: a dense 2048 x 2048 table for pairs of small ids plus
// an open-addressing table holding every merge, and a bit filter of the merging pairs.
#pragma once
#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quorvel {

// A merged id of all ones never merges; the merge loops and lookups use it as "none".
inline constexpr uint32_t NO_MERGE = 0xFFFFFFFFu;

inline constexpr uint64_t pair_key(uint32_t left, uint32_t right) {
  return (static_cast<uint64_t>(left) << 32) | right;
}

// FxHash of an id pair: unseeded, so the merge map behaves the same in every process.
struct FxPairHash {
  static constexpr uint64_t K = 0xf1357aea2e62a9c5ull;
  size_t operator()(uint64_t key) const {
    const uint64_t h = ((key >> 32) * K + (key & 0xFFFFFFFFu)) * K;
    return (h << 26) | (h >> 38);
  }
};

// (left << 32 | right) -> merged id; the merged id is also the merge's priority.
using MergeMap = absl::flat_hash_map<uint64_t, uint32_t, FxPairHash>;

inline uint32_t lookup_merge(const MergeMap& merges, uint32_t left, uint32_t right) {
  auto it = merges.find(pair_key(left, right));
  return it == merges.end() ? NO_MERGE : it->second;
}

inline constexpr uint32_t PAIR_DENSE_BITS = 11;
inline constexpr uint64_t PAIR_DENSE_ENTRIES = uint64_t{1} << (2 * PAIR_DENSE_BITS);
inline constexpr uint64_t PAIR_ID_LIMIT = uint64_t{1} << 21;  // ids below this fit a table slot
inline constexpr uint64_t PAIR_TABLE_EMPTY = ~uint64_t{0};
inline constexpr int PAIR_TABLE_MAX_PROBE = 65;  // home slot plus 64 more, then give up

struct PairRanks {
  uint32_t* dense = nullptr;  // PAIR_DENSE_ENTRIES merged ids, NO_MERGE = none
  uint64_t* table = nullptr;  // merged | right << 21 | left << 42; all ones = empty
  uint64_t mask = 0;
  uint32_t dense_bits = PAIR_DENSE_BITS;
  uint32_t shift = 0;
  uint64_t table_size = 0;
  // One bit per hashed pair, set for every merge. Most pairs met after a merge of a new
  // piece merge nothing (nearly all of them in binary input); the bit array is small
  // enough to stay in the second-level cache and says so without the pair table's miss.
  uint64_t* filter = nullptr;
  uint32_t filter_shift = 0;

  PairRanks() = default;
  PairRanks(const PairRanks&) = delete;
  PairRanks& operator=(const PairRanks&) = delete;
  ~PairRanks();
};

inline uint64_t pair_table_home(const PairRanks& pr, uint64_t key) { return (key * 0x9E3779B97F4A7C15ull) >> pr.shift; }

inline uint64_t pair_filter_bit(const PairRanks& pr, uint32_t left, uint32_t right) {
  return (((static_cast<uint64_t>(left) << 21) ^ right) * 0xD6E8FEB86659FD93ull) >> pr.filter_shift;
}

// False only for a pair that does not merge.
inline bool pair_may_merge(const PairRanks& pr, uint32_t left, uint32_t right) {
  const uint64_t bit = pair_filter_bit(pr, left, right);
  return (pr.filter[bit >> 6] >> (bit & 63)) & 1;
}

// Absent (null) when the vocabulary has more than 2^21 entries, a merge id passes 21 bits,
// or some merge finds no free slot within 65 probes.
std::shared_ptr<const PairRanks> build_pair_ranks(const MergeMap& merges, uint64_t vocab_len);

inline uint32_t lookup_pair(const PairRanks& pr, uint32_t left, uint32_t right) {
  // dense_bits is always PAIR_DENSE_BITS; the constant saves a load per lookup.
  if (((left | right) >> PAIR_DENSE_BITS) == 0) return pr.dense[(left << PAIR_DENSE_BITS) | right];
  // Wider ids would alias other keys; no merge ever holds them.
  if (((left | right) >> 21) != 0) return NO_MERGE;
  const uint64_t key = (static_cast<uint64_t>(left) << 21) | right;
  for (uint64_t i = pair_table_home(pr, key);; i = (i + 1) & pr.mask) {
    const uint64_t v = pr.table[i];
    if (v == PAIR_TABLE_EMPTY) return NO_MERGE;
    if ((v >> 21) == key) return static_cast<uint32_t>(v & 0x1FFFFF);
  }
}

}  // namespace quorvel
