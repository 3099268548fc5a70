// Renumbering merged tokens so that ids increase with merge rank.
#include <gtest/gtest.h>

#include <vector>

#include "bpe/rank_order.hpp"
#include "bpe/tokenizer.hpp"

using namespace quorvel;

namespace {

struct Merge {
  uint32_t left, right, merged;
  friend bool operator==(const Merge&, const Merge&) = default;
};

MergeMap make_map(const std::vector<Merge>& ms) {
  MergeMap m;
  for (const auto& x : ms) m[pair_key(x.left, x.right)] = x.merged;
  return m;
}

}  // namespace

TEST(RenumberMergesByRank, InOrderListsChangeNothing) {
  const std::vector<Merge> ms = {{0, 1, 3}, {1, 2, 4}, {2, 2, 4}, {3, 3, 5}};
  MergeMap merges = make_map(ms);
  std::optional<ByteRemapping> remap;
  // Repeats of a merged id (two pairs into one token) do not break the order.
  EXPECT_EQ(renumber_merges_by_rank({3, 4, 4, 5}, merges, remap, 8), nullptr);
  EXPECT_EQ(merges, make_map(ms));
  EXPECT_FALSE(remap.has_value());
  EXPECT_EQ(renumber_merges_by_rank({}, merges, remap, 8), nullptr);
}

TEST(RenumberMergesByRank, OutOfOrderLists) {
  // Ranks: 5 first, then 3 (twice: the second pair shares the first one's rank), then 4.
  MergeMap merges = make_map({{0, 1, 5}, {1, 2, 3}, {2, 2, 4}, {6, 7, 3}});
  std::optional<ByteRemapping> remap;
  const auto table = renumber_merges_by_rank({5, 3, 4, 3}, merges, remap, 8);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(*table, (InternalIds{0, 1, 2, 5, 3, 4, 6, 7}));
  EXPECT_EQ(merges, make_map({{0, 1, 3}, {1, 2, 4}, {2, 2, 5}, {6, 7, 4}}));
  // Bytes 3, 4 and 5 are ids of merged tokens here, so the bytes need a remapping now.
  ASSERT_TRUE(remap.has_value());
  for (unsigned b = 0; b < 256; ++b) {
    const uint32_t expected = b == 3 ? 4 : b == 4 ? 5 : b == 5 ? 3 : b;
    EXPECT_EQ((*remap)[b], expected) << b;
  }

  // An existing remapping is carried into the new numbering.
  MergeMap m2 = make_map({{0, 1, 301}, {1, 2, 300}});
  ByteRemapping reversed;
  for (unsigned b = 0; b < 256; ++b) reversed[b] = 255 - b;
  std::optional<ByteRemapping> remap2 = reversed;
  const auto table2 = renumber_merges_by_rank({301, 300}, m2, remap2, 302);
  ASSERT_NE(table2, nullptr);
  EXPECT_EQ((*table2)[300], 301u);
  EXPECT_EQ((*table2)[301], 300u);
  EXPECT_EQ(m2, make_map({{0, 1, 300}, {1, 2, 301}}));
  EXPECT_EQ(remap2, std::optional<ByteRemapping>(reversed));
}
