// Real rank files: derived merges and every token merging back to its own id.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "bpe/merge.hpp"
#include "bpe/tokenizer.hpp"
#include "load_tokenizer/tiktoken.hpp"

using namespace quorvel;

namespace {

// Loads full-size rank files and checks that encoding a token's own bytes gives back its id,
// through the short-piece encoder and both general merge loops. The files are found under the
// directory in QUORVEL_TEST_DATA; when that is unset the path is empty, and the macro below turns
// an empty or unreadable path into a skipped test. Further tests pin the description of one file
// and the refusal of another whose ranks have a gap.
std::string data_path(const std::string& rel) {
  const char* dir = std::getenv("QUORVEL_TEST_DATA");
  return dir ? std::string(dir) + "/" + rel : std::string();
}

// GTEST_SKIP returns from the function it stands in, so this must be used directly in a test body,
// before the path is loaded.
#define REQUIRE_DATA(path)                                                                  \
  if (path.empty()) GTEST_SKIP() << "QUORVEL_TEST_DATA is not set: real rank files absent"; \
  if (access(path.c_str(), R_OK) != 0) GTEST_SKIP() << path << " is missing"

struct FileCase {
  const char* name;
  uint64_t ranks;   // lines in the file
  // In the cases below this is ranks minus 256, one merge per token longer than a byte: 50256 -
  // 256 = 50000.
  uint64_t merges;  // derived
};

class RankFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(RankFile, EveryTokenMergesToItself) {
  const FileCase c = GetParam();
  const std::string path = data_path(std::string("tiktoken/") + c.name);
  REQUIRE_DATA(path);
  const auto start = std::chrono::steady_clock::now();
  auto loaded = load_tiktoken(path);
  // The load time is printed for information and has no limit to meet.
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(loaded.ok()) << report_text(loaded.error());
  const Tokenizer& tok = loaded.value();
  std::printf("[ load %s: %.3f s ]\n", c.name, secs);
  // One more than the file's lines, for the end-of-text token, which takes the first id after the
  // ranks.
  EXPECT_EQ(vocab_size(tok), c.ranks + 1);
  EXPECT_EQ(merges_count(tok), c.merges);
  EXPECT_TRUE(tok.pair_ranks != nullptr);
  EXPECT_TRUE(tok.byte_remapping.has_value());
  EXPECT_EQ((*tok.vocab)[c.ranks].view(), "<|endoftext|>");

  // Shared by all merge calls below, so the working buffers need not be set up again for each
  // token.
  MergeScratch scratch;
  std::vector<uint32_t> syms;
  uint32_t out[16];
  size_t checked = 0;
  for (uint32_t id = 0; id < c.ranks; ++id) {
    const SharedBytes& t = (*tok.vocab)[id];
    if (t.empty()) continue;
    // Matches the 16 entries of the output array; longer tokens are covered by the loops below.
    if (t.size() <= 16) {
      const size_t n = encode_short_piece(tok, t.data(), t.size(), out);
      ASSERT_EQ(n, 1u) << "token " << id;
      ASSERT_EQ(out[0], id);
    }
    // The long loops on every token too, with and without the pair table.
    for (int ranks = 0; ranks < 2; ++ranks) {
      // The merge loops rewrite the symbols in place, so each pass starts again from the token's
      // bytes mapped to their single-byte ids.
      syms.clear();
      for (size_t k = 0; k < t.size(); ++k) syms.push_back((*tok.byte_remapping)[t.data()[k]]);
      if (ranks) {
        apply_merges_with_pair_ranks(*tok.pair_ranks, syms, scratch);
      } else {
        apply_merges(*tok.merges, syms, scratch);
      }
      ASSERT_EQ(syms.size(), 1u) << "token " << id;
      ASSERT_EQ(syms[0], id);
    }
    ++checked;
  }
  // Empty tokens are skipped above, so this count also proves that the file has none.
  EXPECT_EQ(checked, c.ranks);
}

INSTANTIATE_TEST_SUITE_P(Tiktoken, RankFile,
                         ::testing::Values(FileCase{"r50k_base.tiktoken", 50256, 50000},
                                           FileCase{"cl100k_base.tiktoken", 100256, 100000},
                                           FileCase{"o200k_base.tiktoken", 199998, 199742}),
                         [](const auto& param_info) {
                           // The suffix from '_' on is cut because test names may not contain a
                           // dot; "r50k_base.tiktoken" becomes "r50k".
                           std::string n = param_info.param.name;
                           return n.substr(0, n.find('_'));
                         });

TEST(RankFile, R50kDescription) {
  const std::string path = data_path("tiktoken/r50k_base.tiktoken");
  REQUIRE_DATA(path);
  auto tok = load_tiktoken(path);
  ASSERT_TRUE(tok.ok()) << report_text(tok.error());
  EXPECT_EQ(describe_tokenizer(tok.value()),
            "Tokenizer { vocab_size: 50257, merges_count: 50000, pair_ranks: true, byte_remapping: true }");
}

TEST(RankFile, P50kHoleIsRefused) {
  const std::string path = data_path("tiktoken/p50k_base.tiktoken");
  REQUIRE_DATA(path);
  auto tok = load_tiktoken(path);
  ASSERT_FALSE(tok.ok());
  // Line n must hold rank n - 1. The file jumps over rank 50256, and the loader stops there
  // instead of leaving an empty slot.
  EXPECT_EQ(tok.error().message, "Invalid rank file line 50257: expected rank 50256, found 50257");
}

}  // namespace
