// The merge loop: the most frequent pair first, ties broken by the chosen key.
#include "bpe_train/merge_loop.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cstdio>

#include "bpe_train/apply_merge.hpp"
#include "util/internal_error.hpp"
#include "util/progress_bar.hpp"

namespace quorvel {

void PairQueue::assign(std::vector<Entry> entries) {
  heap_ = std::move(entries);
  std::make_heap(heap_.begin(), heap_.end(), [this](const Entry& a, const Entry& b) { return less(a, b); });
}

void PairQueue::push(uint64_t pair, int64_t priority) {
  heap_.push_back({pair, priority});
  std::push_heap(heap_.begin(), heap_.end(), [this](const Entry& a, const Entry& b) { return less(a, b); });
}

PairQueue::Entry PairQueue::pop() {
  if (heap_.empty()) internal_error("pop from an empty pair queue");
  std::pop_heap(heap_.begin(), heap_.end(), [this](const Entry& a, const Entry& b) { return less(a, b); });
  const Entry top = heap_.back();
  heap_.pop_back();
  return top;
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

  PairTable& pairs = input.pairs;
  PairQueue queue(order);
  {
    std::vector<PairQueue::Entry> entries;
    entries.reserve(pairs.size());
    for (const auto& [pair, state] : pairs)
      if (state.queued) entries.push_back({pair, state.priority});
    queue.assign(std::move(entries));
  }

  std::printf("Starting merges\n");
  std::fflush(stdout);
  ProgressBar bar(vocab_size, "[{elapsed_precise}] [{bar}] {pos}/{len} ({eta})");

  std::vector<TouchedPair> touched;
  uint32_t number = 0;
  while (vocab.size() < vocab_size) {
    check_interrupt(interrupt);
    bar.set_position(vocab.size());
    // The top entry that matches its pair is the queued pair of the highest priority with
    // the smallest tie-breaking key: every queued pair keeps an entry at or above its
    // priority, since a rise pushes a new entry and an entry above the priority that
    // comes to the top is pushed again with the priority. A pair merged before is dropped:
    // once no pair occurs, the merged ones come back with counts of zero and below.
    uint64_t best = 0;
    bool found = false;
    while (!found && !queue.empty()) {
      const PairQueue::Entry top = queue.pop();
      PairState& state = pairs.find(top.pair)->second;
      if (!state.queued) continue;
      if (state.priority == top.priority) {
        state.queued = false;
        if (state.merged) continue;
        state.merged = true;
        best = top.pair;
        found = true;
      } else if (state.priority < top.priority) {
        queue.push(top.pair, state.priority);
      }
    }
    if (!found) break;
    const uint32_t left = static_cast<uint32_t>(best >> 32);
    const uint32_t right = static_cast<uint32_t>(best);
    if (vocab.size() >= UINT32_MAX) internal_error("vocabulary outgrew 32-bit ids");
    result.merges.emplace_back(vocab[left], vocab[right]);
    // A merge that rebuilds an existing token (such as a special token) is recorded with
    // that token's id and adds none, as the reference trainer does: the vocabulary never
    // holds the same bytes twice.
    const auto [at, added] = token_ids.try_emplace(vocab[left] + vocab[right], static_cast<uint32_t>(vocab.size()));
    if (added) vocab.push_back(at->first);
    const uint32_t new_id = at->second;

    touched.clear();
    apply_merge(input.words, pairs, left, right, new_id, ++number, touched);
    for (const TouchedPair& t : touched) {
      const int64_t priority = t.state->priority;
      if (!t.queued || priority > t.priority) queue.push(t.pair, priority);
    }
  }
  bar.finish();
  return result;
}

}  // namespace quorvel
