// Merge lists whose order disagrees with their merged ids.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "bpe/pair_ranks.hpp"
#include "bpe/tokenizer.hpp"

namespace quorvel {

// `merged_in_order`: the merged id of every merge in merge-list order. When the first
// occurrences of those ids are not increasing, renumbers the merged tokens among
// themselves so that they are (the k-th by rank takes the k-th smallest merged id),
// rewrites `merges` and `byte_remapping` in that numbering and returns its table back to
// token ids (vocab_len entries). Returns null, changing nothing, when the order already
// agrees. Two merges into one token share its rank: that of the first.
std::shared_ptr<const InternalIds> renumber_merges_by_rank(const std::vector<uint32_t>& merged_in_order,
                                                           MergeMap& merges,
                                                           std::optional<ByteRemapping>& byte_remapping,
                                                           size_t vocab_len);

}  // namespace quorvel
