// Short pretokens that one worker of a tokenizer merged, for its other workers to copy
// instead of merging them again. Each worker keeps its own pretoken cache (one probe in
// the hot loop); without this table, eight workers each merged every word of a batch
// themselves, and took several calls to learn what one thread learns in one.
#pragma once
#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

namespace quorvel {

// Fixed-size, insert-only, lock-free: entries are written once and never move. A full
// probe run, or a key another thread is writing, drops the entry (it is a hint: a worker
// that misses merges the piece itself). Entries are also listed in publication order, so
// that a worker can copy what the others learned since it last looked.
class SharedPretokens {
 public:
  // `slot_count` a power of two; its pages are taken only as entries land on them.
  explicit SharedPretokens(uint64_t slot_count);
  ~SharedPretokens();
  SharedPretokens(const SharedPretokens&) = delete;
  SharedPretokens& operator=(const SharedPretokens&) = delete;

  // The value words a worker published for the packed key (its pretoken_hash), or false.
  bool find(uint64_t key_lo, uint64_t key_hi, uint64_t hash, uint64_t& value0, uint64_t& value1) const;
  // Offers inline value words (value0 never 0; never spilled ones, whose offsets point
  // into one worker's id pool).
  void publish(uint64_t key_lo, uint64_t key_hi, uint64_t hash, uint64_t value0, uint64_t value1);

  uint64_t slot_count() const { return mask_ + 1; }

  // Entries published so far (some of the last may still be being written).
  uint64_t published() const { return published_.load(std::memory_order_acquire); }
  // Calls take(key_lo, key_hi, value0, value1) for the entries published from the
  // `from`-th on, in order, up to the first still being written; returns where it stopped.
  template <class Take>
  uint64_t take_since(uint64_t from, Take&& take) const {
    const uint64_t end = published();
    for (uint64_t i = from; i < end; ++i) {
      const uint64_t slot = std::atomic_ref<uint32_t>(const_cast<uint32_t&>(log_[i])).load(std::memory_order_acquire);
      if (slot == 0) return i;
      const Slot& s = slots_[slot - 1];
      take(s.key_lo, s.key_hi, s.value0, s.value1);
    }
    return end;
  }

 private:
  // key_hi claims a slot (never 0 for a key: it holds the length); value0 is stored last
  // and read first, so a reader that sees it sees the whole entry.
  struct Slot {
    uint64_t key_hi;
    uint64_t key_lo;
    uint64_t value1;
    uint64_t value0;
  };
  Slot* slots_;
  uint32_t* log_;  // 1 + slot index of each entry in publication order; 0 while written
  uint64_t mask_;
  alignas(64) std::atomic<uint64_t> published_{0};
};

// The same for pretokens of 16 bytes or more, whose bytes and ids of any length live in
// an arena of fixed size beside the slots; an entry that finds no room is dropped.
class SharedLongPretokens {
 public:
  SharedLongPretokens(uint64_t slot_count, uint64_t arena_words);
  ~SharedLongPretokens();
  SharedLongPretokens(const SharedLongPretokens&) = delete;
  SharedLongPretokens& operator=(const SharedLongPretokens&) = delete;

  // The published ids of `bytes` (its BytesHash), or an empty span.
  std::span<const uint32_t> find(std::string_view bytes, uint64_t hash) const;
  void publish(std::string_view bytes, uint64_t hash, const uint32_t* ids, uint32_t count);

  uint64_t published() const { return published_.load(std::memory_order_acquire); }
  // As SharedPretokens::take_since, with take(bytes, ids).
  template <class Take>
  uint64_t take_since(uint64_t from, Take&& take) const {
    const uint64_t end = published();
    for (uint64_t i = from; i < end; ++i) {
      const uint64_t slot = std::atomic_ref<uint32_t>(const_cast<uint32_t&>(log_[i])).load(std::memory_order_acquire);
      if (slot == 0) return i;
      const Entry e = entry_at(slots_[slot - 1].offset);
      take(e.bytes, e.ids);
    }
    return end;
  }

 private:
  struct Slot {
    uint64_t tag;     // hash with bit 0 set: claims the slot
    uint64_t offset;  // 1 + arena index of the entry; 0 while it is written
  };
  struct Entry {
    std::string_view bytes;
    std::span<const uint32_t> ids;
  };
  // Arena entry: byte length, id count, the bytes padded to whole words, the ids.
  Entry entry_at(uint64_t offset) const;

  Slot* slots_;
  uint32_t* log_;
  uint32_t* arena_;
  uint64_t mask_;
  uint64_t arena_words_;
  alignas(64) std::atomic<uint64_t> published_{0};
  alignas(64) std::atomic<uint64_t> arena_used_{0};
};

// Sizes of the tables each batch tokenizer shares among its workers (figures beside them).
uint64_t shared_pretoken_slots();
uint64_t shared_long_pretoken_slots();
uint64_t shared_long_pretoken_arena_words();

// What the workers of one batch tokenizer share.
struct SharedPretokenTables {
  explicit SharedPretokenTables(uint64_t short_slots = shared_pretoken_slots(),
                                uint64_t long_slots = shared_long_pretoken_slots(),
                                uint64_t long_arena_words = shared_long_pretoken_arena_words())
      : short_pieces(short_slots), long_pieces(long_slots, long_arena_words) {}
  SharedPretokens short_pieces;
  SharedLongPretokens long_pieces;
};

}  // namespace quorvel
