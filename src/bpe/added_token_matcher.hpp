// The leftmost-longest matcher over added-token bytes (pattern i = entry i): building it
// and finding the next match.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "bpe/tokenizer.hpp"

namespace quorvel {

std::shared_ptr<const AddedTokenMatcher> build_added_token_matcher(const std::vector<AddedTokenEntry>& entries);

struct AddedTokenMatch {
  uint32_t pattern;  // index into added_tokens
  size_t start;      // match is text[start, end)
  size_t end;
};
// Leftmost-longest match in text[0, len), or nullopt.
std::optional<AddedTokenMatch> find_added_token(const AddedTokenMatcher& matcher, const uint8_t* text, size_t len);

// Whether the character that ends text[0, at) / starts text[at, len) is a word character
// (regex \w: letters, marks, decimal digits, letter numbers, connector punctuation, the
// joiners); false at either end of the text and for bytes that are not UTF-8.
bool word_char_before(const uint8_t* text, size_t at);
bool word_char_at(const uint8_t* text, size_t at, size_t len);

}  // namespace quorvel
