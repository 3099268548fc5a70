#include "bpe/added_token_matcher.hpp"

#include <cstring>
#include <string>

namespace quorvel {

// Patterns in list order; the list is longest first, so the first pattern found at the
// leftmost start is the longest one there (lowest index among equals).
class AddedTokenMatcher {
 public:
  std::vector<std::string> patterns;
};

std::shared_ptr<const AddedTokenMatcher> build_added_token_matcher(const std::vector<AddedTokenEntry>& entries) {
  auto m = std::make_shared<AddedTokenMatcher>();
  for (const auto& e : entries) m->patterns.emplace_back(e.bytes.view());
  return m;
}

std::optional<AddedTokenMatch> find_added_token(const AddedTokenMatcher& m, const uint8_t* text, size_t len) {
  for (size_t s = 0; s < len; ++s) {
    for (size_t p = 0; p < m.patterns.size(); ++p) {
      const std::string& pat = m.patterns[p];
      if (pat.size() <= len - s && std::memcmp(text + s, pat.data(), pat.size()) == 0) {
        return AddedTokenMatch{static_cast<uint32_t>(p), s, s + pat.size()};
      }
    }
  }
  return std::nullopt;
}

}  // namespace quorvel
