// Where a SentencePiece document may be cut: before a space between an ASCII letter or
// digit and an ASCII letter, never beside or inside an added token.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "batch/sentencepiece_batch.hpp"

using namespace quorvel;

TEST(SentencePieceSplitPoints, CutsOnlyAwayFromAddedTokens) {
  struct Case {
    const char* name;
    std::string text;
    uint64_t target;
    std::vector<uint64_t> cuts;  // the starts of every piece but the first
  };
  const std::vector<std::string_view> tokens{"</s>", "zq", "ab cd"};
  const Case cases[] = {
      {"a space between letters", "one two three", 1, {3, 7}},
      {"the first cut at or after the target", "one two three", 4, {7}},
      {"digits before, not after", "a1 b 2c d", 1, {2, 7}},
      {"runs of spaces and punctuation are passed over", "a  b. c d", 1, {7}},
      {"a token just before or after the space", "x zq yy w", 1, {7}},
      {"a token ending a byte earlier", "xx zqy w", 1, {6}},
      {"a token holding the space, and beside both others", "xx ab cd w", 1, {}},
      {"a token ending in punctuation is passed over anyway", "x</s> y w", 1, {7}},
      {"nothing to cut", "abc", 1, {}},
      {"empty", "", 1, {}},
  };
  for (const Case& c : cases) {
    const auto* p = reinterpret_cast<const uint8_t*>(c.text.data());
    const auto pieces = sentencepiece_split_points(p, c.text.size(), c.target, tokens);
    std::vector<uint64_t> cuts;
    uint64_t at = 0;
    for (const auto& [s, e] : pieces) {
      EXPECT_EQ(s, at) << c.name;
      if (s != 0) cuts.push_back(s);
      at = e;
    }
    EXPECT_EQ(at, c.text.size()) << c.name;
    EXPECT_EQ(cuts, c.cuts) << c.name;
  }
}
