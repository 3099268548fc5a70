// Merge lists whose order disagrees with their merged ids (RoBERTa numbers tokens by
// frequency, not by merge). The merge loops take the lowest merged id first, so merged
// tokens are renumbered among themselves to follow the merge list; every other id keeps
// its number, so the ids stay inside the vocabulary's range and PairRanks still applies.
#include "bpe/rank_order.hpp"

#include <algorithm>
#include <numeric>

#include "util/internal_error.hpp"

namespace quorvel {

std::shared_ptr<const InternalIds> renumber_merges_by_rank(const std::vector<uint32_t>& merged_in_order,
                                                           MergeMap& merges,
                                                           std::optional<ByteRemapping>& byte_remapping,
                                                           size_t vocab_len) {
  // R: each merged id at its first place in the list.
  std::vector<uint32_t> ranked;
  ranked.reserve(merged_in_order.size());
  {
    std::vector<uint8_t> seen(vocab_len, 0);
    for (const uint32_t m : merged_in_order) {
      if (m >= vocab_len) internal_error("merged id outside the vocabulary");
      if (seen[m]) continue;
      seen[m] = 1;
      ranked.push_back(m);
    }
  }
  if (std::is_sorted(ranked.begin(), ranked.end())) return nullptr;  // the usual case: nothing to do

  // The k-th merged token by rank takes the k-th smallest merged id.
  std::vector<uint32_t> sorted = ranked;
  std::sort(sorted.begin(), sorted.end());
  auto to_token = std::make_shared<InternalIds>(vocab_len);
  std::iota(to_token->begin(), to_token->end(), uint32_t{0});
  std::vector<uint32_t> to_internal(*to_token);
  for (size_t k = 0; k < ranked.size(); ++k) {
    to_internal[ranked[k]] = sorted[k];
    (*to_token)[sorted[k]] = ranked[k];
  }

  MergeMap renumbered;
  renumbered.reserve(merges.size());
  for (const auto& [pair, merged] : merges) {
    const uint32_t left = static_cast<uint32_t>(pair >> 32), right = static_cast<uint32_t>(pair);
    if (left >= vocab_len || right >= vocab_len || merged >= vocab_len)
      internal_error("merge id outside the vocabulary");
    renumbered.emplace(pair_key(to_internal[left], to_internal[right]), to_internal[merged]);
  }
  merges = std::move(renumbered);

  // Single bytes are rarely merged tokens, but the loops must start from the same numbering.
  ByteRemapping remap;
  for (unsigned b = 0; b < 256; ++b) {
    const uint32_t id = byte_remapping ? (*byte_remapping)[b] : b;
    remap[b] = id < vocab_len ? to_internal[id] : id;
  }
  bool identity = true;
  for (unsigned b = 0; b < 256; ++b) identity = identity && remap[b] == b;
  if (identity) byte_remapping.reset();
  else byte_remapping = remap;
  return to_token;
}

}  // namespace quorvel
