// Rank files: base64, line and rank rules, refusals with their texts, merge derivation.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>

#include "bpe/merge.hpp"
#include "bpe_fixtures.hpp"
#include "load_tokenizer/tiktoken.hpp"
#include "util/base64.hpp"

using namespace quorvel;
using namespace quorvel::test;

namespace {

// Drives the rank-file loader layer by layer with small hand-built inputs: the base64 decoder, the
// line parser, the file reader with its errors, merge derivation and the default path lookup.
// Helpers encode token lists into rank-file text and write it to the test temp directory, from
// where the loader reads it back. Tables pair inputs with exact tokens or exact messages, so
// rewording an error means editing its row. A token's id is its position in the list, so inserting
// a token shifts the ids and line numbers expected after it.
TEST(Base64, StrictDecode) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"AP8A", std::string("\0\xFF\0", 3)},
      {"+/+/", "\xFB\xFF\xBF"},
      {"YQ", std::nullopt},    // padding required
      {"YR==", std::nullopt},  // unused bits set
      {"YWJ=", std::nullopt},
      {"Y===", std::nullopt},
      {"====", std::nullopt},
      {"YQ=A", std::nullopt},
      {"YQ==YQ==", std::nullopt},  // padding only at the very end
      {"YW I", std::nullopt},
      {"YW-_", std::nullopt},  // URL-safe alphabet is not accepted
      {"YWJjZA", std::nullopt},
  };
  // Comparing optionals keeps a refusal (nullopt) apart from a successful decode to zero bytes,
  // which is what the empty text must give.
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
}

// Encodes three bytes at a time through a 24-bit word, padding a short last group with '='. For
// "a" the word is 0x610000, whose top two six-bit groups are 24 and 16, giving "YQ==".
std::string b64(std::string_view s) {
  static const char* A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < s.size(); i += 3) {
    // The cast to uint8_t matters: a plain char of 0x80 or more may be negative, and sign
    // extension would set bits above the 24 used, pushing the first table index past 63.
    uint32_t w = static_cast<uint8_t>(s[i]) << 16;
    if (i + 1 < s.size()) w |= static_cast<uint8_t>(s[i + 1]) << 8;
    if (i + 2 < s.size()) w |= static_cast<uint8_t>(s[i + 2]);
    out += A[w >> 18];
    out += A[(w >> 12) & 63];
    out += i + 1 < s.size() ? A[(w >> 6) & 63] : '=';
    out += i + 2 < s.size() ? A[w & 63] : '=';
  }
  return out;
}

// Seven lines "a".."g" with ranks 0..6, then `line7` as line 7.
std::string seven_then(const std::string& line7) {
  std::string text;
  for (int i = 0; i < 7; ++i) text += b64(std::string(1, static_cast<char>('a' + i))) + " " + std::to_string(i) + "\n";
  return text + line7;
}

