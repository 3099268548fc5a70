#include "bpe/shared_pretokens.hpp"

#include <atomic>
#include <bit>
#include <cstring>

#include "platform/memory.hpp"
#include "util/internal_error.hpp"

namespace quorvel {
namespace {

// Slots a key may look at past its home: bounds a miss in a full table.
constexpr uint64_t PROBE_LIMIT = 8;

inline uint64_t load(const uint64_t& w, std::memory_order o) {
  return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(w)).load(o);
}
inline void store(uint64_t& w, uint64_t v, std::memory_order o) { std::atomic_ref<uint64_t>(w).store(v, o); }

}  // namespace

uint64_t shared_long_pretoken_slots() { return uint64_t{1} << 16; }
uint64_t shared_long_pretoken_arena_words() { return uint64_t{1} << 22; }

uint64_t shared_pretoken_slots() {
  // 131072 slots (4 MiB, pages taken as entries land).
  return uint64_t{1} << 18;
}

SharedPretokens::SharedPretokens(uint64_t slot_count) {
  if (slot_count < 2 || !std::has_single_bit(slot_count) || slot_count > (uint64_t{1} << 31)) {
    internal_error("shared pretoken table size must be a power of two");
  }
  slots_ = static_cast<Slot*>(zeroed_pages_alloc(slot_count * sizeof(Slot)));
  try {
    log_ = static_cast<uint32_t*>(zeroed_pages_alloc(slot_count * sizeof(uint32_t)));
  } catch (...) {
    zeroed_pages_free(slots_, slot_count * sizeof(Slot));
    throw;
  }
  mask_ = slot_count - 1;
}

SharedPretokens::~SharedPretokens() {
  zeroed_pages_free(slots_, (mask_ + 1) * sizeof(Slot));
  zeroed_pages_free(log_, (mask_ + 1) * sizeof(uint32_t));
}

bool SharedPretokens::find(uint64_t key_lo, uint64_t key_hi, uint64_t hash, uint64_t& value0,
                           uint64_t& value1) const {
  uint64_t i = hash & mask_;
  for (uint64_t k = 0; k < PROBE_LIMIT; ++k, i = (i + 1) & mask_) {
    const Slot& s = slots_[i];
    const uint64_t hi = load(s.key_hi, std::memory_order_relaxed);
    if (hi == 0) return false;
    if (hi != key_hi) continue;
    const uint64_t v0 = load(s.value0, std::memory_order_acquire);
    if (v0 == 0 || load(s.key_lo, std::memory_order_relaxed) != key_lo) continue;
    value0 = v0;
    value1 = load(s.value1, std::memory_order_relaxed);
    return true;
  }
  return false;
}

void SharedPretokens::publish(uint64_t key_lo, uint64_t key_hi, uint64_t hash, uint64_t value0, uint64_t value1) {
  uint64_t i = hash & mask_;
  for (uint64_t k = 0; k < PROBE_LIMIT; ++k, i = (i + 1) & mask_) {
    Slot& s = slots_[i];
    uint64_t hi = load(s.key_hi, std::memory_order_relaxed);
    if (hi == 0) {
      if (std::atomic_ref<uint64_t>(s.key_hi).compare_exchange_strong(hi, key_hi, std::memory_order_relaxed)) {
        store(s.key_lo, key_lo, std::memory_order_relaxed);
        store(s.value1, value1, std::memory_order_relaxed);
        store(s.value0, value0, std::memory_order_release);
        // One entry per claimed slot: the log never runs past slot_count.
        const uint64_t n = published_.fetch_add(1, std::memory_order_relaxed);
        std::atomic_ref<uint32_t>(log_[n]).store(static_cast<uint32_t>(i + 1), std::memory_order_release);
        return;
      }
      // Another thread claimed the slot first; `hi` now holds its key_hi.
    }
    if (hi != key_hi) continue;
    const uint64_t v0 = load(s.value0, std::memory_order_acquire);
    // Being written (perhaps this very key), or already here.
    if (v0 == 0 || load(s.key_lo, std::memory_order_relaxed) == key_lo) return;
  }
}

