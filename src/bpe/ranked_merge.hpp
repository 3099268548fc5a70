// The merge loop of the SentencePiece backend: by the merge's rank in the merges list.
#pragma once
#include <cstdint>
#include <vector>

#include "bpe/sentencepiece.hpp"

namespace quorvel {

// Rewrites `symbols` in place: while some adjacent pair is a merge, the pair of lowest
// rank (leftmost among equals) becomes its merged id.
void apply_ranked_merges(const RankedMergeMap& merges, std::vector<uint32_t>& symbols);

}  // namespace quorvel
