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
  auto at = std::lower_bound(set.begin(), set.end(), w);
  if (*at != w) set.insert(at, w);
}

// Books straight into the pair table: the serial road.
struct TableBook {
  PairTable& pairs;
  uint32_t number;
  std::vector<TouchedPair>& touched;

  PairState& touch(uint64_t pair) {
    PairState& s = pairs[pair];
    if (s.touched != number) {
      touched.push_back({pair, s.priority, s.queued});
      s.touched = number;
      if (!s.queued) s.priority = 0, s.queued = true;
    }
    return s;
  }
  void add(uint64_t pair, int64_t delta) { touch(pair).priority += delta; }
  void gain(uint64_t pair, int64_t delta, uint32_t w) {
    PairState& s = touch(pair);
    s.priority += delta;
    add_word(s.words, w);
  }
};

// Books into a task's own map, joined into the table afterwards in word order.
struct LocalBook {
  struct Entry {
    int64_t delta = 0;
    std::vector<uint32_t> words;  // ascending: a task's words are visited in order
  };
  absl::flat_hash_map<uint64_t, Entry, FxPairHash> table;

  void add(uint64_t pair, int64_t delta) { table[pair].delta += delta; }
  void gain(uint64_t pair, int64_t delta, uint32_t w) {
    Entry& e = table[pair];
    e.delta += delta;
    if (e.words.empty() || e.words.back() != w) e.words.push_back(w);
  }
};

// Replaces every left-to-right, non-overlapping (left, right) of word w by id in place,
// in one pass that writes the merged word over itself (the write position never passes the
// read position): removing each pair by moving the rest of the word would make a long word
// with many occurrences cost its length times their number.
template <class Book>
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

}  // namespace

void apply_merge(TrainingWords& words, PairTable& pairs, uint32_t left, uint32_t right, uint32_t new_id,
                 uint32_t number, std::vector<TouchedPair>& touched) {
  auto found = pairs.find(pair_key(left, right));
  if (found == pairs.end()) internal_error("no entry found for key");
  // Every occurrence of the pair is merged now: its list is done with. (A later merge that
  // rebuilds left or right can make it again; the words that gain it are listed anew.)
  const std::vector<uint32_t> listed = std::move(found->second.words);
  found->second.words = {};
  TableBook direct{pairs, number, touched};
  const size_t threads = pool_thread_count();
  if (threads == 1 || listed.size() < kParallelMergeWords) {
    for (uint32_t w : listed) merge_word(words, w, left, right, new_id, direct);
    return;
  }
  const size_t chunks = std::min(listed.size() / (kParallelMergeWords / 4), 2 * threads);
  std::vector<LocalBook> books(chunks);
  pool_parallel_for(0, chunks, [&](size_t k) {
    const size_t begin = listed.size() * k / chunks, end = listed.size() * (k + 1) / chunks;
    for (size_t i = begin; i < end; ++i) merge_word(words, listed[i], left, right, new_id, books[k]);
  });
  for (LocalBook& book : books) {
    for (auto& [pair, e] : book.table) {
      PairState& s = direct.touch(pair);
      s.priority += e.delta;
      if (s.words.empty()) {
        s.words = std::move(e.words);
      } else {
        for (uint32_t w : e.words) add_word(s.words, w);
      }
    }
  }
}

}  // namespace quorvel