// The rows show a line split at its first space, with the rest trimmed and read as a number. So
// "aA==  7 " passes, a tab does not separate, and 4294967296 fails for being one past the 32-bit
// maximum. Bad tokens are quoted with control characters escaped and cut to 64 characters plus
// "...".
TEST(RankText, LinesAndRanks) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;  // empty with an error
    std::string error;
  } cases[] = {
      {"YQ== 0", {"a"}, ""},
      {"YQ== 0\n", {"a"}, ""},
      {"YQ== 0\nYg== 1", {"a", "b"}, ""},
      {"YQ== 0\r\nYg== 1\r\n", {"a", "b"}, ""},
      {"", {}, ""},
      {" 0\nYQ== 1", {"", "a"}, ""},  // an empty token is a hole
      {"YQ== 0\r", {"a"}, ""},        // a bare CR stays in the rank text, then is trimmed
      {"YQ== \xC2\xA0"
       "0\xE3\x80\x80",
       {"a"},
       ""},  // Unicode white space around the rank
      {seven_then("aA== 7\r\n"), {"a", "b", "c", "d", "e", "f", "g", "h"}, ""},
      {seven_then("aA== +7"), {"a", "b", "c", "d", "e", "f", "g", "h"}, ""},
      {seven_then("aA== 007"), {"a", "b", "c", "d", "e", "f", "g", "h"}, ""},
      {seven_then("aA==  7 "), {"a", "b", "c", "d", "e", "f", "g", "h"}, ""},
      {seven_then("aA== -7"), {}, "Invalid rank file line 8: rank \"-7\" is not an unsigned 32-bit integer"},
      {seven_then("aA== 7a"), {}, "Invalid rank file line 8: rank \"7a\" is not an unsigned 32-bit integer"},
      {seven_then("aA== +"), {}, "Invalid rank file line 8: rank \"+\" is not an unsigned 32-bit integer"},
      {seven_then("aA== 4294967296"),
       {},
       "Invalid rank file line 8: rank \"4294967296\" is not an unsigned 32-bit integer"},
      {seven_then("aA== "), {}, "Invalid rank file line 8: rank \"\" is not an unsigned 32-bit integer"},
      {seven_then("aA== 8"), {}, "Invalid rank file line 8: expected rank 7, found 8"},
      {seven_then("aA==\t7"), {}, "Invalid rank file line 8: no space between token and rank"},
      {"YQ== 0\n\nYg== 1", {}, "Invalid rank file line 2: no space between token and rank"},
      {"YQ 0", {}, "Invalid rank file line 1: token \"YQ\" is not valid base64"},
      {"YR== 0", {}, "Invalid rank file line 1: token \"YR==\" is not valid base64"},
      {"YQ==\r 0", {}, "Invalid rank file line 1: token \"YQ==\\r\" is not valid base64"},
      {std::string(101, 'Q') + " 0",
       {},
       "Invalid rank file line 1: token \"" + std::string(64, 'Q') + "...\" is not valid base64"},
  };
  for (const auto& c : cases) {
    auto r = parse_rank_text(c.text);
    // An empty error text marks a row that must parse. The empty input is such a row and yields
    // zero tokens.
    if (c.error.empty()) {
      // ASSERT rather than EXPECT, because reading the value of a failed result below would make
      // no sense.
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message;
      std::vector<std::string> got;
      for (const auto& t : r.value()) got.emplace_back(t.view());
      EXPECT_EQ(got, c.tokens) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message, c.error);
      EXPECT_TRUE(r.error().causes.empty());
    }
  }
}

