// The merge loops share one rule: while some adjacent pair merges, replace the pair
// with the smallest merged id (leftmost on ties) by that id.
#include "bpe/merge.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <type_traits>

#include "bpe/merge_internal.hpp"
#include "platform/cpu_features.hpp"
#include "platform/interrupt.hpp"
#include "pretokenize/fast/target.hpp"
#include "util/internal_error.hpp"

namespace quorvel {
namespace {

struct MapLookup {
  const MergeMap& merges;
  uint32_t operator()(uint32_t l, uint32_t r) const { return lookup_merge(merges, l, r); }
  uint32_t after_merge(uint32_t l, uint32_t r) const { return lookup_merge(merges, l, r); }
  void prefetch(uint32_t, uint32_t) const {}
};
struct RanksLookup {
  const PairRanks& pr;
  uint32_t operator()(uint32_t l, uint32_t r) const { return lookup_pair(pr, l, r); }
  // A pair that holds an id just merged: asks the filter first. The table's line is
  // already requested, so a pair that does merge waits no longer.
  uint32_t after_merge(uint32_t l, uint32_t r) const {
    return pair_may_merge(pr, l, r) ? lookup_pair(pr, l, r) : NO_MERGE;
  }
  // The line a lookup will read first. On a new piece most lookups miss every cache, and
  // a lookup's probe loop ends on a branch on the loaded value, so the misses of
  // independent lookups only overlap when their lines are requested ahead.
  void prefetch(uint32_t l, uint32_t r) const {
    if (((l | r) >> PAIR_DENSE_BITS) == 0) {
      __builtin_prefetch(pr.dense + ((l << PAIR_DENSE_BITS) | r));
    } else if (((l | r) >> 21) == 0) {
      __builtin_prefetch(pr.table + pair_table_home(pr, (static_cast<uint64_t>(l) << 21) | r));
    }
  }
};

// The loops for pieces of any length look at a caller's interrupt every CHECK_STRIDE steps:
// a loader merges each token of a rank file, and one may be megabytes long (a second or
// more). The encoder passes none, and its looks compile away. A look only stops the loop
// (Interrupted); it changes no merge.
struct NoCheck {
  void operator()(size_t) const {}
};
struct InterruptCheck {
  Interrupt* interrupt;
  void operator()(size_t step) const { check_interrupt_at(interrupt, step); }
};

// The two lookups that merging the pair at `k` into `merged` will need. A merge step waits
// for its own lookups before it can choose the next merge, so on a new piece each step
// costs a full miss; requesting the lines as soon as a pair's merged id is known overlaps
// those misses with the steps before it.
template <size_t N, class Lookup>
inline void prefetch_after_merge(const Lookup& lookup, const uint32_t* sym, const uint8_t* prev, const uint8_t* next,
                                 size_t n, size_t k, uint32_t merged) {
  if (prev[k] < n) lookup.prefetch(sym[prev[k]], merged);
  const size_t r = next[k];
  if (r < n && next[r] < n) lookup.prefetch(merged, sym[next[r]]);
}

// Up to N (<= 32) ids on arrays held by the call: one-byte links, one best value per
// pair, a full rescan of the best values per merge. For short pieces this beats a heap.
// Tuned adds the prefetches and the early end; the untuned form is the tests' reference.
// Measured and not taken, first call on the multilingual text, one thread, medians of 11
// interleaved runs in one process:
// - merging the new pieces of a chunk side by side (4 or 8 resumable scans visited in
//   turn, one merge step a visit, so that one piece's misses overlap another's steps):
//   o200k 113 -> 133 ms, cl100k 97 -> 123 ms. The lanes merged about 13% faster than one
//   scan after another, but finding a chunk's new pieces ahead of the loop cost more: the
//   prefetches here already overlap most misses, and a merged piece of a cold call costs
//   about 1,500 instructions, so the merge is bound by work and branches as much as by
//   memory (with every table line cached it still takes about 80% of its cold time);
// - a minimum without branches (a tree over 16 or 32 keys) in place of the rescan, the
//   filter's word prefetched beside the pair table's line, a scan up to 64 ids: equal
//   within the noise (about 5%) or slower.
template <size_t N, bool Tuned, class Lookup>
size_t scan_merge(uint32_t* sym, size_t n, Lookup lookup) {
  static_assert(N <= 32);
  uint8_t next[N], prev[N];
  uint32_t best[N];
  if constexpr (Tuned) {
    for (size_t i = 0; i + 1 < n; ++i) lookup.prefetch(sym[i], sym[i + 1]);
  }
  uint32_t lowest = NO_MERGE;
  for (size_t i = 0; i + 1 < n; ++i) {
    best[i] = lookup(sym[i], sym[i + 1]);
    lowest = best[i] < lowest ? best[i] : lowest;
  }
  // Pieces of binary input seldom merge at all: such a piece ends here, before any link
  // is written. Instructions of a cold pass over 1 MB of random bytes (r50k, one thread):
  // 157.7 M -> 148.5 M.
  if constexpr (Tuned) {
    if (lowest == NO_MERGE) return n;
  }
  for (size_t i = 0; i < n; ++i) {
    next[i] = static_cast<uint8_t>(i + 1);
    prev[i] = static_cast<uint8_t>(i == 0 ? 255 : i - 1);
  }
  best[n - 1] = NO_MERGE;
  if constexpr (Tuned) {
    for (size_t i = 0; i + 1 < n; ++i) {
      if (best[i] == NO_MERGE) continue;
      if (i > 0) lookup.prefetch(sym[i - 1], best[i]);
      if (i + 2 < n) lookup.prefetch(best[i], sym[i + 2]);
    }
  }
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
    if constexpr (Tuned) {
      if (next[i] < n) lookup.prefetch(m, sym[next[i]]);
      if (prev[i] < n) lookup.prefetch(sym[prev[i]], m);
    }
    if (next[i] < n) {
      prev[next[i]] = static_cast<uint8_t>(i);
      best[i] = Tuned ? lookup.after_merge(m, sym[next[i]]) : lookup(m, sym[next[i]]);
    } else {
      best[i] = NO_MERGE;
    }
    const size_t p = prev[i];
    if (p < n) best[p] = Tuned ? lookup.after_merge(sym[p], m) : lookup(sym[p], m);
    if constexpr (Tuned) {
      if (best[i] != NO_MERGE) prefetch_after_merge<N>(lookup, sym, prev, next, n, i, best[i]);
      if (p < n && best[p] != NO_MERGE) prefetch_after_merge<N>(lookup, sym, prev, next, n, p, best[p]);
    }
  }
  size_t k = 0;
  for (size_t i = 0; i < n; i = next[i]) sym[k++] = sym[i];
  return k;
}

// The vector tiers' loop for pieces of up to VECTOR_MAX ids with a pair table. Each pair is
// one key, its merged id above its position (all ones when it does not merge), so the
// smallest key is the rule's choice, lowest merged id and leftmost on ties, and a vector
// minimum over keys held in NV registers finds it in place of the scalar rescan or the
// heap; a key is replaced by a masked move, never stored and reloaded. A pair table's
// merged ids stay below 2^21, so a key fits 32 bits for 255 positions. AVX-512 tier, first
// call on the multilingual text, one thread, medians of 8 interleaved runs: o200k 97.5 ->
// 84 ms, cl100k 71.7 -> 66 ms (the scan and the small heap before). Measured and not taken:
// keys in memory (one vector load a block, stores forwarded to loads) 2-3 ms slower on
// cl100k's short pieces and equal past 32 ids; one register for up to 16 ids against two:
// equal. What is left of these loops' time is waiting for the pair lookups.
constexpr size_t VECTOR_MAX = 255;
static_assert((PAIR_ID_LIMIT << 8) - 1 < NO_MERGE, "a key must stay below the all-ones none");

// GCC 12 flags the undefined pass-through operand inside its own AVX-512 intrinsics.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The keys of one tier: NV vectors, handed by reference so that no vector crosses the
// generic loop by value.
struct Avx512Keys {
  static constexpr size_t LANES = 16;
  using V = __m512i;
  template <size_t NV>
  QUORVEL_TARGET_AVX512 static void load(V (&v)[NV], const uint32_t* key) {
    for (size_t b = 0; b < NV; ++b) v[b] = _mm512_load_si512(key + LANES * b);
  }
  template <size_t NV>
  QUORVEL_TARGET_AVX512 static uint32_t lowest(const V (&v)[NV]) {
    V low = v[0];
    for (size_t b = 1; b < NV; ++b) low = _mm512_min_epu32(low, v[b]);
    return _mm512_reduce_min_epu32(low);
  }
  template <size_t NV>
  QUORVEL_TARGET_AVX512 static void put(V (&v)[NV], size_t pos, uint32_t key) {
    const V k = _mm512_set1_epi32(static_cast<int>(key));
    for (size_t b = 0; b < NV; ++b) {
      const auto lane = static_cast<__mmask16>(static_cast<uint32_t>((pos >> 4) == b) << (pos & 15));
      v[b] = _mm512_mask_mov_epi32(v[b], lane, k);
    }
  }
};
struct Avx2Keys {
  static constexpr size_t LANES = 8;
  using V = __m256i;
  template <size_t NV>
  QUORVEL_TARGET_AVX2 static void load(V (&v)[NV], const uint32_t* key) {
    for (size_t b = 0; b < NV; ++b) v[b] = _mm256_load_si256(reinterpret_cast<const V*>(key + LANES * b));
  }
  template <size_t NV>
  QUORVEL_TARGET_AVX2 static uint32_t lowest(const V (&v)[NV]) {
    V low = v[0];
    for (size_t b = 1; b < NV; ++b) low = _mm256_min_epu32(low, v[b]);
    __m128i m = _mm_min_epu32(_mm256_castsi256_si128(low), _mm256_extracti128_si256(low, 1));
    m = _mm_min_epu32(m, _mm_shuffle_epi32(m, 0x4E));
    m = _mm_min_epu32(m, _mm_shuffle_epi32(m, 0xB1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(m));
  }
  template <size_t NV>
  QUORVEL_TARGET_AVX2 static void put(V (&v)[NV], size_t pos, uint32_t key) {
    const V k = _mm256_set1_epi32(static_cast<int>(key));
    const V lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (size_t b = 0; b < NV; ++b) {
      const V at = _mm256_set1_epi32(static_cast<int>(pos - LANES * b));  // no lane when outside
      v[b] = _mm256_blendv_epi8(v[b], k, _mm256_cmpeq_epi32(lanes, at));
    }
  }
};

// Inlined whole into each tier's entry below, whose target its vector steps need.
template <class Keys, size_t NV, class Lookup>
inline size_t vector_merge_n(uint32_t* sym, size_t n, Lookup lookup) {
  constexpr size_t CAP = Keys::LANES * NV;
  static_assert(CAP <= VECTOR_MAX + 1);
  if (n > CAP) __builtin_unreachable();  // the callers' ranges
  alignas(64) uint32_t key[CAP];
  uint8_t next[CAP], prev[CAP];
  for (size_t i = 0; i + 1 < n; ++i) lookup.prefetch(sym[i], sym[i + 1]);
  uint32_t none = NO_MERGE;
  for (size_t i = 0; i + 1 < n; ++i) {
    const uint32_t m = lookup(sym[i], sym[i + 1]);
    key[i] = m == NO_MERGE ? NO_MERGE : (m << 8) | static_cast<uint32_t>(i);
    none &= m;
  }
  if (none == NO_MERGE) return n;  // as in the scan: binary input seldom merges
  for (size_t i = n - 1; i < CAP; ++i) key[i] = NO_MERGE;
  for (size_t i = 0; i < n; ++i) {
    next[i] = static_cast<uint8_t>(i + 1);
    prev[i] = static_cast<uint8_t>(i == 0 ? 255 : i - 1);
  }
  for (size_t i = 0; i + 1 < n; ++i) {
    if (key[i] == NO_MERGE) continue;
    if (i > 0) lookup.prefetch(sym[i - 1], key[i] >> 8);
    if (i + 2 < n) lookup.prefetch(key[i] >> 8, sym[i + 2]);
  }
  typename Keys::V keys[NV];
  Keys::load(keys, key);
  const auto put = [&keys](size_t pos, uint32_t merged) {
    Keys::put(keys, pos, merged == NO_MERGE ? NO_MERGE : (merged << 8) | static_cast<uint32_t>(pos));
  };
  for (;;) {
    const uint32_t k = Keys::lowest(keys);
    if (k == NO_MERGE) break;
    const size_t i = k & 0xFF;
    const uint32_t m = k >> 8;
    sym[i] = m;
    const size_t j = next[i];  // the right neighbour disappears
    const size_t q = next[j];
    next[i] = static_cast<uint8_t>(q);
    prev[j] = static_cast<uint8_t>(j);  // a position that is its own left neighbour is gone
    put(j, NO_MERGE);
    const size_t p = prev[i];
    if (q < n) lookup.prefetch(m, sym[q]);
    if (p < n) lookup.prefetch(sym[p], m);
    uint32_t mi = NO_MERGE;
    if (q < n) {
      prev[q] = static_cast<uint8_t>(i);
      mi = lookup.after_merge(m, sym[q]);
    }
    put(i, mi);
    uint32_t mp = NO_MERGE;
    if (p < n) {
      mp = lookup.after_merge(sym[p], m);
      put(p, mp);
    }
    if (mi != NO_MERGE) prefetch_after_merge<CAP>(lookup, sym, prev, next, n, i, mi);
    if (mp != NO_MERGE) prefetch_after_merge<CAP>(lookup, sym, prev, next, n, p, mp);
  }
  size_t c = 0;
  for (size_t i = 0; i < n; ++i) {
    if (prev[i] != i) sym[c++] = sym[i];
  }
  return c;
}

template <size_t NV>
QUORVEL_TARGET_AVX512 __attribute__((flatten)) size_t vector_merge_avx512(const PairRanks& pr, uint32_t* sym,
                                                                          size_t n) {
  return vector_merge_n<Avx512Keys, NV>(sym, n, RanksLookup{pr});
}
template <size_t NV>
QUORVEL_TARGET_AVX2 __attribute__((flatten)) size_t vector_merge_avx2(const PairRanks& pr, uint32_t* sym, size_t n) {
  return vector_merge_n<Avx2Keys, NV>(sym, n, RanksLookup{pr});
}
#pragma GCC diagnostic pop

// AVX2 holds half the keys a register, and its vector loop takes pieces of up to 64 ids
// (eight registers of keys), the small heap longer ones. On the AVX2 tier, first call on
// the multilingual text, one thread, medians of 10 interleaved runs against the scalar
// loops: o200k 118.7 -> 110.7 ms, cl100k 89.6 -> 81.9 ms; a limit of 32, 64, 128 or 255
// ids: o200k 89.9-94.2 ms, equal within the noise (medians of 8).
constexpr size_t AVX2_VECTOR_MAX = 64;

// Pieces of 2..detail::vector_merge_limit(avx512) ids.
size_t vector_merge(const PairRanks& pr, uint32_t* sym, size_t n, bool avx512) {
  if (avx512) {
    if (n <= 16) return vector_merge_avx512<1>(pr, sym, n);
    if (n <= 32) return vector_merge_avx512<2>(pr, sym, n);
    if (n <= 64) return vector_merge_avx512<4>(pr, sym, n);
    if (n <= 128) return vector_merge_avx512<8>(pr, sym, n);
    return vector_merge_avx512<16>(pr, sym, n);
  }
  if (n <= 16) return vector_merge_avx2<2>(pr, sym, n);
  if (n <= 32) return vector_merge_avx2<4>(pr, sym, n);
  return vector_merge_avx2<8>(pr, sym, n);
}

// Pieces of 2..16 ids. (The AVX-512 tier has every feature of the AVX2 one.)
size_t merge_short(const PairRanks& pr, uint32_t* sym, size_t n) {
  if (cpu::has_avx2_tier()) return vector_merge(pr, sym, n, cpu::has_avx512_tier());
  return scan_merge<16, true>(sym, n, RanksLookup{pr});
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
template <class P, class Lookup, class Check = NoCheck>
size_t heap_merge(uint32_t* sym, size_t n, Lookup lookup, std::vector<typename P::Pos>& next,
                  std::vector<typename P::Pos>& prev, std::vector<typename P::Entry>& heap, Check check = {}) {
  using Pos = typename P::Pos;
  next.resize(n);
  prev.resize(n);
  for (size_t i = 0; i < n; ++i) {
    next[i] = i + 1 < n ? static_cast<Pos>(i + 1) : P::NONE;
    prev[i] = i == 0 ? P::NONE : static_cast<Pos>(i - 1);
  }
  heap.clear();
  for (size_t i = 0; i + 1 < n; ++i) {
    check(i);
    const uint32_t m = lookup(sym[i], sym[i + 1]);
    if (m == NO_MERGE) continue;
    heap.push_back(P::make(m, static_cast<Pos>(i)));
  }
  const std::greater<typename P::Entry> cmp;
  std::make_heap(heap.begin(), heap.end(), cmp);
  for (size_t pops = 1; !heap.empty(); ++pops) {
    check(pops);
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

// Pieces of up to SMALL_HEAP_MAX ids: the binary heap on arrays held by the call, with
// one-byte links. As in the queue below, a position's merged id is always that of the
// pair it starts, NO_MERGE once it is gone or has no right neighbour, so a heap entry is
// current exactly when it still equals it: no pair is looked up again to discard a stale
// entry, and pairs next to a merge ask the filter first. The distinct pieces of 33-255
// bytes of the multilingual text merged one after another, best of 9, against the heap on
// vectors it replaced: o200k 12.4 -> 10.1 ms, cl100k 2.84 -> 2.15 ms, r50k 1.56 -> 1.18 ms
// (o200k: 278 -> 246 instructions a merge).
constexpr size_t SMALL_HEAP_MAX = 255;

template <class Lookup>
size_t small_heap_merge(uint32_t* sym, size_t n, Lookup lookup) {
  constexpr uint8_t NONE = 255;
  uint8_t next[SMALL_HEAP_MAX], prev[SMALL_HEAP_MAX];
  uint32_t merged[SMALL_HEAP_MAX];
  // Every merge pushes at most two entries onto the first n - 1.
  uint64_t heap[3 * SMALL_HEAP_MAX];
  size_t h = 0;
  for (size_t i = 0; i + 1 < n; ++i) lookup.prefetch(sym[i], sym[i + 1]);
  for (size_t i = 0; i < n; ++i) {
    next[i] = static_cast<uint8_t>(i + 1);
    prev[i] = i == 0 ? NONE : static_cast<uint8_t>(i - 1);
  }
  merged[n - 1] = NO_MERGE;
  for (size_t i = 0; i + 1 < n; ++i) {
    const uint32_t m = lookup(sym[i], sym[i + 1]);
    merged[i] = m;
    if (m == NO_MERGE) continue;
    heap[h++] = (static_cast<uint64_t>(m) << 32) | i;
    if (i > 0) lookup.prefetch(sym[i - 1], m);
    if (i + 2 < n) lookup.prefetch(m, sym[i + 2]);
  }
  if (h == 0) return n;
  const std::greater<uint64_t> cmp;
  std::make_heap(heap, heap + h, cmp);
  while (h > 0) {
    std::pop_heap(heap, heap + h, cmp);
    const uint64_t e = heap[--h];
    const size_t pos = static_cast<uint32_t>(e);
    const uint32_t m = static_cast<uint32_t>(e >> 32);
    if (merged[pos] != m) continue;
    const size_t r = next[pos];
    const size_t q = next[r];
    sym[pos] = m;
    next[pos] = static_cast<uint8_t>(q);
    if (q < n) prev[q] = static_cast<uint8_t>(pos);
    merged[r] = NO_MERGE;
    prev[r] = static_cast<uint8_t>(r);  // a position that is its own left neighbour is gone
    const size_t p = prev[pos];
    if (p != NONE) {
      const uint32_t m2 = lookup.after_merge(sym[p], m);
      merged[p] = m2;
      if (m2 != NO_MERGE) {
        heap[h++] = (static_cast<uint64_t>(m2) << 32) | p;
        std::push_heap(heap, heap + h, cmp);
        if (prev[p] != NONE) lookup.prefetch(sym[prev[p]], m2);
        if (q < n) lookup.prefetch(m2, sym[q]);
      }
    }
    const uint32_t m3 = q < n ? lookup.after_merge(m, sym[q]) : NO_MERGE;
    merged[pos] = m3;
    if (m3 != NO_MERGE) {
      heap[h++] = (static_cast<uint64_t>(m3) << 32) | pos;
      std::push_heap(heap, heap + h, cmp);
      if (p != NONE) lookup.prefetch(sym[p], m3);
      if (next[q] < n) lookup.prefetch(m3, sym[next[q]]);
    }
  }
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) {
    if (prev[i] != i) sym[k++] = sym[i];
  }
  return k;
}

// Long pieces: the same rule on a RankQueue. A node's merged id is always that of the pair
// (node, next), NO_MERGE when there is none or the node is gone, so a queue entry is
// current exactly when it still equals it: no lookup is repeated to discard a stale entry.
template <class Lookup, class Check = NoCheck>
size_t queue_merge(uint32_t* sym, size_t n, Lookup lookup, MergeScratch& s, Check check = {}) {
  constexpr uint32_t NONE = 0xFFFFFFFFu;
  // A run with no merge at all (spaces in some vocabularies) ends here, before the nodes
  // of a long piece are written.
  size_t first = 0;
  while (first + 1 < n && lookup(sym[first], sym[first + 1]) == NO_MERGE) check(++first);
  if (first + 1 >= n) return n;
  if constexpr (std::is_same_v<Check, NoCheck>) {
    s.nodes.resize(n);
  } else if (s.nodes.size() < n) {
    // In steps that look: the kernel maps the nodes as they are first written (those of a
    // token of 36 MiB, 576 MiB, took 0.5-1.5 s).
    s.nodes.reserve(n);
    while (s.nodes.size() < n) {
      check(0);
      s.nodes.resize(std::min(n, s.nodes.size() + (size_t{1} << 20)));
    }
  }
  MergeNode* node = s.nodes.data();
  RankQueue& queue = s.queue;
  queue.clear();
  for (size_t i = 0; i < n; ++i) {
    check(i);
    node[i].sym = sym[i];
    node[i].next = i + 1 < n ? static_cast<uint32_t>(i + 1) : NONE;
    node[i].prev = i == 0 ? NONE : static_cast<uint32_t>(i - 1);
    node[i].merged = NO_MERGE;
  }
  for (size_t i = first; i + 1 < n; ++i) {
    check(i);
    const uint32_t m = lookup(sym[i], sym[i + 1]);
    node[i].merged = m;
    if (m != NO_MERGE) queue.push(m, static_cast<uint32_t>(i));
  }
  uint32_t m, pos;
  for (size_t pops = 1; queue.pop(m, pos); ++pops) {
    check(pops);
    // Lists are read in position order but sparsely: fetch a coming node (and its right
    // neighbour, nearly always the next line or the same) before it is needed.
    if (const uint32_t a = queue.ahead(); a != NONE) {
      __builtin_prefetch(node + a, 1);
      __builtin_prefetch(node + a + 1, 1);
    }
    MergeNode& at = node[pos];
    if (at.merged != m) continue;
    const uint32_t r = at.next;
    MergeNode& right = node[r];
    const uint32_t q = right.next;
    at.sym = m;
    at.next = q;
    right.next = NONE;
    right.prev = r;  // a node that is its own left neighbour is gone
    right.merged = NO_MERGE;
    if (q != NONE) node[q].prev = pos;
    if (at.prev != NONE) {
      MergeNode& left = node[at.prev];
      left.merged = lookup(left.sym, m);
      if (left.merged != NO_MERGE) queue.push(left.merged, at.prev);
    }
    at.merged = q != NONE ? lookup(m, node[q].sym) : NO_MERGE;
    if (at.merged != NO_MERGE) queue.push(at.merged, pos);
  }
  // Merges keep the order, so the live nodes in index order are the result; reading them
  // so needs no chain of dependent loads through the links.
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) {
    if (node[i].prev != i) sym[k++] = node[i].sym;
  }
  return k;
}

// Longest piece for the scan: past it the rescan of every best value per merge costs more
// than a queue.
constexpr size_t SCAN_MAX = 32;

// Shortest piece for the queue; below it the binary heap, small enough to stay in the
// first-level cache, costs less than the lists. Queue against heap, MB/s ratio on r50k
// (digits / one letter / random bytes): 48 ids 0.90 / 0.88 / 0.72, 192 ids 1.08 / 1.03 /
// 0.77, 384 ids 1.47 / 1.17 / 0.75, 768 ids 1.60 / 2.94 / 1.20, 6144 ids 2.69 / 4.10 / 1.21;
// words of 33-64 bytes of the multilingual corpus on o200k 0.77. The heap is the small one,
// whose one-byte links end it here.
constexpr size_t QUEUE_MIN = SMALL_HEAP_MAX + 1;

template <class Lookup, class Check = NoCheck>
size_t merge_any(uint32_t* sym, size_t n, Lookup lookup, MergeScratch& scratch, Check check = {}) {
  if (n < 2) return n;
  if (n <= SCAN_MAX) return scan_merge<32, true>(sym, n, lookup);
  if (n < QUEUE_MIN) return small_heap_merge(sym, n, lookup);
  if (n < NarrowPos::NONE) return queue_merge(sym, n, lookup, scratch, check);
  std::vector<uint64_t> next, prev;
  std::vector<unsigned __int128> heap;
  return heap_merge<WidePos>(sym, n, lookup, next, prev, heap, check);
}

#if QUORVEL_TEST_HOOKS
// The loops as they were before the queue and the prefetches: what the tests hold the
// loops above to.
template <class Lookup>
size_t reference_merge_any(uint32_t* sym, size_t n, Lookup lookup, MergeScratch& scratch) {
  if (n < 2) return n;
  if (n <= 32) return scan_merge<32, false>(sym, n, lookup);
  if (n < NarrowPos::NONE) {
    return heap_merge<NarrowPos>(sym, n, lookup, scratch.next, scratch.prev, scratch.heap);
  }
  std::vector<uint64_t> next, prev;
  std::vector<unsigned __int128> heap;
  return heap_merge<WidePos>(sym, n, lookup, next, prev, heap);
}
#endif

}  // namespace

namespace detail {
size_t vector_merge_limit(bool avx512) { return avx512 ? VECTOR_MAX : AVX2_VECTOR_MAX; }
#if QUORVEL_TEST_HOOKS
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
  return scan_merge<32, true>(symbols, n, MapLookup{merges});
}
size_t queue_merge_map(const MergeMap& merges, uint32_t* symbols, size_t n, MergeScratch& s) {
  if (n < 2) return n;
  return queue_merge(symbols, n, MapLookup{merges}, s);
}
size_t reference_merge(const MergeMap& merges, uint32_t* symbols, size_t n, MergeScratch& s) {
  return reference_merge_any(symbols, n, MapLookup{merges}, s);
}
size_t reference_merge_with_pair_ranks(const PairRanks& pair_ranks, uint32_t* symbols, size_t n, MergeScratch& s) {
  return reference_merge_any(symbols, n, RanksLookup{pair_ranks}, s);
}
size_t scalar_merge_with_pair_ranks(const PairRanks& pair_ranks, uint32_t* symbols, size_t n, MergeScratch& s) {
  return merge_any(symbols, n, RanksLookup{pair_ranks}, s);
}
size_t vector_merge_with_pair_ranks(const PairRanks& pair_ranks, uint32_t* symbols, size_t n, bool avx512) {
  if (n < 2) return n;
  if (n > vector_merge_limit(avx512) || !(avx512 ? cpu::has_avx512_tier() : cpu::has_avx2_tier())) {
    internal_error("vector merge out of its range");
  }
  return vector_merge(pair_ranks, symbols, n, avx512);
}
#endif
}  // namespace detail

size_t apply_merges(const MergeMap& merges, uint32_t* symbols, size_t n, MergeScratch& scratch) {
  return merge_any(symbols, n, MapLookup{merges}, scratch);
}

size_t apply_merges_with_pair_ranks(const PairRanks& pair_ranks, uint32_t* symbols, size_t n, MergeScratch& scratch) {
  if (n >= 2 && cpu::has_avx2_tier()) {
    const bool avx512 = cpu::has_avx512_tier();
    if (n <= detail::vector_merge_limit(avx512)) return vector_merge(pair_ranks, symbols, n, avx512);
  }
  return merge_any(symbols, n, RanksLookup{pair_ranks}, scratch);
}

void apply_merges(const MergeMap& merges, std::vector<uint32_t>& symbols, MergeScratch& scratch) {
  symbols.resize(apply_merges(merges, symbols.data(), symbols.size(), scratch));
}

void apply_merges(const MergeMap& merges, std::vector<uint32_t>& symbols, MergeScratch& scratch, Interrupt* interrupt) {
  symbols.resize(merge_any(symbols.data(), symbols.size(), MapLookup{merges}, scratch, InterruptCheck{interrupt}));
}

void apply_merges_with_pair_ranks(const PairRanks& pair_ranks, std::vector<uint32_t>& symbols, MergeScratch& scratch) {
  symbols.resize(apply_merges_with_pair_ranks(pair_ranks, symbols.data(), symbols.size(), scratch));
}

// The merge waits on lookups it requests ahead. An exact tiling of the piece by vocabulary
// tokens with backtracking, in its place, waited on dependent ones: 0.78x on the new pieces
// of o200k first calls (medians of 8 paired runs, both test corpora).
size_t encode_short_piece(const uint32_t* byte_remapping, const PairRanks* pair_ranks, const MergeMap& merges,
                          const uint8_t* piece, size_t len, uint32_t out[16]) {
  if (byte_remapping) {
    for (size_t i = 0; i < len; ++i) out[i] = byte_remapping[piece[i]];
  } else {
    for (size_t i = 0; i < len; ++i) out[i] = piece[i];
  }
  if (len < 2) return len;
  return pair_ranks ? merge_short(*pair_ranks, out, len) : scan_merge<16, true>(out, len, MapLookup{merges});
}

size_t encode_short_key(const uint32_t* byte_remapping, const PairRanks* pair_ranks, const MergeMap& merges,
                        uint64_t key_lo, uint64_t key_hi, size_t len, uint32_t out[16]) {
  // Pieces of binary input are new and seldom merge (nine in ten of random bytes' pieces
  // of 2..8 bytes never do), and their lengths vary at random: every pair of the first
  // eight bytes is looked up, the ones past the piece masked, with no branch on the
  // length and no loop that ends on it. With the key's validity check and the ids written
  // straight to the output, r50k on random bytes, one thread, medians of 6 paired runs
  // (machine loaded): 1 MB cold 24.4 -> 27.4 MB/s, 8 MB 26.2 -> 27.7 MB/s.
  if (pair_ranks != nullptr && len <= 8) {
    uint32_t ids[8];
    uint32_t any = 0;
    for (int k = 0; k < 8; ++k) {
      const uint32_t b = (key_lo >> (8 * k)) & 0xFF;
      ids[k] = byte_remapping ? byte_remapping[b] : b;
      any |= ids[k];
    }
    if ((any >> PAIR_DENSE_BITS) == 0) {
      uint32_t lowest = NO_MERGE;
      for (size_t k = 0; k < 7; ++k) {
        // All ones past the piece; written as a mask, since a select became a branch.
        const uint32_t past = 0u - static_cast<uint32_t>(k + 1 >= len);
        lowest = std::min(lowest, pair_ranks->dense[(ids[k] << PAIR_DENSE_BITS) | ids[k + 1]] | past);
      }
      std::memcpy(out, ids, sizeof ids);
      if (lowest == NO_MERGE) return len;
      return merge_short(*pair_ranks, out, len);
    }
  }
  uint8_t piece[16];
  std::memcpy(piece, &key_lo, 8);
  std::memcpy(piece + 8, &key_hi, 8);
  return encode_short_piece(byte_remapping, pair_ranks, merges, piece, len, out);
}

}  // namespace quorvel
