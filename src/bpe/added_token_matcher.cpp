#include "bpe/added_token_matcher.hpp"

#include <string_view>

#include "util/aho_corasick.hpp"
#include "util/internal_error.hpp"

namespace quorvel {

std::shared_ptr<const AddedTokenMatcher> build_added_token_matcher(const std::vector<AddedTokenEntry>& entries) {
  std::vector<std::string_view> patterns;
  patterns.reserve(entries.size());
  for (const auto& e : entries) patterns.push_back(e.bytes.view());
  auto built = AhoCorasick::build(patterns);
  if (!built) internal_error("added-token automaton construction cannot fail");
  return std::move(built.value());
}

std::optional<AddedTokenMatch> find_added_token(const AddedTokenMatcher& matcher, const uint8_t* text, size_t len) {
  const auto m = matcher.find(std::string_view(reinterpret_cast<const char*>(text), len));
  if (!m) return std::nullopt;
  return AddedTokenMatch{m->pattern, m->start, m->end};
}

}  // namespace quorvel
