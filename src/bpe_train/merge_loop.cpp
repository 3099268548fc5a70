// The merge loop: the most frequent pair first, ties broken by the chosen key.
#include "bpe_train/merge_loop.hpp"

#include <absl/container/flat_hash_map.h>

#include <cstdio>

#include "bpe_train/apply_merge.hpp"
#include "util/internal_error.hpp"
#include "util/progress_bar.hpp"

namespace quorvel {

void PairQueue::sift_up(size_t i) {
  const Entry e = heap_[i];
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (!before(e, heap_[parent])) break;
    heap_[i] = heap_[parent];
    index_[heap_[i].pair] = i;
    i = parent;
  }
  heap_[i] = e;
  index_[e.pair] = i;
}

void PairQueue::sift_down(size_t i) {
  const Entry e = heap_[i];
  const size_t n = heap_.size();
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && before(heap_[child + 1], heap_[child])) ++child;
    if (!before(heap_[child], e)) break;
    heap_[i] = heap_[child];
    index_[heap_[i].pair] = i;
    i = child;
  }
  heap_[i] = e;
  index_[e.pair] = i;
}

void PairQueue::push(uint64_t pair, int64_t priority) {
  heap_.push_back({pair, priority});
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
  if (delta > 0) {
    sift_up(i);
  } else if (delta < 0) {
    sift_down(i);
  }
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

bool PairTieOrder::less(uint64_t a, uint64_t b) const {
  const uint32_t al = static_cast<uint32_t>(a >> 32), ar = static_cast<uint32_t>(a);
  const uint32_t bl = static_cast<uint32_t>(b >> 32), br = static_cast<uint32_t>(b);
  switch (mode) {
    case TieBreaking::HuggingFace: return std::pair(rank(al), rank(ar)) < std::pair(rank(bl), rank(br));
    case TieBreaking::RawTokenIds: return a < b;
    case TieBreaking::AssembledBytes: {
      const int c = vocab[al].compare(vocab[bl]);
      if (c != 0) return c < 0;
      return vocab[ar].compare(vocab[br]) < 0;
    }
  }
  return false;
}

TrainingResult learn_merges(TrainingInput input, const std::vector<std::string>& special_tokens, uint64_t vocab_size,
                            TieBreaking mode, Interrupt* interrupt) {
  TrainingResult result;
  std::vector<std::string>& vocab = result.vocab;
  vocab.reserve(256 + special_tokens.size());
  for (int b = 0; b < 256; ++b) vocab.emplace_back(1, static_cast<char>(b));
  for (const std::string& s : special_tokens) vocab.push_back(s);
  // Bytes -> id of every token, so a merge whose bytes already form a token maps to it.
  absl::flat_hash_map<std::string, uint32_t> token_ids;
  for (uint32_t id = 0; id < vocab.size(); ++id) token_ids.try_emplace(vocab[id], id);
  const std::vector<uint32_t> ranks = byte_char_ranks();
  const PairTieOrder order{mode, ranks, vocab, static_cast<uint32_t>(special_tokens.size())};

  PairQueue queue(order);
  for (const auto& [pair, total] : input.pair_counts) queue.push(pair, total);
  input.pair_counts = PairCounts{};

  std::printf("Starting merges\n");
  std::fflush(stdout);
  ProgressBar bar(vocab_size, "[{elapsed_precise}] [{bar}] {pos}/{len} ({eta})");

  while (!queue.empty()) {
    if (vocab.size() >= vocab_size) break;
    check_interrupt(interrupt);
    bar.set_position(vocab.size());
    // The top is the pair of the highest count with the smallest tie-breaking key.
    const uint64_t best = queue.pop().first;
    const uint32_t left = static_cast<uint32_t>(best >> 32);
    const uint32_t right = static_cast<uint32_t>(best);
    if (vocab.size() >= UINT32_MAX) internal_error("vocabulary outgrew 32-bit ids");
    result.merges.emplace_back(vocab[left], vocab[right]);
    // A merge that rebuilds an existing token (which happens once pairs of count zero and
    // below are merged) is recorded with that token's id and adds none, as the reference
    // trainer does: the vocabulary never holds the same bytes twice.
    const auto [at, added] = token_ids.try_emplace(vocab[left] + vocab[right], static_cast<uint32_t>(vocab.size()));
    if (added) vocab.push_back(at->first);
    const uint32_t new_id = at->second;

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
