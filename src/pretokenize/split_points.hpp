// Where a long document may be cut so that its fragments encode to exactly the ids of the
// whole: right before a space that follows an ASCII letter or digit and precedes an ASCII
// letter, and never where an added token could reach across the cut.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

// Which occurrences of an added token forbid a cut right before the space at g.
enum class AddedTokenReach : uint8_t {
  Inside,  // one holding both g - 1 and g
  Near,    // one covering g - 1, g or g + 1
};

// Contiguous pieces (start, end) covering text[0, len): every piece but the last is at
// least max(target, 1) bytes long, and every cut is right before a byte 0x20 that follows
// an ASCII letter or digit and precedes an ASCII letter, where no occurrence (overlapping
// ones included) of `added_tokens` reaches as `reach` says.
std::vector<std::pair<uint64_t, uint64_t>> cut_before_words(const uint8_t* text, uint64_t len, uint64_t target,
                                                            std::span<const std::string_view> added_tokens,
                                                            AddedTokenReach reach);

// cut_before_words where no added token that contains a space lies across the cut.
std::vector<std::pair<uint64_t, uint64_t>> find_split_points(const uint8_t* text, uint64_t len, uint64_t target,
                                                             std::span<const std::string_view> added_tokens);

// cut_before_words where no added token covers the letter or digit, the space or the letter
// at a cut: for added tokens that take the white space beside them.
std::vector<std::pair<uint64_t, uint64_t>> find_split_points_away_from_added_tokens(
    const uint8_t* text, uint64_t len, uint64_t target, std::span<const std::string_view> added_tokens);

bool contains_space(std::string_view bytes);

}  // namespace quorvel
