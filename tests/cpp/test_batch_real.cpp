// Batches with the real encoder on the r50k vocabulary: a long document that is not valid
// UTF-8 encodes the same in parallel as serially, although cutting it into fragments
// would change its ids (lenient decoding across a cut; NFC of a span that is valid only
// in parts).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "batch/batch.hpp"
#include "batch/bpe_batch.hpp"
#include "batch_test_util.hpp"
#include "batch/plan.hpp"
#include "bpe/worker_pool.hpp"
#include "bpe/worker_tokenizer.hpp"
#include "load_tokenizer/tiktoken.hpp"

using namespace quorvel;

namespace {

constexpr uint64_t MiB = 1048576;

const Tokenizer* r50k() {
  static const Tokenizer* tok = []() -> const Tokenizer* {
    const char* dir = std::getenv("QUORVEL_TEST_DATA");
    if (!dir) return nullptr;
    auto loaded = load_tiktoken(std::string(dir) + "/tiktoken/r50k_base.tiktoken");
    return loaded.ok() ? new Tokenizer(std::move(loaded.value())) : nullptr;
  }();
  return tok;
}

std::vector<uint32_t> ids_of(const IdBuffer& b) { return {b.begin(), b.end()}; }

// Ids of a document encoded whole, and of its fragments at the split points joined.
std::vector<uint32_t> whole_ids(Tokenizer& tok, const std::string& doc) {
  IdBuffer out;
  encode_text(tok, reinterpret_cast<const uint8_t*>(doc.data()), doc.size(), out);
  return ids_of(out);
}
std::vector<uint32_t> fragment_ids(Tokenizer& tok, const std::string& doc, uint64_t target) {
  const auto* p = reinterpret_cast<const uint8_t*>(doc.data());
  IdBuffer out;
  for (const auto& [s, e] : find_split_points(p, doc.size(), target, {})) encode_text(tok, p + s, e - s, out);
  return ids_of(out);
}

// Words after which no cut may fall (they end in punctuation), with, every few hundred
// bytes, the only cut points: "ab" `insert` "yz abc", cut before its space. `stray` is
// placed at the start.
std::string long_document(const std::string& stray, const std::string& insert, uint64_t bytes) {
  std::mt19937 rng(9);
  static const char* const words[] = {"cafe\xcc\x81,", "word.", "text;", "e\xcc\x81t\xc3\xa9!", "data,", "zz9-"};
  std::string s = stray;
  while (s.size() < bytes) {
    s += words[rng() % 6];
    s += ' ';
    if (rng() % 64 == 0) s += "ab" + insert + "yz abc. ";
  }
  return s;
}

}  // namespace

TEST(BatchRealEncoder, MalformedLongDocumentsEncodeAsSerially) {
  if (!r50k()) GTEST_SKIP() << "QUORVEL_TEST_DATA with tiktoken/r50k_base.tiktoken is missing";
  struct Case {
    const char* name;
    bool nfc;
    std::string stray, insert;  // malformed bytes at the start, and before every cut point
  };
  const Case cases[] = {
      // A four-byte lead three bytes before a cut swallows the space at the cut.
      {"lenient decoding across a cut", false, "", "\xf0"},
      // One stray byte makes NFC skip the whole text; fragments without it are normalised.
      {"NFC of a partly valid text", true, "\xff", ""},
  };
  for (const Case& c : cases) {
    Tokenizer main = new_worker_tokenizer(*r50k(), 0);
    main.nfc = c.nfc;
    const std::string doc = long_document(c.stray, c.insert, 6 * MiB);
    Tokenizer probe = new_worker_tokenizer(main, doc.size());
    const std::vector<uint32_t> whole = whole_ids(probe, doc);
    // The fault the planner avoids: cut, this document would encode differently.
    ASSERT_NE(fragment_ids(probe, doc, MiB), whole) << c.name;

    BpeBatchWorkers target(main);
    const std::vector<std::string_view> docs{"first", doc, "last"};
    for (bool lpt : {true, false}) {
      const BatchOutput par = batch_test::encode_all(target, docs, true, lpt);
      const BatchOutput ser = batch_test::encode_all(target, docs, false, lpt);
      EXPECT_EQ(par.counts, ser.counts) << c.name;
      EXPECT_TRUE(ids_of(par.ids) == ids_of(ser.ids)) << c.name;
      ASSERT_EQ(par.counts.size(), 3u);
      EXPECT_EQ(par.counts[1], whole.size()) << c.name;
    }
  }
}

TEST(BatchRealEncoder, ValidLongDocumentsAreCutAndJoinedExactly) {
  if (!r50k()) GTEST_SKIP() << "QUORVEL_TEST_DATA with tiktoken/r50k_base.tiktoken is missing";
  const std::string doc = long_document("", "\xe4\xb8\xad\xe6\x96\x87 12 ", 9 * MiB);
  PlanSettings settings;
  settings.threads = 1;
  settings.split_points = find_split_points;
  const std::vector<std::string_view> docs{doc};
  ASSERT_GT(plan_chunks(docs, settings).size(), 1u);  // it is cut
  // The cut points are pretoken boundaries under every pretokenizer.
  for (const PretokenizerKindInfo& kind : pretokenizer_kinds()) {
    Tokenizer main = new_worker_tokenizer(*r50k(), 0);
    main.nfc = true;
    main.pretokenizer_kind = kind.kind;
    BpeBatchWorkers target(main);
    const BatchOutput par = batch_test::encode_all(target, docs, true, true);
    const BatchOutput ser = batch_test::encode_all(target, docs, false, true);
    EXPECT_EQ(par.counts, ser.counts) << kind.name;
    EXPECT_TRUE(ids_of(par.ids) == ids_of(ser.ids)) << kind.name;
  }
}

// Copies made again after the workers were freed (as a large call ends) start from what
// the earlier copies listed for each other, and encode as the earlier ones did.
TEST(BatchRealEncoder, CopiesMadeAgainEncodeTheSame) {
  if (!r50k()) GTEST_SKIP() << "QUORVEL_TEST_DATA with tiktoken/r50k_base.tiktoken is missing";
  const std::string text = long_document("", " \xe4\xb8\xad\xe6\x96\x87 12 ", 3 * MiB);
  std::vector<std::string_view> docs;
  for (uint64_t at = 0; at < text.size(); at += 4096) docs.push_back(std::string_view(text).substr(at, 4096));
  BpeBatchWorkers target(*r50k());
  const BatchOutput first = batch_test::encode_all(target, docs, true, true);
  target.release_pooled_workers();
  for (size_t i = 0; i < target.pool.slot_count(); ++i) EXPECT_FALSE(target.pool.slots()[i].state) << i;
  const BatchOutput again = batch_test::encode_all(target, docs, true, true);
  const BatchOutput serial = batch_test::encode_all(target, docs, false, true);
  EXPECT_EQ(again.counts, first.counts);
  EXPECT_TRUE(ids_of(again.ids) == ids_of(first.ids));
  EXPECT_EQ(serial.counts, first.counts);
  EXPECT_TRUE(ids_of(serial.ids) == ids_of(first.ids));
}
