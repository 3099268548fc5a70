// Per-tokenizer open-addressing cache: a pretoken of 1..15 bytes (packed key) to its ids.
// Slots are 32 bytes, so an even/odd slot pair is one 64-byte line: the probe unit.
#pragma once
#include <cstddef>
#include <cstdint>

#include "pretokenize/prefetch.hpp"

namespace quorvel {

struct CacheSlot {
  uint64_t key_lo;
  uint64_t key_hi;
  uint64_t value0;
  uint64_t value1;
};
static_assert(sizeof(CacheSlot) == 32);

inline constexpr uint64_t MIN_CACHE_SLOTS = 65536;

// Owns its slot array; moved, never copied.
struct PretokenCache {
  CacheSlot* slots = nullptr;
  uint64_t slot_count = 0;
  uint64_t index_mask = 0;
  uint64_t entry_count = 0;

  PretokenCache() = default;
  PretokenCache(const PretokenCache&) = delete;
  PretokenCache& operator=(const PretokenCache&) = delete;
  PretokenCache(PretokenCache&& o) noexcept;
  PretokenCache& operator=(PretokenCache&& o) noexcept;
  ~PretokenCache();
};

// Address of the 64-byte line holding the home slot pair of a hash; fillers prefetch it.
inline const CacheSlot* home_pair(const PretokenCache& cache, uint64_t hash) {
  return cache.slots + (hash & cache.index_mask & ~uint64_t{1});
}

// What the chunk fillers prefetch: home_pair of each short pretoken's hash.
inline PrefetchTarget prefetch_target(const PretokenCache& cache) {
  static_assert(sizeof(CacheSlot) == 32, "prefetch_address shifts by 5");
  return {reinterpret_cast<const uint8_t*>(cache.slots), (cache.index_mask & ~uint64_t{1}) << 5};
}

// Zero-filled slot array aligned to its size (64 bytes .. 2 MiB), huge pages advised.
// Throws InternalError "table layout overflow" for impossible sizes, std::bad_alloc when
// memory runs out.
CacheSlot* alloc_cache_slots(uint64_t slot_count);
void free_cache_slots(CacheSlot* slots, uint64_t slot_count);

// An empty cache of `slot_count` slots (a power of two, at least 2).
PretokenCache new_pretoken_cache(uint64_t slot_count);

// Where a probe ended: the slot holding the key, or the empty slot it would go to.
struct CacheProbe {
  uint64_t index;
  bool found;
};

inline CacheProbe probe_pretoken_cache(const PretokenCache& c, uint64_t key_lo, uint64_t key_hi, uint64_t hash) {
  for (uint64_t i = hash & c.index_mask & ~uint64_t{1};; i = (i + 2) & c.index_mask) {
    const CacheSlot* s = c.slots + i;
    if (s[0].key_lo == key_lo && s[0].key_hi == key_hi) return {i, true};
    if (s[1].key_lo == key_lo && s[1].key_hi == key_hi) return {i + 1, true};
    if ((s[0].key_lo | s[0].key_hi) == 0) return {i, false};
    if ((s[1].key_lo | s[1].key_hi) == 0) return {i + 1, false};
  }
}

// Moves the entry at `index`, found past the home pair of its hash, into that pair, and
// the home pair's entry it displaces to `index`: a key found there again then takes the
// hot loop's one probe. Every key stays reachable: all slots from the home pair to
// `index` are occupied, so the displaced key's probe still reaches it without an empty
// slot. It displaces a home-pair entry whose own home is elsewhere when there is one.
// Returns where the entry now is.
uint64_t promote_to_home(PretokenCache& cache, uint64_t index, uint64_t hash);

// True when one more key would pass three quarters of the slots.
inline bool pretoken_cache_needs_growth(const PretokenCache& c) { return 4 * c.entry_count + 4 > 3 * c.slot_count; }

// Doubles the slot count and re-inserts every entry (hashes recomputed with pretoken_hash).
void grow_pretoken_cache(PretokenCache& cache);

// Inserts the key (1..15-byte packed key, its pretoken_hash) or overwrites its values.
// May grow the table: slot pointers taken before are then stale.
void pretoken_cache_insert(PretokenCache& cache, uint64_t key_lo, uint64_t key_hi, uint64_t hash, uint64_t value0,
                           uint64_t value1);

// Inserts a key known to be absent, at `empty_index` (where its probe stopped) unless the
// table must grow first, in which case the key goes to its first empty slot after growth.
void pretoken_cache_insert_absent(PretokenCache& cache, uint64_t key_lo, uint64_t key_hi, uint64_t hash,
                                  uint64_t empty_index, uint64_t value0, uint64_t value1);

// CachedIds: the two value words of an occupied slot. Inline: n (1..4) in bits 0..6,
// id0 in bits 8..31, id1 in bits 32..63 of value0; id2, id3 in value1. Spilled: bit 7 set,
// n in bits 0..6, offset into the tokenizer's id_pool in bits 32..63.
inline constexpr uint32_t INLINE_ID0_MAX = 0xFFFFFF;
inline constexpr uint64_t CACHED_SPILLED = 0x80;

inline bool cached_ids_fit_inline(const uint32_t* ids, size_t n) {
  return n >= 1 && n <= 4 && ids[0] <= INLINE_ID0_MAX;
}
inline void inline_cached_ids(const uint32_t* ids, size_t n, uint64_t& value0, uint64_t& value1) {
  uint32_t w[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < n; ++i) w[i] = ids[i];
  value0 = (static_cast<uint64_t>(w[1]) << 32) | (static_cast<uint64_t>(w[0]) << 8) | n;
  value1 = (static_cast<uint64_t>(w[3]) << 32) | w[2];
}
inline uint64_t spilled_cached_value0(uint32_t offset, size_t n) {
  return (static_cast<uint64_t>(offset) << 32) | CACHED_SPILLED | n;
}
inline size_t cached_count(uint64_t value0) { return value0 & 0x7F; }
inline bool cached_is_spilled(uint64_t value0) { return (value0 & CACHED_SPILLED) != 0; }
inline uint32_t cached_offset(uint64_t value0) { return static_cast<uint32_t>(value0 >> 32); }
// The up to four inline ids, in order (the hot path writes all four unconditionally).
inline void cached_inline_ids(uint64_t value0, uint64_t value1, uint32_t out[4]) {
  out[0] = static_cast<uint32_t>(value0 >> 8) & INLINE_ID0_MAX;
  out[1] = static_cast<uint32_t>(value0 >> 32);
  out[2] = static_cast<uint32_t>(value1);
  out[3] = static_cast<uint32_t>(value1 >> 32);
}

}  // namespace quorvel
