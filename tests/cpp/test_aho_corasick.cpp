/*
 * Checks the automaton against slow reference searches that define the right answer for
 * leftmost-longest `find`, overlapping iteration, `is_match` and `presence`. Hand-written tables
 * pin the tie-breaking rules first. `check_against_naive` then puts random, block-edge, large and
 * all-byte-value inputs through one shared comparison. Both the dense and the sparse form are
 * forced for the same inputs in several tests, so the choice of form must not change a result. The
 * random generators have fixed seeds, so a failing input comes back on the next run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "util/aho_corasick.hpp"

using namespace quorvel;

namespace {

using Triple = std::tuple<uint32_t, size_t, size_t>;  // pattern, start, end

// The views end with this call, and a caller's braced list ends with its statement, so tests such
// as WalksATextByRepeatedSearch search after the pattern strings are gone.
std::shared_ptr<const AhoCorasick> make(const std::vector<std::string>& pats, AcForm form = AcForm::Auto) {
  std::vector<std::string_view> views(pats.begin(), pats.end());
  auto r = AhoCorasick::build(views, form);
  EXPECT_TRUE(r.ok());
  return r.value();
}

// Tries starts in rising order and stops at the first where some pattern fits, which makes the
// result leftmost. The bound includes text.size() so that an empty pattern can match at the very
// end; a larger `from` finds nothing.
std::optional<Triple> naive_find(const std::vector<std::string>& pats, std::string_view text, size_t from) {
  for (size_t s = from; s <= text.size(); ++s) {
    std::optional<Triple> best;
    for (uint32_t i = 0; i < pats.size(); ++i) {
      // All candidates start at `s`, so end minus `s` is the best length so far. The strict
      // comparison keeps the lowest index among equal lengths. With {"ab", "abc"} on "abcd",
      // length 3 replaces length 2 and the result is {1, 0, 3}.
      if (text.substr(s).starts_with(pats[i]) && (!best || pats[i].size() > std::get<2>(*best) - s))
        best = Triple{i, s, s + pats[i].size()};
    }
    if (best) return best;
  }
  return std::nullopt;
}

// Every occurrence, ordered by end, then longer first, then pattern index.
std::vector<Triple> naive_overlapping(const std::vector<std::string>& pats, std::string_view text) {
  std::vector<Triple> out;
  // An empty pattern is found at each position including the end, so "" in "ab" gives three
  // matches: at 0, 1 and 2.
  for (uint32_t i = 0; i < pats.size(); ++i)
    for (size_t s = 0; s + pats[i].size() <= text.size(); ++s)
      if (text.substr(s, pats[i].size()) == pats[i]) out.emplace_back(i, s, s + pats[i].size());
  std::sort(out.begin(), out.end(), [](const Triple& a, const Triple& b) {
    if (std::get<2>(a) != std::get<2>(b)) return std::get<2>(a) < std::get<2>(b);
    // With equal ends, the smaller start is the longer match.
    if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) < std::get<1>(b);
    return std::get<0>(a) < std::get<0>(b);
  });
  return out;
}

std::optional<Triple> as_triple(std::optional<AcMatch> m) {
  if (!m) return std::nullopt;
  return Triple{m->pattern, m->start, m->end};
}

// Keeps the order in which the iterator yields matches and does not sort, so comparing with the
// expected list checks the order too.
std::vector<Triple> all_overlapping(const AhoCorasick& ac, std::string_view text) {
  std::vector<Triple> out;
  auto it = ac.overlapping(text);
  while (auto m = it.next()) out.emplace_back(m->pattern, m->start, m->end);
  return out;
}

// Checks both searches (and is_match) of one automaton against the naive matcher, walking
// the text with leftmost-longest matches from every start offset that a caller would use.
void check_against_naive(const AhoCorasick& ac, const std::vector<std::string>& pats, std::string_view text) {
  SCOPED_TRACE(::testing::Message() << "text size " << text.size() << " patterns " << pats.size());
  const auto expected_all = naive_overlapping(pats, text);
  EXPECT_EQ(all_overlapping(ac, text), expected_all);
  EXPECT_EQ(ac.is_match(text), !expected_all.empty());
  // One flag per pattern index. The naive list names identical patterns separately, so each
  // duplicate must be flagged as well.
  std::vector<uint8_t> present(pats.size(), 0);
  for (const Triple& t : expected_all) present[std::get<0>(t)] = 1;
  EXPECT_EQ(ac.presence(text), present);
  // The step depends on `from`: offsets run 0, 1, 3, 7, 8, 10, 14 and so on, a sample that shifts
  // against the 16-byte blocks. The assertion leaves this helper at the first mismatch, not the
  // calling test.
  for (size_t from = 0; from <= text.size(); from += 1 + from % 7)
    ASSERT_EQ(as_triple(ac.find(text, from)), naive_find(pats, text, from)) << "from " << from;
}

}  // namespace

// A search may not return at the first pattern end it meets: in "abcdef", "bcd" ends at 4 while
// "abcdef" from 0 is still open. In "abcdex" that longer candidate fails on the last byte, and the
// search has to fall back to "bcd" at 1 to 4. An empty pattern matches anywhere but loses to a
// longer one at the same start.
TEST(AhoCorasick, LeftmostLongestCases) {
  struct Case {
    std::vector<std::string> patterns;
    std::string text;
    std::optional<Triple> expect;
  } cases[] = {
      {{"ab", "abc"}, "abcd", Triple{1, 0, 3}},
      {{"ab", "abc"}, "abd", Triple{0, 0, 2}},
      {{"abc", "ab"}, "xxabd", Triple{1, 2, 4}},
      {{"x", "x"}, "ax", Triple{0, 1, 2}},             // identical: the lowest index
      {{"bcd", "abcdef"}, "abcdef", Triple{1, 0, 6}},  // a later end can start earlier
      {{"bcd", "abcdef"}, "abcdex", Triple{0, 1, 4}},
      {{"b", "abcd"}, "abce", Triple{0, 1, 2}},
      {{"<|endoftext|>"}, "hello <|endoftext|> world", Triple{0, 6, 19}},
      {{"<|endoftext|>"}, "<|endoftext", std::nullopt},
      {{}, "anything", std::nullopt},
      {{""}, "abc", Triple{0, 0, 0}},
      {{"", "a"}, "abc", Triple{1, 0, 1}},
      {{"a", ""}, "", Triple{1, 0, 0}},
  };
  for (AcForm form : {AcForm::Dense, AcForm::Sparse}) {
    for (const auto& c : cases) {
      auto ac = make(c.patterns, form);
      EXPECT_EQ(as_triple(ac->find(c.text)), c.expect) << c.text;
      EXPECT_EQ(ac->pattern_count(), c.patterns.size());
    }
  }
}

TEST(AhoCorasick, WalksATextByRepeatedSearch) {
  auto ac = make({"<|a|>", "<|ab|>", "  "});
  const std::string text = "x<|a|><|ab|>y   <|ab|";
  std::vector<Triple> got;
  size_t from = 0;
  while (auto m = ac->find(text, from)) {
    // Continuing from the match end yields matches that do not overlap. This needs non-empty
    // patterns: an empty match would leave `from` unchanged and the loop would not end. Of the
    // three spaces at 13 to 16, the first two match and the third is left over.
    got.emplace_back(m->pattern, m->start, m->end);
    from = m->end;
  }
  EXPECT_EQ(got, (std::vector<Triple>{{0, 1, 6}, {1, 6, 12}, {2, 13, 15}}));
  EXPECT_FALSE(ac->find(text, text.size() + 1));
}

// Several matches can end at one position, and the longer comes first: for {"", "b"} on "ab", end
// 2 gives "b" and then the empty match.
TEST(AhoCorasick, OverlappingCases) {
  struct Case {
    std::vector<std::string> patterns;
    std::string text;
    std::vector<Triple> expect;
  } cases[] = {
      {{"ab", "b", "abc"}, "xabcx", {{0, 1, 3}, {1, 2, 3}, {2, 1, 4}}},
      {{"b", "a"}, "ab", {{1, 0, 1}, {0, 1, 2}}},
      {{"aa"}, "aaaa", {{0, 0, 2}, {0, 1, 3}, {0, 2, 4}}},
      {{"q", "q"}, "q", {{0, 0, 1}, {1, 0, 1}}},
      {{""}, "", {{0, 0, 0}}},
      {{"", "b"}, "ab", {{0, 0, 0}, {0, 1, 1}, {1, 1, 2}, {0, 2, 2}}},
      {{}, "abc", {}},
  };
  for (AcForm form : {AcForm::Dense, AcForm::Sparse}) {
    for (const auto& c : cases) {
      auto ac = make(c.patterns, form);
      EXPECT_EQ(all_overlapping(*ac, c.text), c.expect) << c.text;
      EXPECT_EQ(ac->is_match(c.text), !c.expect.empty()) << c.text;
    }
  }
}

TEST(AhoCorasick, RandomAgainstNaive) {
  std::mt19937_64 rng(12345);
  struct Shape {
    const char* alphabet;
    size_t max_patterns;
    size_t max_len;
    bool with_empty;
  } shapes[] = {
      {"ab", 6, 4, false},
      {"abc", 12, 5, false},
      {"abcd", 20, 6, true},
      {"<|ax ", 10, 8, false},  // shared first bytes: the prefilter paths
  };
  // Small alphabets make shared prefixes, nested patterns and repeated matches frequent even in
  // texts under 120 bytes.
  for (const auto& shape : shapes) {
    const std::string alpha = shape.alphabet;
    for (int round = 0; round < 300; ++round) {
      std::vector<std::string> pats(1 + rng() % shape.max_patterns);
      for (auto& p : pats) {
        // Only the shape with `with_empty` can get empty patterns, about one in ten; otherwise
        // lengths run from 1 to `max_len`.
        const size_t len = (shape.with_empty && rng() % 10 == 0) ? 0 : 1 + rng() % shape.max_len;
        for (size_t k = 0; k < len; ++k) p.push_back(alpha[rng() % alpha.size()]);
      }
      if (rng() % 4 == 0) pats.push_back(pats[rng() % pats.size()]);  // an identical pattern
      std::string text;
      const size_t tlen = rng() % 120;
      for (size_t k = 0; k < tlen; ++k) text.push_back(alpha[rng() % alpha.size()]);
      for (AcForm form : {AcForm::Dense, AcForm::Sparse}) check_against_naive(*make(pats, form), pats, text);
    }
  }
}

TEST(AhoCorasick, PrefilterAcrossBlockEdges) {
  // One, two and three start bytes; matches placed around the 16-byte scan blocks.
  const std::vector<std::vector<std::string>> sets = {
      {"<|x|>", "<|y|>"}, {"<|x|>", "[y]"}, {"<|x|>", "[y]", "\xe2\x96\x81z"}};
  for (const auto& pats : sets) {
    for (AcForm form : {AcForm::Dense, AcForm::Sparse}) {
      auto ac = make(pats, form);
      for (size_t at : {0, 1, 14, 15, 16, 17, 31, 32, 33, 63, 64, 65}) {
        for (const auto& p : pats) {
          std::string text(at, 'a');
          // '<' starts a pattern in each set, so a scan for start bytes stops here and must reject
          // the spot. With `at` = 1 the decoy sits directly before the pattern.
          if (at > 0) text[at / 2] = '<';  // a decoy start byte
          text += p;
          // The tail is 0 to 4 bytes long; for `at` = 0, 15 and 65 it is empty and the match ends
          // exactly at the end of the text.
          text += std::string(at % 5, 'b');
          check_against_naive(*ac, pats, text);
        }
      }
    }
  }
}

TEST(AhoCorasick, LargeSetsUseTheSparseForm) {
  std::mt19937_64 rng(7);
  std::vector<std::string> pats(3000);
  for (auto& p : pats)
    for (size_t k = 0, len = 2 + rng() % 10; k < len; ++k) p.push_back(static_cast<char>(rng() % 256));
  auto ac = make(pats);
  EXPECT_FALSE(ac->is_dense());
  std::string text;
  for (int k = 0; k < 4000; ++k) {
    // Random bytes seldom spell a long pattern, so whole patterns are spliced in at about one step
    // in fifty.
    if (rng() % 50 == 0) text += pats[rng() % pats.size()];
    else text.push_back(static_cast<char>(rng() % 256));
  }
  check_against_naive(*ac, pats, text);

  // Timestamp-like tokens in the style of speech-model vocabularies stay dense.
  std::vector<std::string> stamps;
  for (int i = 0; i <= 1500; ++i) {
    char buf[32];
    // Entry i stands for i * 0.02: i = 152 gives "<|3.04|>" and i = 1500 gives "<|30.00|>". There
    // are two decimals in each, so "<|3.0|>" in the text below must not match.
    std::snprintf(buf, sizeof buf, "<|%d.%02d|>", i / 50, (i % 50) * 2);
    stamps.push_back(buf);
  }
  auto dense = make(stamps);
  EXPECT_TRUE(dense->is_dense());
  const std::string t = "hello<|3.04|> there <|29.98|><|30.00|> <|3.0|>";
  check_against_naive(*dense, stamps, t);
}

TEST(AhoCorasick, EveryByteValue) {
  std::vector<std::string> pats;
  // Pattern index b is byte b followed by 0x01. Every byte value starts some pattern, so no text
  // byte can be ruled out by its value alone.
  for (int b = 0; b < 256; ++b) pats.push_back(std::string(1, static_cast<char>(b)) + "\x01");
  std::string text;
  for (int b = 255; b >= 0; --b) {
    text.push_back(static_cast<char>(b));
    // Multiples of 3 get 0x02 and break the pair. Near the end the text holds 02 01 01 01, where
    // pattern 1 matches twice, overlapping itself.
    text.push_back(b % 3 ? '\x01' : '\x02');
  }
  for (AcForm form : {AcForm::Dense, AcForm::Sparse}) check_against_naive(*make(pats, form), pats, text);
}
