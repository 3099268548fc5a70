// Builds the leftmost-longest matcher over added-token bytes (pattern i = entry i).
#pragma once
#include <memory>
#include <vector>

#include "bpe/tokenizer.hpp"

namespace quorvel {

std::shared_ptr<const AddedTokenMatcher> build_added_token_matcher(const std::vector<AddedTokenEntry>& entries);

}  // namespace quorvel
