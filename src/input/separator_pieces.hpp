// A plain-text range cut at every occurrence of a separator: the documents are the
// non-empty pieces between occurrences, found left to right without overlap; the
// separator belongs to no document. Pieces are slices of the borrowed text.
#pragma once
#include <cstddef>
#include <optional>
#include <string_view>

#include "util/substring_finder.hpp"

namespace quorvel {

class SeparatorPieces {
 public:
  // Pieces of text[start, end); start <= end <= text.size().
  SeparatorPieces(std::string_view text, std::string_view separator, size_t start, size_t end);
  SeparatorPieces(std::string_view text, std::string_view separator)
      : SeparatorPieces(text, separator, 0, text.size()) {}

  // The next piece, or nothing once the range is used up.
  std::optional<std::string_view> next();

 private:
  SubstringFinder finder_;
  std::string_view text_;  // text[0, end): a search never looks past the range
  size_t start_;
  bool finished_ = false;
};

}  // namespace quorvel
