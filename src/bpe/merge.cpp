// The three merge loops share one rule: while some adjacent pair merges, replace the pair
// with the smallest merged id (leftmost on ties) by that id.
#include "bpe/merge.hpp"

#include <algorithm>
#include <functional>

#include "bpe/merge_internal.hpp"

namespace quorvel {
namespace {

struct MapLookup {
  const MergeMap& merges;
  uint32_t operator()(uint32_t l, uint32_t r) const { return lookup_merge(merges, l, r); }
};
struct RanksLookup {
  const PairRanks& pr;
  uint32_t operator()(uint32_t l, uint32_t r) const { return lookup_pair(pr, l, r); }
};

// Up to N (<= 32) ids on arrays held by the call: one-byte links, one best value per
// pair, a full rescan of the best values per merge. For short pieces this beats a heap.
template <size_t N, class Lookup>
size_t scan_merge(uint32_t* sym, size_t n, Lookup lookup) {
  static_assert(N <= 32);
  uint8_t next[N], prev[N];
  uint32_t best[N];
  for (size_t i = 0; i < n; ++i) {
    next[i] = static_cast<uint8_t>(i + 1);
    prev[i] = static_cast<uint8_t>(i == 0 ? 255 : i - 1);
  }
  for (size_t i = 0; i + 1 < n; ++i) best[i] = lookup(sym[i], sym[i + 1]);
  best[n - 1] = NO_MERGE;
  for (;;) {
    uint32_t m = NO_MERGE;
    size_t i = 0;
    for (size_t k = 0; k + 1 < n; ++k) {
      if (best[k] < m) {
        m = best[k];
        i = k;
      }
    }
    if (m == NO_MERGE) break;
    sym[i] = m;
    const size_t j = next[i];  // the right neighbour disappears
    next[i] = next[j];
    best[j] = NO_MERGE;
    if (next[i] < n) {
      prev[next[i]] = static_cast<uint8_t>(i);
      best[i] = lookup(m, sym[next[i]]);
    } else {
      best[i] = NO_MERGE;
    }
    const size_t p = prev[i];
    if (p < n) best[p] = lookup(sym[p], m);
  }
  size_t k = 0;
  for (size_t i = 0; i < n; i = next[i]) sym[k++] = sym[i];
  return k;
}

// Heap entry: merged id above the position, so the smallest entry is the rule's choice.
struct NarrowPos {
  using Pos = uint32_t;
  using Entry = uint64_t;
  static constexpr Pos NONE = 0xFFFFFFFFu;
  static Entry make(uint32_t m, Pos p) { return (static_cast<uint64_t>(m) << 32) | p; }
  static uint32_t merged(Entry e) { return static_cast<uint32_t>(e >> 32); }
  static Pos pos(Entry e) { return static_cast<uint32_t>(e); }
};
// Pieces of 2^32 - 1 ids or more need wider positions.
struct WidePos {
  using Pos = uint64_t;
  using Entry = unsigned __int128;
  static constexpr Pos NONE = ~uint64_t{0};
  static Entry make(uint32_t m, Pos p) { return (static_cast<Entry>(m) << 64) | p; }
  static uint32_t merged(Entry e) { return static_cast<uint32_t>(e >> 64); }
  static Pos pos(Entry e) { return static_cast<uint64_t>(e); }
};

// Entries are never removed early: one that no longer matches its links and symbols is
// skipped when it comes out. Every live mergeable pair always has an entry.
template <class P, class Lookup>
size_t heap_merge(uint32_t* sym, size_t n, Lookup lookup, std::vector<typename P::Pos>& next,
                  std::vector<typename P::Pos>& prev, std::vector<typename P::Entry>& heap) {
  using Pos = typename P::Pos;
  next.resize(n);
  prev.resize(n);
  for (size_t i = 0; i < n; ++i) {
    next[i] = i + 1 < n ? static_cast<Pos>(i + 1) : P::NONE;
    prev[i] = i == 0 ? P::NONE : static_cast<Pos>(i - 1);
  }
  heap.clear();
  for (size_t i = 0; i + 1 < n; ++i) {
    const uint32_t m = lookup(sym[i], sym[i + 1]);
    if (m != NO_MERGE) heap.push_back(P::make(m, static_cast<Pos>(i)));
  }
  const std::greater<typename P::Entry> cmp;
  std::make_heap(heap.begin(), heap.end(), cmp);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), cmp);
    const auto e = heap.back();
    heap.pop_back();
    const Pos pos = P::pos(e);
    const uint32_t m = P::merged(e);
    const Pos r = next[pos];
    if (r == P::NONE) continue;
    if (lookup(sym[pos], sym[r]) != m) continue;
    sym[pos] = m;
    const Pos q = next[r];
    next[pos] = q;
    if (q != P::NONE) prev[q] = pos;
    next[r] = P::NONE;
    const Pos p = prev[pos];
    if (p != P::NONE) {
      const uint32_t m2 = lookup(sym[p], m);
      if (m2 != NO_MERGE) {
        heap.push_back(P::make(m2, p));
        std::push_heap(heap.begin(), heap.end(), cmp);
      }
    }
    if (q != P::NONE) {
      const uint32_t m3 = lookup(m, sym[q]);
      if (m3 != NO_MERGE) {
        heap.push_back(P::make(m3, pos));
        std::push_heap(heap.begin(), heap.end(), cmp);
      }
    }
  }
  size_t k = 0;
  for (Pos i = 0; i != P::NONE; i = next[i]) sym[k++] = sym[i];
  return k;
}