std::string write_file(const std::string& name, const std::string& bytes) {
  const std::string path = ::testing::TempDir() + name;
  // The stream is a temporary, destroyed at the end of this statement, so the bytes are flushed
  // and the file closed before a caller loads it. Binary mode keeps CR, LF and NUL bytes as given,
  // and an existing file of that name is truncated.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Writes index as rank, so the text always satisfies the rank order check and a test using it
// reaches the derivation stage.
std::string rank_file(const std::vector<std::string>& tokens) {
  std::string text;
  for (size_t i = 0; i < tokens.size(); ++i) text += b64(tokens[i]) + " " + std::to_string(i) + "\n";
  return text;
}

// Gives byte b the id b, so 'a' is token 97 and the first token appended by a test gets id 256.
std::vector<std::string> byte_tokens() {
  std::vector<std::string> t;
  for (int b = 0; b < 256; ++b) t.emplace_back(1, static_cast<char>(b));
  return t;
}

TEST(RankFile, ReadErrors) {
  const std::string dir = ::testing::TempDir();
  const std::string missing = dir + "no-such-rank-file";
  // The first line is well formed, so the failure comes from the lone 0xFF on the second, which is
  // never valid in UTF-8.
  const std::string bad_utf8 = write_file("rank-bad-utf8", "YQ== 0\n\xFF");
  const std::string json = write_file("rank-tokenizer.json", "\n  {\"model\": {\"vocab\": {}, \"merges\": []}}");
  // The explicit length 5 is needed because the literal holds a NUL, where a plain C string would
  // end.
  const std::string gzip = write_file("rank-gz", std::string("\x1f\x8b\x08\x00\xff", 5));
  // The second token is "ab", but 'b' has no token of its own. The expected message names that
  // byte, not the absent byte 0x00, so tokens are checked before the full byte mapping is.
  const std::string unmerged = write_file("rank-unmerged", "YQ== 0\nYWI= 1\n");
  // The texts are fixed; after the open, notes name the file and, when its start says
  // what it is, the loader that reads it.
  auto in = [](const std::string& path) { return "while reading the rank file " + path; };
  const std::string not_text = "a rank file is text, one line \"<base64 token> <rank>\" per token";
  struct Case {
    std::string path;
    std::string message;
    std::vector<std::string> causes;
    std::vector<std::string> notes;
  } cases[] = {
      {missing, "Failed to read " + missing, {"No such file or directory (os error 2)"}, {}},
      {std::string("a\0b", 3),
       std::string("Failed to read a\0b", 18),
       {"file name contained an unexpected NUL byte"},
       {}},
      {dir + "\xFF\xFEx",
       "Failed to read " + dir + "\xEF\xBF\xBD\xEF\xBF\xBDx",
       {"No such file or directory (os error 2)"},
       {}},
      {dir, "Is a directory (os error 21)", {}, {in(dir)}},
      {bad_utf8, "stream did not contain valid UTF-8", {}, {in(bad_utf8), not_text}},
      {json,
       "Invalid rank file line 1: no space between token and rank",
       {},
       {in(json), "the file looks like a Hugging Face tokenizer.json: load it with from_hf or load_hf_json"}},
      {gzip,
       "stream did not contain valid UTF-8",
       {},
       {in(gzip), "the file is gzip-compressed: decompress it first, the loaders read plain files"}},
      {unmerged, "Invalid rank file line 2: token contains byte 0x62, which has no single-byte token", {}, {in(unmerged)}},
  };
  // Rows that fail at open carry a cause and no notes. A directory opens and then fails on
  // reading, so it has the note naming the file. Bytes of a path that are not UTF-8 appear in the
  // message as U+FFFD.
  for (const auto& c : cases) {
    auto r = load_tiktoken(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().causes, c.causes);
    EXPECT_EQ(r.error().notes, c.notes) << c.path;
    EXPECT_EQ(r.error().location.file, "src/load_tokenizer/tiktoken.cpp");
  }
}

TEST(RankFile, DerivationRefusals) {
  auto no_z = byte_tokens();
  no_z.erase(no_z.begin() + 'z');
  no_z.push_back("zz");
  auto twice = byte_tokens();
  twice.insert(twice.end(), {"ab", "abc", "ab"});
  struct Case {
    const char* what;
    std::vector<std::string> tokens;
    std::string message;
  } cases[] = {
      {"empty file", {}, "Byte remapping failed: no single-byte vocab entry for byte 0x00"},
      {"byte without a single-byte token", no_z,
       "Invalid rank file line 256: token contains byte 0x7a, which has no single-byte token"},
      {"second copy of a token", twice,
       "Invalid rank file line 259: token does not merge from two earlier tokens (1 symbols remain)"},
      {"token that needs a later merge",
       {"a", "b", "c", "abc", "ab"},
       "Invalid rank file line 4: token does not merge from two earlier tokens (3 symbols remain)"},
  };
  // The same file name is reused, which works because each load finishes before the next row
  // overwrites it. In the last row "abc" stays at three symbols, as "ab" comes only on the line
  // after it.
  for (const auto& c : cases) {
    auto r = load_tiktoken(write_file("rank-derive", rank_file(c.tokens)));
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message, c.message) << c.what;
  }
}

TEST(RankFile, LoadAddsEndOfText) {
  auto tokens = byte_tokens();
  // Reversing gives byte b the id 255 - b, so ids and byte values differ and the encoder must go
  // through the byte remapping to get the right symbols.
  std::reverse(tokens.begin(), tokens.end());
  // These get ids 256 to 260, and the end-of-text token follows as 261. "hello" is reached as "he"
  // (256) and "ll" (257), then "hell" (258), then "hello" (259).
  tokens.insert(tokens.end(), {"he", "ll", "hell", "hello", " w"});
  auto r = load_tiktoken(write_file("rank-small", rank_file(tokens)));
  ASSERT_TRUE(r.ok()) << report_text(r.error());
  const Tokenizer& tok = r.value();
  EXPECT_EQ(vocab_size(tok), 262u);
  EXPECT_EQ(merges_count(tok), 5u);
  EXPECT_EQ((*tok.vocab)[261].view(), "<|endoftext|>");
  EXPECT_EQ(tok.token_id_map->find(std::string_view("<|endoftext|>"))->second, 261u);
  ASSERT_EQ(tok.added_tokens.size(), 1u);
  EXPECT_EQ(tok.added_tokens[0].id, 261u);
  EXPECT_EQ(cached_ids(tok, "<|endoftext|>"), ids({261}));
  EXPECT_EQ(cached_ids(tok, "hello"), ids({259}));
  EXPECT_EQ(describe_tokenizer(tok),
            "Tokenizer { vocab_size: 262, merges_count: 5, pair_ranks: true, byte_remapping: true }");
  uint32_t out[16];
  // Two ids come back because no merge joins "hello" with " w".
  ASSERT_EQ(encode_short_piece(tok, reinterpret_cast<const uint8_t*>("hello w"), 7, out), 2u);
  EXPECT_EQ(out[0], 259u);
  EXPECT_EQ(out[1], 260u);
}