SharedLongPretokens::SharedLongPretokens(uint64_t slot_count, uint64_t arena_words) {
  if (slot_count < 2 || !std::has_single_bit(slot_count) || slot_count > (uint64_t{1} << 31) ||
      arena_words > (uint64_t{1} << 40)) {
    internal_error("shared pretoken table size must be a power of two");
  }
  slots_ = static_cast<Slot*>(zeroed_pages_alloc(slot_count * sizeof(Slot)));
  log_ = nullptr;
  arena_ = nullptr;
  try {
    log_ = static_cast<uint32_t*>(zeroed_pages_alloc(slot_count * sizeof(uint32_t)));
    arena_ = static_cast<uint32_t*>(zeroed_pages_alloc(arena_words * sizeof(uint32_t)));
  } catch (...) {
    zeroed_pages_free(slots_, slot_count * sizeof(Slot));
    if (log_) zeroed_pages_free(log_, slot_count * sizeof(uint32_t));
    throw;
  }
  mask_ = slot_count - 1;
  arena_words_ = arena_words;
}

SharedLongPretokens::~SharedLongPretokens() {
  zeroed_pages_free(slots_, (mask_ + 1) * sizeof(Slot));
  zeroed_pages_free(log_, (mask_ + 1) * sizeof(uint32_t));
  zeroed_pages_free(arena_, arena_words_ * sizeof(uint32_t));
}

SharedLongPretokens::Entry SharedLongPretokens::entry_at(uint64_t offset) const {
  const uint32_t* e = arena_ + (offset - 1);
  const uint32_t len = e[0], count = e[1];
  const uint32_t* ids = e + 2 + (len + 3) / 4;
  return {std::string_view(reinterpret_cast<const char*>(e + 2), len), std::span<const uint32_t>(ids, count)};
}

std::span<const uint32_t> SharedLongPretokens::find(std::string_view bytes, uint64_t hash) const {
  const uint64_t tag = hash | 1;
  uint64_t i = hash & mask_;
  for (uint64_t k = 0; k < PROBE_LIMIT; ++k, i = (i + 1) & mask_) {
    const Slot& s = slots_[i];
    const uint64_t t = load(s.tag, std::memory_order_relaxed);
    if (t == 0) return {};
    if (t != tag) continue;
    const uint64_t off = load(s.offset, std::memory_order_acquire);
    if (off == 0) continue;
    const Entry e = entry_at(off);
    if (e.bytes == bytes) return e.ids;
  }
  return {};
}

void SharedLongPretokens::publish(std::string_view bytes, uint64_t hash, const uint32_t* ids, uint32_t count) {
  if (bytes.size() > UINT32_MAX || count == 0) return;
  const uint64_t tag = hash | 1;
  uint64_t i = hash & mask_;
  uint64_t k = 0;
  for (; k < PROBE_LIMIT; ++k, i = (i + 1) & mask_) {
    uint64_t t = load(slots_[i].tag, std::memory_order_relaxed);
    if (t == 0) {
      if (std::atomic_ref<uint64_t>(slots_[i].tag).compare_exchange_strong(t, tag, std::memory_order_relaxed)) break;
    }
    if (t != tag) continue;
    const uint64_t off = load(slots_[i].offset, std::memory_order_acquire);
    // Being written (perhaps these very bytes), or already here.
    if (off == 0 || entry_at(off).bytes == bytes) return;
  }
  if (k == PROBE_LIMIT) return;
  // The slot is ours; with no room in the arena it stays claimed and empty, which readers
  // step over.
  const uint64_t words = 2 + (bytes.size() + 3) / 4 + count;
  const uint64_t at = arena_used_.fetch_add(words, std::memory_order_relaxed);
  if (at > arena_words_ || words > arena_words_ - at) return;
  uint32_t* e = arena_ + at;
  e[0] = static_cast<uint32_t>(bytes.size());
  e[1] = count;
  std::memcpy(e + 2, bytes.data(), bytes.size());
  std::memcpy(e + 2 + (bytes.size() + 3) / 4, ids, count * sizeof(uint32_t));
  store(slots_[i].offset, at + 1, std::memory_order_release);
  const uint64_t n = published_.fetch_add(1, std::memory_order_relaxed);
  std::atomic_ref<uint32_t>(log_[n]).store(static_cast<uint32_t>(i + 1), std::memory_order_release);
}

}  // namespace quorvel
