// The merge loop: the most frequent pair first, ties broken by the chosen key.
#include <cstdio>

#include "bpe_train/training.hpp"
#include "util/internal_error.hpp"
#include "util/progress_bar.hpp"

namespace quorvel {

void PairQueue::place(size_t i, Entry e) {
  heap_[i] = e;
  index_[e.pair] = i;
}

void PairQueue::sift_up(size_t i) {
  const Entry e = heap_[i];
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (heap_[parent].priority >= e.priority) break;
    place(i, heap_[parent]);
    i = parent;
  }
  place(i, e);
}

void PairQueue::sift_down(size_t i) {
  const Entry e = heap_[i];
  const size_t n = heap_.size();
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && heap_[child + 1].priority > heap_[child].priority) ++child;
    if (heap_[child].priority <= e.priority) break;
    place(i, heap_[child]);
    i = child;
  }
  place(i, e);
}

void PairQueue::push(uint64_t pair, int64_t priority) {
  heap_.push_back({pair, priority});
  index_[pair] = heap_.size() - 1;
  sift_up(heap_.size() - 1);
}

std::pair<uint64_t, int64_t> PairQueue::pop() {
  if (heap_.empty()) internal_error("pop from an empty pair queue");
  const Entry top = heap_.front();
  index_.erase(top.pair);
  const Entry last = heap_.back();
  heap_.pop_back();
  if (!heap_.empty()) {
    heap_[0] = last;
    sift_down(0);
  }
  return {top.pair, top.priority};
}

bool PairQueue::change(uint64_t pair, int64_t delta) {
  auto it = index_.find(pair);
  if (it == index_.end()) return false;
  const size_t i = it->second;
  heap_[i].priority += delta;
  sift_up(i);
  sift_down(index_[pair]);
  return true;
}

std::vector<uint32_t> byte_char_ranks() {
  // Bytes that stand for their own code point, in byte order, then the others (shifted
  // to 256 and up) in byte order: sorting by code point gives exactly this order.
  std::vector<uint32_t> ranks(256);
  uint32_t next = 0;
  auto printable = [](uint32_t b) { return (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174; };
  for (uint32_t b = 0; b < 256; ++b)
    if (printable(b)) ranks[b] = next++;
  for (uint32_t b = 0; b < 256; ++b)
    if (!printable(b)) ranks[b] = next++;
  return ranks;
}

namespace {

// The tie-breaking order: true when pair a's key is strictly smaller than b's.
struct TieOrder {
  TieBreaking mode;
  const std::vector<uint32_t>& ranks;
  const std::vector<std::string>& vocab;

  uint32_t rank(uint32_t id) const { return id < 256 ? ranks[id] : id; }
  bool less(uint64_t a, uint64_t b) const {
    const uint32_t al = static_cast<uint32_t>(a >> 32), ar = static_cast<uint32_t>(a);
    const uint32_t bl = static_cast<uint32_t>(b >> 32), br = static_cast<uint32_t>(b);
    switch (mode) {
      case TieBreaking::HuggingFace:
        return std::pair(rank(al), rank(ar)) < std::pair(rank(bl), rank(br));
      case TieBreaking::RawTokenIds:
        return a < b;
      case TieBreaking::AssembledBytes: {
        const int c = vocab[al].compare(vocab[bl]);
        if (c != 0) return c < 0;
        return vocab[ar].compare(vocab[br]) < 0;
      }
    }
    return false;
  }
};

}  // namespace

TrainingResult learn_merges(TrainingInput input, const std::vector<std::string>& special_tokens,
                            uint64_t vocab_size, TieBreaking mode) {
  TrainingResult result;
  std::vector<std::string>& vocab = result.vocab;
  vocab.reserve(256 + special_tokens.size());
  for (int b = 0; b < 256; ++b) vocab.emplace_back(1, static_cast<char>(b));
  for (const std::string& s : special_tokens) vocab.push_back(s);
  const std::vector<uint32_t> ranks = byte_char_ranks();
  const TieOrder order{mode, ranks, vocab};

  PairQueue queue;
  for (const auto& [pair, total] : input.pair_counts) queue.push(pair, total);
  input.pair_counts = PairCounts{};

  std::printf("Starting merges\n");
  std::fflush(stdout);
  ProgressBar bar(vocab_size, "[{elapsed_precise}] [{bar}] {pos}/{len} ({eta})");

  std::vector<uint64_t> candidates;
  while (!queue.empty()) {
    if (vocab.size() >= vocab_size) break;
    bar.set_position(vocab.size());
    // Every queued pair of the top count is a candidate; all but the winner go back.
    const auto [first, count] = queue.pop();
    candidates.assign(1, first);
    while (!queue.empty() && queue.top_priority() == count) candidates.push_back(queue.pop().first);
    size_t best = 0;
    for (size_t k = 1; k < candidates.size(); ++k)
      if (order.less(candidates[k], candidates[best])) best = k;
    for (size_t k = 0; k < candidates.size(); ++k)
      if (k != best) queue.push(candidates[k], count);

    const uint32_t left = static_cast<uint32_t>(candidates[best] >> 32);
    const uint32_t right = static_cast<uint32_t>(candidates[best]);
    if (vocab.size() >= UINT32_MAX) internal_error("vocabulary outgrew 32-bit ids");
    result.merges.emplace_back(vocab[left], vocab[right]);
    vocab.push_back(vocab[left] + vocab[right]);
    const uint32_t new_id = static_cast<uint32_t>(vocab.size() - 1);

    PairDeltas deltas = apply_merge(input.words, input.pair_words, left, right, new_id);
    for (auto& shard : deltas.shards()) {
      for (const auto& [pair, delta] : shard.table) {
        if (!queue.change(pair, delta)) queue.push(pair, delta);
      }
    }
  }
  bar.finish();
  return result;
}

}  // namespace quorvel
