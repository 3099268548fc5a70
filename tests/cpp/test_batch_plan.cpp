// Chunk planning: sizes, grouping, cutting of long documents, LPT order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "batch/plan.hpp"
#include "platform/options.hpp"
#include "util/internal_error.hpp"

using namespace quorvel;

namespace {

constexpr uint64_t MiB = 1048576;
// The planner's floor: the sizes of the plans below are in units of it.
constexpr uint64_t U = MIN_BATCH_CHUNK_BYTES;

// Cuts at exactly every `target` bytes: the text "offers a cut point at every target".
std::vector<std::pair<uint64_t, uint64_t>> cut_every_target(const uint8_t*, uint64_t len, uint64_t target,
                                                            std::span<const std::string_view>) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  const uint64_t step = target ? target : 1;
  uint64_t c = 0;
  while (len - c > step) {
    out.push_back({c, c + step});
    c += step;
  }
  out.push_back({c, len});
  return out;
}

std::vector<std::pair<uint64_t, uint64_t>> bad_pieces(const uint8_t*, uint64_t len, uint64_t,
                                                      std::span<const std::string_view>) {
  return {{0, len / 2}, {len / 2 + 1, len}};  // a gap
}

// One shared buffer of ASCII bytes that documents are views into.
const std::string& ascii_pool() {
  static const std::string s(80 * U, 'a');
  return s;
}

std::vector<std::string_view> docs_of(const std::vector<uint64_t>& sizes) {
  std::vector<std::string_view> docs;
  for (uint64_t n : sizes) docs.push_back(std::string_view(ascii_pool()).substr(0, n));
  return docs;
}

PlanSettings settings(uint64_t threads, bool lpt) {
  PlanSettings s;
  s.threads = threads;
  s.lpt = lpt;
  s.split_points = cut_every_target;
  return s;
}

// "D<n>" for a Documents chunk of n documents, "F<units>" / "F<units>*" for a fragment (star:
// starts its document).
std::string shape(const std::vector<ChunkDescriptor>& plan) {
  std::string s;
  for (const ChunkDescriptor& c : plan) {
    if (!s.empty()) s += ' ';
    if (c.tag == ChunkTag::Documents) {
      s += "D" + std::to_string(c.documents.size());
    } else {
      s += "F" + std::to_string(c.slice.size() / U) + (c.starts_document ? "*" : "");
    }
  }
  return s;
}

std::string repeat(const std::string& item, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? " " : "") + item;
  return s;
}

}  // namespace

TEST(ChunkSizing, TargetAndLptQuantities) {
  struct Case {
    uint64_t total, threads;
    bool lpt;
    ChunkSizing want;
  };
  const Case cases[] = {
      {1ull << 30, 16, true, {4194304, 858993460, 8388608, 1048576}},
      {4ull << 30, 16, true, {16777216, 3435973837, 33554432, 4194304}},
      {64 * MiB, 8, true, {524288, 53687092, 1048576, 131072}},
      {64 * MiB, 4, false, {1048576, 0, 1048576, 1048576}},
      {0, 1, true, {U, 0, 2 * U, U}},
      // total / (16 x threads) exactly the floor stays at the floor.
      {16 * U, 1, true, {U, 16 * U - 16 * U / 5, 2 * U, U}},
      {16 * U + 16, 1, true, {U + 1, 16 * U + 16 - (16 * U + 16) / 5, 2 * U + 2, U}},
  };
  for (const Case& c : cases) {
    const ChunkSizing s = chunk_sizing(c.total, c.threads, c.lpt);
    EXPECT_EQ(s.target, c.want.target) << c.total;
    EXPECT_EQ(s.head_limit, c.want.head_limit) << c.total;
    EXPECT_EQ(s.head_target, c.want.head_target) << c.total;
    EXPECT_EQ(s.tail_target, c.want.tail_target) << c.total;
  }
}

TEST(ChunkPlan, WorkedPlans) {
  // 64 documents of U on 4 threads.
  const auto docs = docs_of(std::vector<uint64_t>(64, U));
  EXPECT_EQ(shape(plan_chunks(docs, settings(4, true))), repeat("D2", 26) + " " + repeat("D1", 12));
  EXPECT_EQ(shape(plan_chunks(docs, settings(4, false))), repeat("D1", 64));

  // One document of 40 U on 1 thread: seven 5 U head pieces, then the piece starting
  // past the head boundary (32 U) cut again into fragments of U.
  const auto one = docs_of({40 * U});
  EXPECT_EQ(shape(plan_chunks(one, settings(1, true))), "F5* " + repeat("F5", 6) + " " + repeat("F1", 5));
  // Without LPT the pieces are the target (2.5 U) and never cut again.
  const auto off = plan_chunks(one, settings(1, false));
  ASSERT_EQ(off.size(), 16u);
  for (const ChunkDescriptor& c : off) EXPECT_EQ(c.slice.size(), 5 * U / 2);
}

