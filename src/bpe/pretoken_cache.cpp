/*
 * Maps 128-bit keys to two value words in an open-addressed table that doubles as it fills. Slots
 * are taken in even/odd pairs: a hash picks its home pair, and probing moves on one pair at a
 * time, wrapping round. Inserts probe for the key first, then overwrite its slot or fill the empty
 * one, growing beforehand if needed. Entries are not removed one by one here, so a probe may stop
 * at the first empty slot.
 */
#include "bpe/pretoken_cache.hpp"

#include <bit>
#include <cstring>
#include <utility>

#include "pretokenize/pretoken_record.hpp"
#include "platform/cpu_features.hpp"
#include "platform/memory.hpp"
#include "util/internal_error.hpp"

namespace quorvel {
namespace {

constexpr uint64_t MAX_ALIGN = uint64_t{2} << 20;

struct Layout {
  uint64_t bytes;
  uint64_t align;
};

// Tables up to 2 MiB are aligned to their own size, larger ones to 2 MiB (a huge page).
Layout slot_layout(uint64_t slot_count) {
  // Bounds the count first so that the multiplication below cannot wrap.
  if (slot_count > (uint64_t{1} << 58)) internal_error("table layout overflow");
  const uint64_t bytes = slot_count * sizeof(CacheSlot);
  // For example, 96 bytes align to 128, while 3 MiB would round to 4 MiB and is capped at 2 MiB.
  uint64_t align = bytes <= 64 ? 64 : std::bit_ceil(bytes);
  if (align > MAX_ALIGN) align = MAX_ALIGN;
  if (bytes > (uint64_t{1} << 63) - align) internal_error("table layout overflow");
  return {bytes, align};
}

// An all-zero key marks a free slot, so such a key cannot be stored; fresh tables must therefore
// be zeroed.
inline bool slot_empty(const CacheSlot& s) { return (s.key_lo | s.key_hi) == 0; }

// First empty slot of a key's probe sequence; the caller knows the key is absent.
inline uint64_t first_empty(const PretokenCache& c, uint64_t hash) {
  // With 8 slots and hash 13, 13 & 7 is 5 and clearing the low bit gives 4, so the pairs visited
  // start at 4, 6, 0, 2. The loop ends only if some slot is empty.
  for (uint64_t i = hash & c.index_mask & ~uint64_t{1};; i = (i + 2) & c.index_mask) {
    if (slot_empty(c.slots[i])) return i;
    if (slot_empty(c.slots[i + 1])) return i + 1;
  }
}

inline void write_slot(CacheSlot& s, uint64_t lo, uint64_t hi, uint64_t v0, uint64_t v1) {
  s.key_lo = lo;
  s.key_hi = hi;
  s.value0 = v0;
  s.value1 = v1;
}

}  // namespace

// Tables of whole huge pages are mapped on their own: freed (a worker copy's, after a
// large call), a table in the allocator's heap stayed resident, free, in the heap of the
// thread that made it, where only that heap's later blocks could use it.
CacheSlot* alloc_cache_slots(uint64_t slot_count) {
  const Layout l = slot_layout(slot_count);
  if (l.bytes >= HUGE_PAGE_SIZE) return static_cast<CacheSlot*>(zeroed_huge_pages_alloc(l.bytes));
  void* p = aligned_block_alloc(l.bytes, l.align);
  advise_huge_pages(p, l.bytes);
  std::memset(p, 0, l.bytes);
  return static_cast<CacheSlot*>(p);
}

void free_cache_slots(CacheSlot* slots, uint64_t slot_count) {
  if (slots == nullptr) return;
  // The size is worked out again to pick the matching release call, so slot_count must be the one
  // the table was allocated with.
  const Layout l = slot_layout(slot_count);
  if (l.bytes >= HUGE_PAGE_SIZE) {
    zeroed_huge_pages_free(slots, l.bytes);
  } else {
    aligned_block_free(slots);
  }
}

PretokenCache new_pretoken_cache(uint64_t slot_count) {
  // Masking replaces modulo, which needs a power of two, and a probe reads slots i and i + 1,
  // which needs at least two.
  if (slot_count < 2 || !std::has_single_bit(slot_count)) {
    internal_error("pretoken cache size must be a power of two");
  }
  PretokenCache c;
  c.slots = alloc_cache_slots(slot_count);
  c.slot_count = slot_count;
  c.index_mask = slot_count - 1;
  c.entry_count = 0;
  return c;
}

PretokenCache::PretokenCache(PretokenCache&& o) noexcept
    : slots(std::exchange(o.slots, nullptr)),
      slot_count(std::exchange(o.slot_count, 0)),
      index_mask(std::exchange(o.index_mask, 0)),
      entry_count(std::exchange(o.entry_count, 0)) {}

PretokenCache& PretokenCache::operator=(PretokenCache&& o) noexcept {
  // Without this test a self-move would free the table and keep pointing at it.
  if (this != &o) {
    free_cache_slots(slots, slot_count);
    slots = std::exchange(o.slots, nullptr);
    slot_count = std::exchange(o.slot_count, 0);
    index_mask = std::exchange(o.index_mask, 0);
    entry_count = std::exchange(o.entry_count, 0);
  }
  return *this;
}

PretokenCache::~PretokenCache() { free_cache_slots(slots, slot_count); }

void grow_pretoken_cache(PretokenCache& c) {
  if (c.slot_count > (uint64_t{1} << 62)) internal_error("table layout overflow");
  PretokenCache grown = new_pretoken_cache(c.slot_count * 2);
  const bool crc = cpu::has_sse42();
  for (uint64_t i = 0; i < c.slot_count; ++i) {
    const CacheSlot& s = c.slots[i];
    if (slot_empty(s)) continue;
    // Slots hold no hash, so it is recomputed from the key; it must equal the hash callers probe
    // with, or moved entries would not be found.
    const uint64_t h = crc ? pretoken_hash_crc(s.key_lo, s.key_hi) : pretoken_hash_mul(s.key_lo, s.key_hi);
    grown.slots[first_empty(grown, h)] = s;
  }
  grown.entry_count = c.entry_count;
  c = std::move(grown);
}

// Swaps an entry found further along into its home pair and returns its new index. The displaced
// entry lands later on a probe path that already passes through this pair, and no slot is emptied,
// so both stay reachable.
uint64_t promote_to_home(PretokenCache& c, uint64_t index, uint64_t hash) {
  const uint64_t home = hash & c.index_mask & ~uint64_t{1};
  if ((index & ~uint64_t{1}) == home) return index;
  uint64_t victim = home + 1;
  const CacheSlot& even = c.slots[home];
  // An even-slot entry that belongs to another pair is evicted first; otherwise the odd slot gives
  // way.
  if ((pretoken_hash(even.key_lo, even.key_hi) & c.index_mask & ~uint64_t{1}) != home) victim = home;
  std::swap(c.slots[victim], c.slots[index]);
  return victim;
}

void pretoken_cache_insert(PretokenCache& c, uint64_t key_lo, uint64_t key_hi, uint64_t hash, uint64_t value0,
                           uint64_t value1) {
  const CacheProbe p = probe_pretoken_cache(c, key_lo, key_hi, hash);
  if (p.found) {
    write_slot(c.slots[p.index], key_lo, key_hi, value0, value1);
    return;
  }
  pretoken_cache_insert_absent(c, key_lo, key_hi, hash, p.index, value0, value1);
}

void pretoken_cache_insert_absent(PretokenCache& c, uint64_t key_lo, uint64_t key_hi, uint64_t hash,
                                  uint64_t empty_index, uint64_t value0, uint64_t value1) {
  if (pretoken_cache_needs_growth(c)) {
    grow_pretoken_cache(c);
    // Growing moved every entry, so the index from the earlier probe no longer applies.
    empty_index = first_empty(c, hash);
  }
  write_slot(c.slots[empty_index], key_lo, key_hi, value0, value1);
  ++c.entry_count;
}

}  // namespace quorvel
