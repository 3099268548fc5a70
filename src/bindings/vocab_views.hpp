// The `vocab` and `merges` getters of both tokenizer classes: fresh Python objects built
// from a vocabulary table and a list of merged byte pairs.
#pragma once
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/python.hpp"
#include "bpe/tokenizer.hpp"

namespace quorvel::py {

Ref bytes_of(std::string_view b);
// {id: bytes} for every id with a token, in ascending id order.
Ref vocab_to_dict(const Vocab& vocab);
// [(left, right), ...] in the given order.
Ref byte_pairs_to_list(const std::vector<std::pair<std::string_view, std::string_view>>& pairs);

}  // namespace quorvel::py
