// Pretokens that one worker of a batch tokenizer merged, listed for its other workers to
// copy instead of merging them again. Each worker keeps its own pretoken cache (one probe
// in the hot loop); without these lists eight workers each merged every word of a batch
// themselves, and took several calls to learn what one thread learns in one.
#pragma once
#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

namespace quorvel {

// Append-only, lock-free, of fixed capacity: entries are written once and never move; a
// writer reserves its place with one atomic add, and entries past the capacity are
// dropped (a worker that never sees one merges the piece itself). Two workers that merge
// the same piece at once may both list it.
class SharedPretokens {
 public:
  explicit SharedPretokens(uint64_t capacity);
  ~SharedPretokens();
  SharedPretokens(const SharedPretokens&) = delete;
  SharedPretokens& operator=(const SharedPretokens&) = delete;

  // Lists a short pretoken's packed key and inline value words (value0 is never 0; never
  // spilled ones, whose offsets point into one worker's id pool).
  void publish(uint64_t key_lo, uint64_t key_hi, uint64_t value0, uint64_t value1);

  // Entries listed so far (some of the last may still be being written).
  uint64_t published() const;
  // Calls take(key_lo, key_hi, value0, value1) for the entries from the `from`-th on, in
  // order, up to the first still being written; returns where it stopped.
  template <class Take>
  uint64_t take_since(uint64_t from, Take&& take) const {
    const uint64_t end = published();
    for (uint64_t i = from; i < end; ++i) {
      const Entry& e = entries_[i];
      const uint64_t v0 = std::atomic_ref<uint64_t>(const_cast<uint64_t&>(e.value0)).load(std::memory_order_acquire);
      if (v0 == 0) return i;
      take(e.key_lo, e.key_hi, v0, e.value1);
    }
    return end;
  }

 private:
  // value0 is stored last and read first: a reader that sees it sees the whole entry.
  struct Entry {
    uint64_t key_lo;
    uint64_t key_hi;
    uint64_t value1;
    uint64_t value0;
  };
  Entry* entries_;
  uint64_t capacity_;
  alignas(64) std::atomic<uint64_t> reserved_{0};
};

// The same for pieces listed by their bytes, with ids of any length, one after another in
// an arena of words: pretokens of 16 bytes or more, and short ones of more than four ids.
class SharedSpelledPretokens {
 public:
  explicit SharedSpelledPretokens(uint64_t arena_words);
  ~SharedSpelledPretokens();
  SharedSpelledPretokens(const SharedSpelledPretokens&) = delete;
  SharedSpelledPretokens& operator=(const SharedSpelledPretokens&) = delete;

  void publish(std::string_view bytes, const uint32_t* ids, uint32_t count);

  // Arena words listed so far: where a worker that has taken everything stands.
  uint64_t published() const;
  // As SharedPretokens::take_since, with take(bytes, ids) and arena word positions.
  template <class Take>
  uint64_t take_since(uint64_t from, Take&& take) const {
    const uint64_t end = published();
    uint64_t at = from;
    while (at < end) {
      // A reservation that starts on the arena's last word was never written (no entry
      // fits in one word), and its count would lie past the arena.
      if (end - at < 2) return at;
      const uint32_t* e = arena_ + at;
      const uint32_t count = std::atomic_ref<uint32_t>(const_cast<uint32_t&>(e[1])).load(std::memory_order_acquire);
      if (count == 0) return at;
      const uint32_t len = e[0];
      const uint64_t byte_words = (uint64_t{len} + 3) / 4;
      take(std::string_view(reinterpret_cast<const char*>(e + 2), len),
           std::span<const uint32_t>(e + 2 + byte_words, count));
      at += 2 + byte_words + count;
    }
    return at;
  }

 private:
  // An entry: byte length, id count (stored last, never 0), the bytes padded to whole
  // words, the ids.
  uint32_t* arena_;
  uint64_t arena_words_;
  alignas(64) std::atomic<uint64_t> reserved_{0};
};

// Sizes of the lists each batch tokenizer shares among its workers (figures beside them).
uint64_t shared_pretoken_capacity();
uint64_t shared_spelled_pretoken_arena_words();

// What the workers of one batch tokenizer share.
struct SharedPretokenTables {
  explicit SharedPretokenTables(uint64_t short_capacity = shared_pretoken_capacity(),
                                uint64_t spelled_arena_words = shared_spelled_pretoken_arena_words())
      : short_pieces(short_capacity), spelled_pieces(spelled_arena_words) {}
  SharedPretokens short_pieces;
  SharedSpelledPretokens spelled_pieces;
};

}  // namespace quorvel
