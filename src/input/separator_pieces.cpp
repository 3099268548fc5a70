/*
 * Hands out the non-empty stretches between separators, searching on each call only as far as it
 * needs to find the next one.
 */
#include "input/separator_pieces.hpp"

#include "util/internal_error.hpp"

namespace quorvel {

SeparatorPieces::SeparatorPieces(std::string_view text, std::string_view separator, size_t start, size_t end)
    : finder_(separator), start_(start) {
  if (start > end || end > text.size()) internal_error("separator range outside its text");
  text_ = text.substr(0, end);
}

std::optional<std::string_view> SeparatorPieces::next() {
  if (finished_) return std::nullopt;
  const size_t end = text_.size();
  const size_t sep = finder_.size();
  // An empty separator cuts nothing: the range is one piece, or none if it is empty.
  if (sep == 0) {
    if (start_ >= end) return std::nullopt;
    finished_ = true;
    return text_.substr(start_);
  }
  while (start_ < end) {
    const size_t from = start_;
    // A partial occurrence at the end of the range is not one: the rest is a piece.
    const size_t at = end - from < sep ? std::string_view::npos : finder_.find(text_, from);
    if (at == std::string_view::npos) {
      finished_ = true;
      start_ = end;
      return text_.substr(from);
    }
    start_ = at + sep;
    // With at == from there is nothing between two separators, so the search goes on: "a,,b" cut
    // at "," gives "a" and "b".
    if (at > from) return text_.substr(from, at - from);
  }
  return std::nullopt;
}

}  // namespace quorvel
