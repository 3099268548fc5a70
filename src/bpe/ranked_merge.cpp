// The merge loop of the SentencePiece backend: the priority is the merge's rank in the
// merges list, not the merged id.
#include "bpe/ranked_merge.hpp"

#include <cstdint>
#include <queue>
#include <vector>

namespace quorvel {

namespace {

// No rank compares below this in the scan of merge_small unless the pair has a merge, so other
// pairs are never picked.
constexpr uint32_t NO_RANK = UINT32_MAX;

inline const RankedMerge* find_merge(const RankedMergeMap& merges, uint32_t left, uint32_t right) {
  auto it = merges.find((uint64_t{left} << 32) | right);
  return it == merges.end() ? nullptr : &it->second;
}

// Up to 32 symbols: fixed arrays and repeated linear scans for the lowest rank.
void merge_small(const RankedMergeMap& merges, std::vector<uint32_t>& symbols) {
  const size_t n = symbols.size();
  // A linked list by index: a next of n ends it and a prev of 0xFF marks the start. With n at most
  // 32, both fit in a byte.
  uint8_t next[32], prev[32];
  uint32_t pair_merged[32], pair_rank[32];
  uint32_t* s = symbols.data();
  auto lookup = [&](size_t i, size_t j) {
    if (const RankedMerge* m = find_merge(merges, s[i], s[j])) {
      pair_merged[i] = m->merged;
      pair_rank[i] = m->rank;
    } else {
      pair_merged[i] = 0;
      pair_rank[i] = NO_RANK;
    }
  };
  for (size_t i = 0; i < n; ++i) {
    next[i] = static_cast<uint8_t>(i + 1);
    prev[i] = i == 0 ? 0xFF : static_cast<uint8_t>(i - 1);
    pair_rank[i] = NO_RANK;
  }
  for (size_t i = 0; i + 1 < n; ++i) lookup(i, i + 1);
  for (;;) {
    uint32_t best = NO_RANK;
    size_t at = 0;
    for (size_t i = 0; i + 1 < n; ++i) {
      // The strict comparison keeps the leftmost of equal ranks.
      if (pair_rank[i] < best) {
        best = pair_rank[i];
        at = i;
      }
    }
    if (best == NO_RANK) break;
    s[at] = pair_merged[at];
    const size_t j = next[at];
    next[at] = next[j];
    // The scan still visits the absorbed index j, so its rank must be cleared. With three symbols,
    // merging at 0 sets next[0] to 2, clears index 1 and then looks up the pair (0, 2).
    pair_rank[j] = NO_RANK;
    if (next[at] < n) {
      prev[next[at]] = static_cast<uint8_t>(at);
      lookup(at, next[at]);
    } else {
      pair_rank[at] = NO_RANK;
    }
    // The left neighbour's pair now ends in a new symbol, so its old rank no longer holds.
    if (prev[at] != 0xFF) lookup(prev[at], at);
  }
  size_t w = 0;
  // A merge keeps its left index, so index 0 always survives. w never passes i, so compacting in
  // place overwrites nothing unread.
  for (size_t i = 0; i < n; i = next[i]) s[w++] = s[i];
  symbols.resize(w);
}

struct HeapEntry {
  uint32_t rank;
  uint64_t pos;
  // std::priority_queue keeps the greatest on top: invert for a min-heap.
  bool operator<(const HeapEntry& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
};

// Heap entries stay when a merge changes their pair and are checked against the current symbols
// when popped. An entry of rank 7 whose pair now has rank 3 is dropped; the push made for the new
// pair covers it.
void merge_heap(const RankedMergeMap& merges, std::vector<uint32_t>& symbols) {
  constexpr uint64_t NONE = UINT64_MAX;
  const size_t n = symbols.size();
  std::vector<uint64_t> next(n), prev(n);
  std::vector<uint32_t> copy(symbols);
  for (size_t i = 0; i < n; ++i) {
    next[i] = i + 1 < n ? i + 1 : NONE;
    prev[i] = i == 0 ? NONE : i - 1;
  }
  std::vector<HeapEntry> storage;
  storage.reserve(n);
  std::priority_queue<HeapEntry> heap(std::less<HeapEntry>(), std::move(storage));
  for (size_t i = 0; i + 1 < n; ++i) {
    if (const RankedMerge* m = find_merge(merges, copy[i], copy[i + 1])) heap.push({m->rank, i});
  }
  while (!heap.empty()) {
    const HeapEntry e = heap.top();
    heap.pop();
    const uint64_t p = e.pos;
    // An absorbed position has its next set to NONE, as has the last one, so neither can start a
    // pair.
    if (next[p] == NONE) continue;
    const uint64_t q = next[p];
    const RankedMerge* m = find_merge(merges, copy[p], copy[q]);
    if (!m || m->rank != e.rank) continue;  // stale
    copy[p] = m->merged;
    next[p] = next[q];
    if (next[q] != NONE) prev[next[q]] = p;
    next[q] = NONE;
    prev[q] = NONE;
    if (prev[p] != NONE) {
      if (const RankedMerge* l = find_merge(merges, copy[prev[p]], copy[p])) heap.push({l->rank, prev[p]});
    }
    if (next[p] != NONE) {
      if (const RankedMerge* r = find_merge(merges, copy[p], copy[next[p]])) heap.push({r->rank, p});
    }
  }
  symbols.clear();
  for (uint64_t i = 0; i != NONE; i = next[i]) symbols.push_back(copy[i]);
}

}  // namespace

void apply_ranked_merges(const RankedMergeMap& merges, std::vector<uint32_t>& symbols) {
  if (symbols.size() < 2) return;
  // This bound must not exceed the size of the fixed arrays in merge_small.
  if (symbols.size() <= 32) {
    merge_small(merges, symbols);
  } else {
    merge_heap(merges, symbols);
  }
}

}  // namespace quorvel
