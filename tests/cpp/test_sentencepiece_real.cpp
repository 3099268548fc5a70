// The SentencePiece backend on real tokenizer.json files: corpus text, text that is not
// UTF-8 (as files deliver it) and random bytes encode without reading outside the text
// (run under the sanitizers), a scratch shared by many documents gives what fresh ones give,
// and batches give the same ids serially and in parallel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "batch/sentencepiece_batch.hpp"
#include "batch_test_util.hpp"
#include "util/utf8.hpp"
#include "load_tokenizer/hf_sentencepiece.hpp"

using namespace quorvel;

namespace {

std::string data_path(const std::string& rel) {
  const char* dir = std::getenv("QUORVEL_TEST_DATA");
  return dir ? std::string(dir) + "/" + rel : std::string();
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class SentencePieceReal : public ::testing::TestWithParam<const char*> {};

}  // namespace

TEST_P(SentencePieceReal, EncodesAnyBytesAndBatchesAgree) {
  const std::string path = data_path(std::string("hf/") + GetParam() + "/tokenizer.json");
  if (path.empty()) GTEST_SKIP() << "QUORVEL_TEST_DATA is not set";
  Result<TokenizerJson> json = read_tokenizer_json(path);
  ASSERT_TRUE(json.ok());
  Result<SentencePieceBPE> built = load_hf_sentencepiece(json.value());
  ASSERT_TRUE(built.ok()) << built.error().message;
  const SentencePieceBPE& model = built.value();

  std::vector<std::string> docs;
  const std::string mars = read_file(data_path("corpus/wikipedia_mars/hindi.utf8.txt"));
  for (size_t i = 0; i < mars.size() && docs.size() < 40;) {
    size_t end = std::min(mars.size(), i + 5000);
    while (end < mars.size() && (static_cast<uint8_t>(mars[end]) & 0xC0) == 0x80) ++end;  // whole characters
    docs.push_back(mars.substr(i, end - i));
    i = end;
  }
  const size_t n_text = docs.size();
  docs.push_back(read_file(data_path("corpus/edge/lines-with-invalid-utf8.txt")));
  docs.push_back("\xff");
  docs.push_back("ab\xe2\x96");  // cut inside "▁"
  std::mt19937 rng(7);
  for (int d = 0; d < 20; ++d) {
    std::string s;
    for (int i = 0; i < 300; ++i) s.push_back(static_cast<char>(rng() % 7 == 0 ? ' ' : rng() & 0xFF));
    docs.push_back(s);
  }
  std::vector<std::string_view> views(docs.begin(), docs.end());

  // The encoder itself reads any bytes; one scratch for all gives what a fresh one gives.
  SentencePieceScratch shared = new_sentencepiece_scratch();
  for (size_t i = 0; i < docs.size(); ++i) {
    IdBuffer reused, fresh;
    encode_with_added_tokens(model, shared, views[i], reused);
    SentencePieceScratch own = new_sentencepiece_scratch();
    encode_with_added_tokens(model, own, views[i], fresh);
    EXPECT_TRUE(std::vector<uint32_t>(reused.begin(), reused.end()) ==
                std::vector<uint32_t>(fresh.begin(), fresh.end()))
        << i;
  }
  // Batches of bytes are checked: the first invalid document is reported.
  SentencePieceBatchWorkers workers(model);
  for (bool parallel : {true, false}) {
    InputResult<BatchOutput> checked = batch_encode(workers, views, batch_test::settings(parallel));
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().message, "invalid UTF-8 in document: invalid utf-8 sequence of 1 bytes from index " +
                                           std::to_string(validate_utf8(docs[n_text]).valid_up_to));
  }
  std::vector<std::string_view> valid(views.begin(), views.begin() + static_cast<long>(n_text));
  InputResult<BatchOutput> serial = batch_encode(workers, valid, batch_test::settings(false));
  InputResult<BatchOutput> parallel = batch_encode(workers, valid, batch_test::settings(true));
  ASSERT_TRUE(serial.ok() && parallel.ok());
  EXPECT_EQ(std::vector<uint32_t>(serial.value().ids.begin(), serial.value().ids.end()),
            std::vector<uint32_t>(parallel.value().ids.begin(), parallel.value().ids.end()));
  EXPECT_EQ(serial.value().counts, parallel.value().counts);
}

INSTANTIATE_TEST_SUITE_P(Models, SentencePieceReal, ::testing::Values("mistral-7b-v0.1", "yi"));

TEST(SentencePieceBatch, Utf8Messages) {
  EXPECT_FALSE(check_document_utf8("h\xC3\xA9"));
  EXPECT_EQ(check_document_utf8("ab\xE2\x96"),
            "invalid UTF-8 in document: incomplete utf-8 byte sequence from index 2");
  EXPECT_EQ(check_document_utf8("a\x80"), "invalid UTF-8 in document: invalid utf-8 sequence of 1 bytes from index 1");
}
