// The guess at what a file given to a loader holds, and the notes it gives each loader.
#include <gtest/gtest.h>

#include <string>

#include "load_tokenizer/file_kind.hpp"

using namespace quorvel;

namespace {

TEST(TokenizerFileKind, Guess) {
  using K = TokenizerFileKind;
  struct Case {
    std::string text;
    bool utf8;
    K kind;
  } cases[] = {
      {"IQ== 0\nIg== 1\n", true, K::RankFile},
      {"IQ== 0\r\n", true, K::RankFile},
      {"IQ== 0", true, K::RankFile},
      {"IQ==  0\n", true, K::Unknown},  // two spaces
      {"IQ== 0x\n", true, K::Unknown},
      {"IQ==\t0\n", true, K::Unknown},
      {" 0\n", true, K::Unknown},
      {"IQ== \n", true, K::Unknown},
      {"\xEF\xBB\xBF{}", true, K::Unknown},
      {"{\"model\": {}}", true, K::TokenizerJson},
      {" \r\n\t{", true, K::TokenizerJson},
      {"[{}]", true, K::Unknown},
      {"", true, K::Unknown},
      {std::string("\x1f\x8b\x08\x00", 4), false, K::Gzip},
      {"\x28\xb5\x2f\xfd\x00", false, K::Zstd},
      {"\x89PNG\r\n", false, K::NotText},
  };
  for (const auto& c : cases) EXPECT_EQ(guess_tokenizer_file_kind(c.text, c.utf8), c.kind) << c.text;
}

TEST(TokenizerFileKind, HintsPointToTheOtherLoader) {
  using K = TokenizerFileKind;
  // Each loader is told about the other's files, and neither about its own.
  EXPECT_TRUE(file_kind_hint(K::TokenizerJson, true)->find("from_hf") != std::string::npos);
  EXPECT_FALSE(file_kind_hint(K::TokenizerJson, false));
  EXPECT_TRUE(file_kind_hint(K::RankFile, false)->find("from_tiktoken") != std::string::npos);
  EXPECT_FALSE(file_kind_hint(K::RankFile, true));
  for (bool rank : {true, false}) {
    EXPECT_EQ(*file_kind_hint(K::Zstd, rank), "the file is zstd-compressed: decompress it first, the loaders read plain files");
    EXPECT_FALSE(file_kind_hint(K::Unknown, rank));
  }
  EXPECT_TRUE(file_kind_hint(K::NotText, true));
  EXPECT_FALSE(file_kind_hint(K::NotText, false));  // the JSON reader's text already says so
}

}  // namespace
