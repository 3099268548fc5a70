// Where a long document may be cut so that its fragments encode to exactly the ids of the
// whole: right before a space that follows an ASCII letter or digit and precedes an ASCII
// letter, and never inside any occurrence of an added token that contains a space.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

// Contiguous pieces (start, end) covering text[0, len): every piece but the last is at
// least max(target, 1) bytes long, and every cut is at a byte 0x20.
std::vector<std::pair<uint64_t, uint64_t>> find_split_points(const uint8_t* text, uint64_t len, uint64_t target,
                                                             std::span<const std::string_view> added_tokens);

bool contains_space(std::string_view bytes);

}  // namespace quorvel
