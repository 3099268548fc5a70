// Installing added tokens on a tokenizer: the longest-first list, its matcher, the cache entries.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bpe/tokenizer.hpp"

namespace quorvel {

// Installs a new added-token list (empty byte strings dropped, stable longest-first) and
// its matcher, restores the ordinary cache entries of the old list, seeds the new one.
void set_added_tokens(Tokenizer& tok, std::vector<std::pair<std::string, uint32_t>> tokens);
// The same from entries that carry their white-space stripping.
void set_added_token_entries(Tokenizer& tok, std::vector<AddedTokenEntry> entries);
// Gives id its bytes when that vocabulary entry is a hole (growing the vocabulary as
// needed, copying shared tables first) and appends (bytes, id) to the added tokens.
void add_special_token(Tokenizer& tok, std::string_view bytes, uint32_t id);

}  // namespace quorvel
