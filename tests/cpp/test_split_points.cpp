#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bpe/added_tokens.hpp"
#include "bpe/encode.hpp"
#include "bpe/tokenizer.hpp"
#include "load_tokenizer/tiktoken.hpp"
#include "pretok_test_util.hpp"
#include "pretokenize/split_points.hpp"

namespace quorvel {
namespace {

using Pieces = std::vector<std::pair<uint64_t, uint64_t>>;

Pieces split(const std::string& text, uint64_t target, std::vector<std::string_view> tokens = {}) {
  return find_split_points(testing::bytes_of(text), text.size(), target, tokens);
}

void expect_well_formed(const std::string& text, uint64_t target, const Pieces& p) {
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p.front().first, 0u);
  EXPECT_EQ(p.back().second, text.size());
  for (size_t i = 0; i < p.size(); ++i) {
    if (i + 1 < p.size()) {
      EXPECT_EQ(p[i].second, p[i + 1].first);
      EXPECT_GE(p[i].second - p[i].first, std::max<uint64_t>(target, 1));
    }
    if (i > 0) {
      EXPECT_EQ(text[p[i].first], ' ');
    }
  }
}

TEST(SplitPoints, Cuts) {
  struct Case {
    std::string text;
    uint64_t target;
    Pieces want;
  };
  const Case cases[] = {
      {"", 5, {{0, 0}}},
      {"hello world", 20, {{0, 11}}},
      {"hello world", 3, {{0, 5}, {5, 11}}},
      {"ab cd ef", 0, {{0, 2}, {2, 5}, {5, 8}}},          // target 0 acts as 1
      {"ab  cd 1x 7 y", 1, {{0, 11}, {11, 13}}},          // not after a space, not before a digit
      {"x. ab ,c \xC3\xA9 d e", 1, {{0, 13}, {13, 15}}},  // not after punctuation or non-ASCII
      {"ab c", 1, {{0, 2}, {2, 4}}},
      {"ab c", 2, {{0, 2}, {2, 4}}},
      {"ab c", 3, {{0, 4}}},  // shorter than target + 2
  };
  for (const Case& c : cases) {
    const Pieces got = split(c.text, c.target);
    EXPECT_EQ(got, c.want) << c.text << " / " << c.target;
    expect_well_formed(c.text, c.target, got);
  }
}

TEST(SplitPoints, NeverInsideAnAddedTokenWithASpace) {
  // The space inside "big cat" is never a cut; the one before an occurrence may be.
  EXPECT_EQ(split("the big cat sat", 4, {"big cat"}), (Pieces{{0, 11}, {11, 15}}));
  EXPECT_EQ(split("the big cat sat", 3, {"big cat", "nospace"}), (Pieces{{0, 3}, {3, 11}, {11, 15}}));
  // Occurrences of a self-overlapping token: the window must see every occurrence, not
  // only the ones a left-to-right non-overlapping search from its start would find.
  const std::string text = "a a a a a a";
  for (uint64_t target = 0; target < text.size(); ++target) {
    const Pieces p = split(text, target, {"a a", "qqqq qqq"});
    expect_well_formed(text, target, p);
    for (size_t i = 1; i < p.size(); ++i) EXPECT_NE(p[i].first % 4, 1u) << "cut inside an occurrence";
  }
}

using SplitFn = Pieces (*)(const uint8_t*, uint64_t, uint64_t, std::span<const std::string_view>);

std::optional<Tokenizer> r50k() {
  const char* dir = testing::test_data_dir();
  if (!dir) return std::nullopt;
  auto loaded = load_tiktoken(std::string(dir) + "/tiktoken/r50k_base.tiktoken");
  if (!loaded.ok()) return std::nullopt;
  return std::move(loaded.value());
}

// Random texts of `words` cut by `split` at several targets: the fragments encode to
// exactly the ids of the whole.
void expect_fragments_encode_like_the_whole(Tokenizer& tok, SplitFn split, std::span<const std::string_view> added,
                                            std::span<const char* const> words) {
  std::mt19937_64 rng(3);
  for (int iter = 0; iter < 400; ++iter) {
    std::string text;
    const size_t n = 1 + rng() % 60;
    for (size_t i = 0; i < n; ++i) {
      text += words[rng() % words.size()];
      text += rng() % 6 ? " " : "  ";
    }
    IdBuffer whole;
    encode_text(tok, testing::bytes_of(text), text.size(), whole);
    for (uint64_t target : {0, 1, 3, 7, 20}) {
      const Pieces p = split(testing::bytes_of(text), text.size(), target, added);
      expect_well_formed(text, target, p);
      IdBuffer joined;
      for (auto [s, e] : p) encode_text(tok, testing::bytes_of(text) + s, e - s, joined);
      ASSERT_EQ(std::vector<uint32_t>(joined.begin(), joined.end()), std::vector<uint32_t>(whole.begin(), whole.end()))
          << text << " / target " << target;
    }
  }
}

// Fragments encode to exactly the ids of the whole document, for added tokens that
// contain spaces and overlap each other.
TEST(SplitPoints, FragmentsEncodeLikeTheWhole) {
  std::optional<Tokenizer> tok = r50k();
  if (!tok) GTEST_SKIP() << "QUORVEL_TEST_DATA with r50k_base.tiktoken is needed";
  const std::vector<std::string> added = {"a a", "qqqq qqq", "b c", "c d e", "the cat"};
  std::vector<std::pair<std::string, uint32_t>> entries;
  for (size_t i = 0; i < added.size(); ++i) entries.emplace_back(added[i], 50300 + i);
  set_added_tokens(*tok, entries);
  std::vector<std::string_view> views(added.begin(), added.end());
  const char* words[] = {"a", "b", "c", "d", "e", "the", "cat", "qqqq", "qqq", "x1", "7", ".", "\xC3\xA9"};
  expect_fragments_encode_like_the_whole(*tok, find_split_points, views, words);
}

// The same for added tokens that take the white space before or after them, which a cut
// next to them would leave in the other fragment.
TEST(SplitPoints, FragmentsWithWhiteSpaceStrippingTokensEncodeLikeTheWhole) {
  std::optional<Tokenizer> tok = r50k();
  if (!tok) GTEST_SKIP() << "QUORVEL_TEST_DATA with r50k_base.tiktoken is needed";
  struct Added {
    std::string_view bytes;
    bool lstrip, rstrip;
  };
  const Added added[] = {{"ing", true, true}, {"the", false, true}, {"cat", true, false}, {"b c", false, false}};
  std::vector<AddedTokenEntry> entries;
  std::vector<std::string_view> views;
  for (const Added& a : added) {
    const uint32_t id = 50300 + static_cast<uint32_t>(views.size());
    entries.push_back(AddedTokenEntry{SharedBytes(a.bytes), id, a.lstrip, a.rstrip});
    views.push_back(a.bytes);
  }
  set_added_token_entries(*tok, entries);
  const char* words[] = {"a", "b", "c", "sing", "the", "cat", "x1", "7", ".", "\xC3\xA9", "\t", "\xE3\x80\x80"};
  expect_fragments_encode_like_the_whole(*tok, find_split_points_away_from_added_tokens, views, words);
}

TEST(SplitPoints, ContainsSpace) {
  EXPECT_FALSE(contains_space(""));
  EXPECT_FALSE(contains_space("abcdefghijklmnopqrstuvwxyz"));
  EXPECT_TRUE(contains_space("abcdefghijklmnopqrstuvwxy z"));
  EXPECT_TRUE(contains_space(" "));
}

}  // namespace
}  // namespace quorvel
