// Applying one merge to the words that hold its pair.
#include "bpe_train/apply_merge.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>

#include "platform/thread_pool.hpp"
#include "util/internal_error.hpp"

namespace quorvel {

namespace {

// Keeps `set` ascending without repeats. Words arrive in ascending order within one merge,
// so only a list that held words before it (the new id rebuilds an existing token) can
// need an insertion.
void add_word(std::vector<uint32_t>& set, uint32_t w) {
  if (set.empty() || set.back() < w) {
    set.push_back(w);
    return;
  }
  if (set.back() == w) return;
  auto at = std::lower_bound(set.begin(), set.end(), w);
  if (*at != w) set.insert(at, w);
}

// The bookings of one run of words: the delta of each pair, summed in a small map that
// stays in cache (the pair table is touched once per pair, not once per occurrence), and
// the (pair, word) gains in visiting order.
struct Book {
  struct Entry {
    int64_t delta = 0;
    PairState* state = nullptr;  // set while joining
  };
  absl::flat_hash_map<uint64_t, Entry, FxPairHash> deltas;
  std::vector<std::pair<uint64_t, uint32_t>> gains;

  void add(uint64_t pair, int64_t delta) { deltas[pair].delta += delta; }
  void gain(uint64_t pair, int64_t delta, uint32_t w) {
    deltas[pair].delta += delta;
    if (gains.empty() || gains.back() != std::pair(pair, w)) gains.emplace_back(pair, w);
  }
};

// Replaces every left-to-right, non-overlapping (left, right) of word w by id in place,
// in one pass that writes the merged word over itself (the write position never passes the
// read position): removing each pair by moving the rest of the word would make a long word
// with many occurrences cost its length times their number.
void merge_word(TrainingWords& words, uint32_t w, uint32_t left, uint32_t right, uint32_t id, Book& book) {
  TrainingWord& word = words.words[w];
  const uint64_t len = word.len;
  if (len < 2) return;
  uint32_t* x = words.ids.data() + word.offset;
  uint64_t in = 0;
  while (in + 1 < len && (x[in] != left || x[in + 1] != right)) ++in;
  if (in + 1 >= len) return;
  const int64_t c = static_cast<int64_t>(word.count);
  uint64_t out = in;
  while (in < len) {
    if (in + 1 < len && x[in] == left && x[in + 1] == right) {
      if (out > 0) {
        book.add(pair_key(x[out - 1], left), -c);
        book.gain(pair_key(x[out - 1], id), c, w);
      }
      if (in + 2 < len) {
        book.add(pair_key(right, x[in + 2]), -c);
        book.gain(pair_key(id, x[in + 2]), c, w);
      }
      x[out++] = id;
      in += 2;
    } else {
      x[out++] = x[in++];
    }
  }
  word.len = out;
}

// Merges the listed words in order. The word records and then the ids of the words a few
// places ahead are fetched early: the lists jump across the whole word table, and waiting
// for memory at each word was most of a merge's time.
void merge_words(TrainingWords& words, const uint32_t* listed, size_t n, uint32_t left, uint32_t right, uint32_t id,
                 Book& book) {
  constexpr size_t kRecordsAhead = 16, kIdsAhead = 8;
  for (size_t i = 0; i < n; ++i) {
    if (i + kRecordsAhead < n) __builtin_prefetch(&words.words[listed[i + kRecordsAhead]]);
    if (i + kIdsAhead < n) __builtin_prefetch(words.ids.data() + words.words[listed[i + kIdsAhead]].offset);
    merge_word(words, listed[i], left, right, id, book);
  }
}

}  // namespace

void apply_merge(TrainingWords& words, PairTable& pairs, uint32_t left, uint32_t right, uint32_t new_id,
                 uint32_t number, std::vector<TouchedPair>& touched) {
  auto found = pairs.find(pair_key(left, right));
  if (found == pairs.end()) internal_error("no entry found for key");
  // Every occurrence of the pair is merged now: its list is done with. (A later merge that
  // rebuilds left or right can make it again; the words that gain it are listed anew.)
  const std::vector<uint32_t> listed = std::move(found->second.words);
  found->second.words = {};
  const size_t threads = pool_thread_count();
  const bool parallel = threads > 1 && listed.size() >= kParallelMergeWords;
  const size_t chunks = parallel ? std::min(listed.size() / (kParallelMergeWords / 4), 2 * threads) : 1;
  std::vector<Book> books(chunks);
  if (chunks == 1) {
    merge_words(words, listed.data(), listed.size(), left, right, new_id, books[0]);
  } else {
    pool_parallel_for(0, chunks, [&](size_t k) {
      const size_t begin = listed.size() * k / chunks, end = listed.size() * (k + 1) / chunks;
      merge_words(words, listed.data() + begin, end - begin, left, right, new_id, books[k]);
    });
  }
  // Joined in word order, so each pair's list stays ascending; the table is reserved first
  // so the states it hands out stay where they are.
  size_t booked = 0;
  for (const Book& book : books) booked += book.deltas.size();
  pairs.reserve(pairs.size() + booked);
  for (Book& book : books) {
    // The probes of the next few pairs are started early: most miss the cache.
    constexpr size_t kProbesAhead = 8;
    auto ahead = book.deltas.begin();
    for (size_t i = 0; i < kProbesAhead && ahead != book.deltas.end(); ++i, ++ahead) pairs.prefetch(ahead->first);
    for (auto& [pair, e] : book.deltas) {
      if (ahead != book.deltas.end()) pairs.prefetch((ahead++)->first);
      PairState& s = pairs[pair];
      if (s.touched != number) {
        touched.push_back({pair, s.priority, s.queued, &s});
        s.touched = number;
        if (!s.queued) s.priority = 0, s.queued = true;
      }
      s.priority += e.delta;
      e.state = &s;
    }
    for (const auto& [pair, w] : book.gains) add_word(book.deltas.find(pair)->second.state->words, w);
  }
}

}  // namespace quorvel
