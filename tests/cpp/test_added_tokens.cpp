// Added tokens: longest-first list, leftmost-longest matching, vocabulary growth, and the
// cache entries they seed and give back.
#include <gtest/gtest.h>

#include "bpe/added_token_matcher.hpp"
#include "bpe/added_tokens.hpp"
#include "bpe/seeding.hpp"
#include "bpe/worker_tokenizer.hpp"
#include "bpe_fixtures.hpp"
#include "util/aho_corasick.hpp"

using namespace quorvel;
using namespace quorvel::test;

namespace {

// The (bytes, id) of the added token matched leftmost-longest in `text`, if any.
std::optional<std::pair<std::string, uint32_t>> match(const Tokenizer& tok, std::string_view text) {
  if (!tok.added_raw.matcher) return std::nullopt;
  const auto m =
      find_added_token(*tok.added_raw.matcher, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (!m) return std::nullopt;
  const AddedTokenEntry& e = tok.added_tokens.at(tok.added_raw.entries.at(m->pattern));
  EXPECT_EQ(text.substr(m->start, m->end - m->start), e.bytes.view());
  return std::make_pair(std::string(e.bytes.view()), e.id);
}

using Pairs = std::vector<std::pair<std::string, uint32_t>>;

Pairs listed(const Tokenizer& tok) {
  Pairs out;
  for (const auto& e : tok.added_tokens) out.emplace_back(std::string(e.bytes.view()), e.id);
  return out;
}

TEST(AddedTokens, OrderAndMatching) {
  struct Case {
    const char* what;
    Pairs given;
    Pairs list;  // after sorting
    std::vector<std::pair<std::string, std::optional<std::pair<std::string, uint32_t>>>> texts;
  } cases[] = {
      {"longest first, stable among equals",
       {{"abc", 1}, {"defgh", 2}, {"ijk", 3}},
       {{"defgh", 2}, {"abc", 1}, {"ijk", 3}},
       {{"xxijkxabc", std::make_pair("ijk", 3u)}, {"nothing", std::nullopt}}},
      {"longest at the leftmost start",
       {{"ab", 1}, {"abc", 2}},
       {{"abc", 2}, {"ab", 1}},
       {{"abcd", std::make_pair("abc", 2u)}, {"abd", std::make_pair("ab", 1u)}, {"xbc", std::nullopt}}},
      {"leftmost beats longer",
       {{"bcdef", 1}, {"ab", 2}},
       {{"bcdef", 1}, {"ab", 2}},
       {{"abcdef", std::make_pair("ab", 2u)}}},
      {"same bytes: the first given wins",
       {{"<x>", 5}, {"<x>", 6}},
       {{"<x>", 5}, {"<x>", 6}},
       {{"a<x>", std::make_pair("<x>", 5u)}}},
      {"empty entries dropped", {{"", 7}, {"q", 8}}, {{"q", 8}}, {{"", std::nullopt}, {"aq", std::make_pair("q", 8u)}}},
  };
  for (const auto& c : cases) {
    Tokenizer tok = small_tokenizer({"ab"});
    set_added_tokens(tok, c.given);
    EXPECT_EQ(listed(tok), c.list) << c.what;
    for (const auto& [text, expect] : c.texts) EXPECT_EQ(match(tok, text), expect) << c.what << ": " << text;
  }
  Tokenizer tok = small_tokenizer({});
  set_added_tokens(tok, {{"", 1}});
  EXPECT_TRUE(tok.added_tokens.empty());
  EXPECT_FALSE(tok.added_raw.matcher);  // the encoder skips the split
}

TEST(AddedTokens, AddSpecialTokenGrowsVocabulary) {
  Tokenizer tok = small_tokenizer({"ab"});
  add_special_token(tok, "<|endoftext|>", 257);
  EXPECT_EQ(vocab_size(tok), 258u);
  EXPECT_EQ((*tok.vocab)[257].view(), "<|endoftext|>");
  EXPECT_EQ(tok.token_id_map->find(std::string_view("<|endoftext|>"))->second, 257u);
  EXPECT_EQ(match(tok, "x y<|endoftext|>z"), std::make_pair(std::string("<|endoftext|>"), 257u));
  EXPECT_EQ(cached_ids(tok, "<|endoftext|>"), ids({257}));

  // Far past the end: holes in between.
  add_special_token(tok, "<|far|>", 1000);
  EXPECT_EQ(vocab_size(tok), 1001u);
  EXPECT_TRUE((*tok.vocab)[500].empty());
  EXPECT_EQ(listed(tok), (Pairs{{"<|endoftext|>", 257}, {"<|far|>", 1000}}));
  EXPECT_EQ(cached_ids(tok, "<|far|>"), ids({1000}));

  // An id whose entry already holds other bytes keeps them, but the text still matches.
  add_special_token(tok, "<|other|>", 256);
  EXPECT_EQ((*tok.vocab)[256].view(), "ab");
  EXPECT_EQ(tok.token_id_map->find(std::string_view("<|other|>")), tok.token_id_map->end());
  EXPECT_EQ(match(tok, "<|other|>"), std::make_pair(std::string("<|other|>"), 256u));
}

TEST(AddedTokens, CopyOnWriteOfSharedTables) {
  Tokenizer tok = small_tokenizer({"ab"});
  const Tokenizer copy = new_worker_tokenizer(tok, 0);
  const auto vocab_before = tok.vocab;
  add_special_token(tok, "<s>", 257);
  EXPECT_NE(tok.vocab, copy.vocab);
  EXPECT_NE(tok.token_id_map, copy.token_id_map);
  EXPECT_EQ(vocab_size(copy), 257u);
  EXPECT_EQ(copy.token_id_map->find(std::string_view("<s>")), copy.token_id_map->end());
  EXPECT_EQ((*tok.vocab)[256].data(), (*copy.vocab)[256].data());  // entries stay shared
  // Unshared tables are changed in place.
  const auto* vocab_ptr = tok.vocab.get();
  add_special_token(tok, "<t>", 258);
  EXPECT_EQ(tok.vocab.get(), vocab_ptr);
}

// A former added token that is an ordinary token gets its ordinary cached ids back.
TEST(AddedTokens, ReplacedListRestoresOrdinaryEntries) {
  Tokenizer tok = small_tokenizer({"ab", "xy"});
  EXPECT_EQ(cached_ids(tok, "ab"), ids({256}));
  add_special_token(tok, "ab", 300);  // a hole: "ab" now maps to 300
  EXPECT_EQ(cached_ids(tok, "ab"), ids({300}));
  set_added_tokens(tok, {{"xy", 257}});
  EXPECT_EQ(cached_ids(tok, "ab"), ids({256}));  // merged again
  EXPECT_EQ(cached_ids(tok, "xy"), ids({257}));
  set_added_tokens(tok, {});
  EXPECT_FALSE(tok.added_raw.matcher);
  EXPECT_EQ(cached_ids(tok, "xy"), ids({257}));

  // With ignore_merges the ordinary entry is the map's id.
  tok.ignore_merges = true;
  set_added_tokens(tok, {{"ab", 5}});
  set_added_tokens(tok, {});
  EXPECT_EQ(cached_ids(tok, "ab"), ids({300}));
}

TEST(AddedTokens, ReseedFollowsIgnoreMerges) {
  // "abc" is a vocabulary token no merge produces: merging gives [ab, c].
  Vocab v;
  for (int b = 0; b < 256; ++b) v.emplace_back(std::string(1, static_cast<char>(b)));
  v.emplace_back("ab");
  v.emplace_back("abc");
  MergeMap merges;
  merges[pair_key('a', 'b')] = 256;
  Tokenizer tok = build_tokenizer(std::move(merges), std::move(v), std::nullopt);
  add_special_token(tok, "<e>", 258);
  EXPECT_EQ(cached_ids(tok, "abc"), ids({256, 'c'}));
  tok.long_pretoken_cache.emplace(std::string(20, 'z'), LongPretokenEntry{0, 1});
  tok.ignore_merges = true;
  reseed_pretoken_cache(tok);
  EXPECT_EQ(cached_ids(tok, "abc"), ids({257}));
  EXPECT_EQ(cached_ids(tok, "<e>"), ids({258}));
  EXPECT_TRUE(tok.long_pretoken_cache.empty());  // its offsets pointed into the old pool
  tok.ignore_merges = false;
  reseed_pretoken_cache(tok);
  EXPECT_EQ(cached_ids(tok, "abc"), ids({256, 'c'}));
}

// Word characters on each side of a position, as a single-word token sees them: letters,
// digits, marks, connector punctuation, the joiners and the circled letters are; white
// space, other punctuation, the ends of the text and bytes that are no UTF-8 are not.
TEST(AddedTokens, WordCharacterBeside) {
  struct Case {
    std::string text;
    size_t at;
    bool before, after;
  };
  const Case cases[] = {
      {"a b", 1, true, false},   {"a b", 2, false, true},          {"_1", 1, true, true},
      {"x", 0, false, true},     {"x", 1, true, false},            {"", 0, false, false},
      {".,", 1, false, false},   {"\xC3\xA9z", 2, true, true},     {"z\xCC\x81", 1, true, true},
      {"\xE2\x92\xB6z", 3, true, true}, {"\xE2\x80\x8Dz", 3, true, true}, {"\xC2\xA0z", 2, false, true},
      {"\xD9\xA3z", 2, true, true}, {"\xF0\x9F\x85\xB0z", 4, true, true}, {"\xF0\x9F\x98\x80z", 4, false, true},
      // Bytes that are no UTF-8: a lone continuation, a cut lead, an overlong, a surrogate.
      {"\x80z", 1, false, true}, {"z\xC3", 1, true, false},          {"\xC1\x81z", 2, false, true},
      {"\xED\xA0\x80z", 3, false, true}, {"z\xE2\x92", 1, true, false}, {"a\xE2\x92\xB6", 2, false, false},
  };
  for (const Case& c : cases) {
    const auto* p = reinterpret_cast<const uint8_t*>(c.text.data());
    EXPECT_EQ(word_char_before(p, c.at), c.before) << testing::PrintToString(c.text) << " at " << c.at;
    EXPECT_EQ(word_char_at(p, c.at, c.text.size()), c.after) << testing::PrintToString(c.text) << " at " << c.at;
  }
}

}  // namespace