template <class Lookup>
size_t merge_any(uint32_t* sym, size_t n, Lookup lookup, MergeScratch& scratch) {
  if (n < 2) return n;
  if (n <= 32) return scan_merge<32>(sym, n, lookup);
  if (n < NarrowPos::NONE) {
    return heap_merge<NarrowPos>(sym, n, lookup, scratch.next, scratch.prev, scratch.heap);
  }
  std::vector<uint64_t> next, prev;
  std::vector<unsigned __int128> heap;
  return heap_merge<WidePos>(sym, n, lookup, next, prev, heap);
}

}  // namespace

namespace detail {
size_t heap_merge_narrow(const MergeMap& merges, uint32_t* symbols, size_t n, MergeScratch& s) {
  if (n < 2) return n;
  return heap_merge<NarrowPos>(symbols, n, MapLookup{merges}, s.next, s.prev, s.heap);
}
size_t heap_merge_wide(const MergeMap& merges, uint32_t* symbols, size_t n) {
  if (n < 2) return n;
  std::vector<uint64_t> next, prev;
  std::vector<unsigned __int128> heap;
  return heap_merge<WidePos>(symbols, n, MapLookup{merges}, next, prev, heap);
}
size_t scan_merge_map(const MergeMap& merges, uint32_t* symbols, size_t n) {
  if (n < 2) return n;
  return scan_merge<32>(symbols, n, MapLookup{merges});
}
}  // namespace detail

size_t apply_merges(const MergeMap& merges, uint32_t* symbols, size_t n, MergeScratch& scratch) {
  return merge_any(symbols, n, MapLookup{merges}, scratch);
}

size_t apply_merges_with_pair_ranks(const PairRanks& pair_ranks, uint32_t* symbols, size_t n,
                                    MergeScratch& scratch) {
  return merge_any(symbols, n, RanksLookup{pair_ranks}, scratch);
}

void apply_merges(const MergeMap& merges, std::vector<uint32_t>& symbols, MergeScratch& scratch) {
  symbols.resize(apply_merges(merges, symbols.data(), symbols.size(), scratch));
}

void apply_merges_with_pair_ranks(const PairRanks& pair_ranks, std::vector<uint32_t>& symbols,
                                  MergeScratch& scratch) {
  symbols.resize(apply_merges_with_pair_ranks(pair_ranks, symbols.data(), symbols.size(), scratch));
}

size_t encode_short_piece(const uint32_t* byte_remapping, const PairRanks* pair_ranks,
                          const MergeMap& merges, const uint8_t* piece, size_t len,
                          uint32_t out[16]) {
  if (byte_remapping) {
    for (size_t i = 0; i < len; ++i) out[i] = byte_remapping[piece[i]];
  } else {
    for (size_t i = 0; i < len; ++i) out[i] = piece[i];
  }
  if (len < 2) return len;
  return pair_ranks ? scan_merge<16>(out, len, RanksLookup{*pair_ranks})
                    : scan_merge<16>(out, len, MapLookup{merges});
}

}  // namespace quorvel