TEST(ChunkPlan, SmallBatchesGiveEveryThreadSeveralChunks) {
  // Batches of a few megabytes (some ms of work): a plan of fewer chunks than threads
  // leaves threads idle, and a few per thread keep the last ones short.
  struct Case {
    uint64_t threads, documents, size, at_least;
  };
  const Case cases[] = {
      {8, 1600, 4096, 32}, {4, 1600, 4096, 16}, {8, 5000, 1024, 32}, {8, 40, 4096, 4},  // 160 KB
  };
  for (const Case& c : cases) {
    const auto docs = docs_of(std::vector<uint64_t>(c.documents, c.size));
    EXPECT_GE(plan_chunks(docs, settings(c.threads, true)).size(), c.at_least) << c.threads << " " << c.documents;
  }
  // Files are still chunked from 1 MiB up.
  EXPECT_EQ(chunk_target(6 * MiB, 8), MIN_CHUNK_BYTES);
}

TEST(ChunkPlan, GroupingEdges) {
  struct Case {
    const char* name;
    std::vector<uint64_t> sizes;
    std::string want;
  };
  // 1 thread: t = U for totals up to 16 U, so the long threshold is 2 U.
  const Case cases[] = {
      {"no documents", {}, ""},
      {"below the group limit", {10, 20, 30}, "D3"},
      {"empty documents only", {0, 0, 0, 0}, "D4"},
      {"exactly 2t joins the group", {2 * U}, "D1"},
      {"2t + 1 is cut", {2 * U + 1}, "F2* F0"},
      {"a group reaching its limit is emitted at once", {U, U, 5}, "D2 D1"},
      {"a long document after a partial group", {100, 3 * U, 7}, "D1 F2* F1 D1"},
      {"two long documents in a row", {3 * U, 3 * U}, "F2* F1 F2* F1"},
  };
  for (const Case& c : cases) {
    const auto docs = docs_of(c.sizes);
    const auto plan = plan_chunks(docs, settings(1, true));
    EXPECT_EQ(shape(plan), c.want) << c.name;
    // Every document lies in exactly one Documents chunk or is covered by fragments.
    uint64_t bytes = 0, expected = 0;
    for (const ChunkDescriptor& ch : plan) {
      if (ch.tag == ChunkTag::Documents) {
        for (auto d : ch.documents) bytes += d.size();
      } else {
        bytes += ch.slice.size();
      }
    }
    for (uint64_t n : c.sizes) expected += n;
    EXPECT_EQ(bytes, expected) << c.name;
  }
}

TEST(ChunkPlan, FragmentsCoverTheirDocumentInOrder) {
  const auto docs = docs_of({100, 9 * U + 3, 50});
  for (bool lpt : {true, false}) {
    const auto plan = plan_chunks(docs, settings(1, lpt));
    const char* at = docs[1].data();
    int starts = 0;
    for (const ChunkDescriptor& c : plan) {
      if (c.tag != ChunkTag::Fragment) continue;
      EXPECT_EQ(c.slice.data(), at);
      at += c.slice.size();
      starts += c.starts_document;
    }
    EXPECT_EQ(at, docs[1].data() + docs[1].size());
    EXPECT_EQ(starts, 1);
  }
}

TEST(ChunkPlan, MalformedLongDocumentIsNotCut) {
  std::string text(5 * U, 'a');
  text[3 * U] = '\xff';
  const std::vector<std::string_view> docs{text};
  EXPECT_EQ(shape(plan_chunks(docs, settings(1, true))), "F5*");
  text[3 * U] = 'a';
  EXPECT_EQ(shape(plan_chunks(docs, settings(1, true))), "F2* F2 F1");
}

TEST(ChunkPlan, SplitPointsOutsideTheTextStopTheCall) {
  const auto docs = docs_of({3 * U});
  PlanSettings s = settings(1, true);
  s.split_points = bad_pieces;
  EXPECT_THROW(plan_chunks(docs, s), InternalError);
}

TEST(ChunkPlan, ValidUtf8InPiecesMatchesWholeText) {
  // The parallel check cuts at fixed offsets moved to the next character; shifting the
  // text puts every byte of a 1- to 4-byte character at the cuts.
  const std::string unit = "h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x98\x80 ";
  std::string body;
  while (body.size() < 9 * MiB) body += unit;
  for (size_t shift = 0; shift < unit.size(); ++shift) {
    std::string t = std::string(shift, 'x') + body;
    const auto* p = reinterpret_cast<const uint8_t*>(t.data());
    EXPECT_TRUE(utf8_valid_parallel(p, t.size())) << shift;
    t[8 * MiB + 1] = '\xff';
    EXPECT_FALSE(utf8_valid_parallel(p, t.size())) << shift;
  }
  // A sequence cut short right before a piece start, and a text ending in one.
  std::string t(9 * MiB, 'a');
  t[4 * MiB - 1] = '\xe4';
  EXPECT_FALSE(utf8_valid_parallel(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
  t[4 * MiB - 1] = 'a';
  t.back() = '\xc3';
  EXPECT_FALSE(utf8_valid_parallel(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
}

TEST(Lpt, FollowsTheRuntimeOptions) { EXPECT_EQ(lpt_enabled(), runtime_options().lpt); }