// With two single-byte tokens for one byte, merges are derived from the lowest id, the
// id encoding starts from, so every token still encodes to itself.
TEST(RankFile, DuplicateSingleByteTokens) {
  auto tokens = byte_tokens();
  // Ids 256, 257 and 258. The second "a" needs no merge, "aa" merges from 97 and 97, and "aaa"
  // from 257 and 97.
  tokens.insert(tokens.end(), {"a", "aa", "aaa"});
  // Builds the vocabulary in memory and enters below the file reader, so no base64 or line parsing
  // takes part.
  auto r = tokenizer_from_ranks([&] {
    Vocab v;
    for (const auto& t : tokens) v.emplace_back(t);
    return v;
  }());
  ASSERT_TRUE(r.ok()) << report_text(r.error());
  const Tokenizer& tok = r.value();
  EXPECT_EQ(lookup_merge(*tok.merges, 'a', 'a'), 257u);
  EXPECT_EQ(tok.token_id_map->find(std::string_view("a"))->second, 256u);  // the map keeps the highest
  uint32_t out[16];
  ASSERT_EQ(encode_short_piece(tok, reinterpret_cast<const uint8_t*>("aaa"), 3, out), 1u);
  EXPECT_EQ(out[0], 258u);
  // Encoding gives 97 although the token map answers 256 for the same text, so the two lookups
  // must not be swapped for one another.
  EXPECT_EQ(cached_ids(tok, "a"), ids({'a'}));
}

// Saves and restores HOME around each test, since the environment is shared by the whole process
// and a changed value would leak into later tests.
class HomeEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* h = std::getenv("HOME");
    had_ = h != nullptr;
    // Copied into a string because the pointer from getenv may stop being valid once the test
    // calls setenv.
    if (had_) saved_ = h;
  }
  void TearDown() override {
    if (had_) {
      setenv("HOME", saved_.c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  // Kept apart from the saved text so that an unset HOME is restored as unset, not as an empty
  // string.
  bool had_ = false;
  std::string saved_;
};

TEST_F(HomeEnv, DefaultVocabularyPath) {
  struct passwd* pw = getpwuid(getuid());
  // With no passwd entry or directory this is empty, and the expected path is then relative.
  const std::string db_home = pw && pw->pw_dir ? pw->pw_dir : "";
  // Adds a slash only when one is needed, and none to an empty home, which would turn a relative
  // path into one at the root.
  const auto joined = [](std::string h) {
    if (!h.empty() && h.back() != '/') h += '/';
    return h + "data/tokenizers/r50k_base.tiktoken";
  };
  struct Case {
    const char* home;  // nullptr: unset
    std::string expect;
  } cases[] = {
      {"/tmp/h", "/tmp/h/data/tokenizers/r50k_base.tiktoken"},
      {"/tmp/h/", "/tmp/h/data/tokenizers/r50k_base.tiktoken"},
      {"rel", "rel/data/tokenizers/r50k_base.tiktoken"},
      {"", joined(db_home)},  // empty is as if unset
      {nullptr, joined(db_home)},
  };
  for (const auto& c : cases) {
    if (c.home) {
      setenv("HOME", c.home, 1);
    } else {
      unsetenv("HOME");
    }
    // Called after the environment change in each round, so the result has to follow the current
    // HOME and not one remembered from an earlier call.
    auto p = default_vocabulary_path();
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p.value(), c.expect) << (c.home ? c.home : "(unset)");
  }
}

}  // namespace
