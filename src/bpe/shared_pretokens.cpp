#include "bpe/shared_pretokens.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/memory.hpp"
#include "util/internal_error.hpp"

namespace quorvel {

// Pages are taken only as the lists grow, and every worker may end up holding all of
// them. A batch of 6.5 MB of big.txt in 4 KB documents lists 31K short entries and 6.6K
// arena words (cl100k, 8 threads); 5 MB of multilingual 1 KB documents 51K and 373K.
// These sizes hold several times that: 8 MiB and 4 MiB.
uint64_t shared_pretoken_capacity() { return uint64_t{1} << 18; }
uint64_t shared_spelled_pretoken_arena_words() { return uint64_t{1} << 20; }

SharedPretokens::SharedPretokens(uint64_t capacity) : capacity_(capacity) {
  if (capacity == 0 || capacity > (uint64_t{1} << 40)) internal_error("shared pretoken list size out of range");
  entries_ = static_cast<Entry*>(zeroed_pages_alloc(capacity * sizeof(Entry)));
}

SharedPretokens::~SharedPretokens() { zeroed_pages_free(entries_, capacity_ * sizeof(Entry)); }

uint64_t SharedPretokens::published() const {
  return std::min(reserved_.load(std::memory_order_acquire), capacity_);
}

void SharedPretokens::publish(uint64_t key_lo, uint64_t key_hi, uint64_t value0, uint64_t value1) {
  // A full list stops reserving, so the counter never wraps.
  if (reserved_.load(std::memory_order_relaxed) >= capacity_) return;
  const uint64_t n = reserved_.fetch_add(1, std::memory_order_relaxed);
  if (n >= capacity_) return;
  Entry& e = entries_[n];
  e.key_lo = key_lo;
  e.key_hi = key_hi;
  e.value1 = value1;
  std::atomic_ref<uint64_t>(e.value0).store(value0, std::memory_order_release);
}

SharedSpelledPretokens::SharedSpelledPretokens(uint64_t arena_words) : arena_words_(arena_words) {
  if (arena_words == 0 || arena_words > (uint64_t{1} << 40)) internal_error("shared pretoken list size out of range");
  arena_ = static_cast<uint32_t*>(zeroed_pages_alloc(arena_words * sizeof(uint32_t)));
}

SharedSpelledPretokens::~SharedSpelledPretokens() { zeroed_pages_free(arena_, arena_words_ * sizeof(uint32_t)); }

uint64_t SharedSpelledPretokens::published() const {
  return std::min(reserved_.load(std::memory_order_acquire), arena_words_);
}

void SharedSpelledPretokens::publish(std::string_view bytes, const uint32_t* ids, uint32_t count) {
  if (count == 0 || bytes.size() > UINT32_MAX) return;
  const uint64_t byte_words = (bytes.size() + 3) / 4;
  const uint64_t words = 2 + byte_words + count;
  if (reserved_.load(std::memory_order_relaxed) >= arena_words_) return;
  const uint64_t at = reserved_.fetch_add(words, std::memory_order_relaxed);
  // An entry that does not fit is left unwritten: readers stop at its zero count, and no
  // later entry fits either.
  if (at >= arena_words_ || words > arena_words_ - at) return;
  uint32_t* e = arena_ + at;
  e[0] = static_cast<uint32_t>(bytes.size());
  std::memcpy(e + 2, bytes.data(), bytes.size());
  std::memcpy(e + 2 + byte_words, ids, count * sizeof(uint32_t));
  std::atomic_ref<uint32_t>(e[1]).store(count, std::memory_order_release);
}

}  // namespace quorvel
