// The pair-rank table: build conditions, dense and hashed lookups, the give-up, and the
// filter of pairs that merge.
#include <gtest/gtest.h>

#include <random>

#include "bpe/pair_ranks.hpp"

using namespace quorvel;

namespace {

TEST(PairRanks, EmptyMapAnswersNone) {
  const auto pr = build_pair_ranks(MergeMap{}, 10);
  ASSERT_TRUE(pr);
  EXPECT_EQ(pr->table_size, 64u);
  for (uint64_t i = 0; i < pr->table_size; ++i) EXPECT_EQ(pr->table[i], PAIR_TABLE_EMPTY);
  const uint32_t pairs[][2] = {{0, 0}, {2047, 2047}, {2048, 0}, {5000, 1}, {0x1FFFFF, 0x1FFFFF}};
  for (const auto& p : pairs) EXPECT_EQ(lookup_pair(*pr, p[0], p[1]), NO_MERGE);
}

TEST(PairRanks, BuildConditions) {
  struct Case {
    const char* what;
    uint64_t vocab_len;
    uint32_t left, right, merged;
    bool built;
  } cases[] = {
      {"vocabulary of 2^21", 2097152, 1, 2, 3, true},     {"vocabulary of 2^21 + 1", 2097153, 1, 2, 3, false},
      {"left id 0x200000", 100, 0x200000, 2, 3, false},   {"right id 0x200000", 100, 1, 0x200000, 3, false},
      {"merged id 0x200000", 100, 1, 2, 0x200000, false}, {"largest ids", 100, 0x1FFFFF, 0x1FFFFF, 0x1FFFFF, true},
  };
  for (const auto& c : cases) {
    MergeMap m;
    m[pair_key(c.left, c.right)] = c.merged;
    const auto pr = build_pair_ranks(m, c.vocab_len);
    EXPECT_EQ(pr != nullptr, c.built) << c.what;
    if (pr) {
      EXPECT_EQ(lookup_pair(*pr, c.left, c.right), c.merged) << c.what;
    }
  }
}

TEST(PairRanks, DenseAndHashedLookups) {
  MergeMap m;
  m[pair_key(2047, 2047)] = 10;
  m[pair_key(2048, 0)] = 11;
  m[pair_key(0, 2048)] = 12;
  m[pair_key(5, 6)] = 13;
  m[pair_key(0x1FFFFF, 1)] = 14;
  const auto pr = build_pair_ranks(m, 1u << 21);
  ASSERT_TRUE(pr);
  EXPECT_EQ(pr->dense[4194303], 10u);  // (2047 << 11) | 2047
  EXPECT_EQ(pr->dense[(5 << 11) | 6], 13u);
  // Every merge is in the hashed table too; pairs past the dense range are found there.
  for (const auto& [key, merged] : m) {
    EXPECT_EQ(lookup_pair(*pr, key >> 32, key & 0xFFFFFFFF), merged);
  }
  EXPECT_EQ(lookup_pair(*pr, 2048, 1), NO_MERGE);
  EXPECT_EQ(lookup_pair(*pr, 6, 5), NO_MERGE);
  // Ids wider than 21 bits would alias (0x200001, 1) onto (1, 1) | ...: always none.
  EXPECT_EQ(lookup_pair(*pr, 0, (1u << 21) | 2048), NO_MERGE);
  EXPECT_EQ(lookup_pair(*pr, 0x3FFFFF, 1), NO_MERGE);
  for (uint32_t l = 0; l < 3000; l += 7) {
    for (uint32_t r = 0; r < 3000; r += 11) {
      ASSERT_EQ(lookup_pair(*pr, l, r), lookup_merge(m, l, r)) << l << "," << r;
    }
  }
}

// Keys whose home slot is 0 in a table of 256 slots (66 merges need 256).
std::vector<std::pair<uint32_t, uint32_t>> colliding_pairs(size_t count) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (uint32_t l = 2048; out.size() < count; ++l) {
    const uint64_t key = (static_cast<uint64_t>(l) << 21) | 7;
    if (((key * 0x9E3779B97F4A7C15ull) >> 56) == 0) out.emplace_back(l, 7);
  }
  return out;
}

TEST(PairRanks, GivesUpAfterSixtyFiveSlots) {
  for (size_t count : {65u, 66u}) {
    MergeMap m;
    const auto pairs = colliding_pairs(count);
    for (size_t i = 0; i < pairs.size(); ++i) m[pair_key(pairs[i].first, pairs[i].second)] = static_cast<uint32_t>(i);
    if (count == 65) {
      // 65 merges still need a 256-slot table: home plus 64 more slots fit them all.
      m[pair_key(1, 1)] = 900;
    }
    const auto pr = build_pair_ranks(m, 1u << 20);
    if (count == 65) {
      ASSERT_TRUE(pr);
      EXPECT_EQ(pr->table_size, 256u);
      for (const auto& [key, merged] : m) EXPECT_EQ(lookup_pair(*pr, key >> 32, key & 0xFFFFFFFF), merged);
    } else {
      EXPECT_FALSE(pr);
    }
  }
}

// The filter may let an absent pair through, never stop a merge, dense range or not.
TEST(PairRanks, FilterPassesEveryMergeAndStopsMostOtherPairs) {
  std::mt19937_64 rng(5);
  for (const size_t count : {size_t{1}, size_t{100}, size_t{50000}}) {
    MergeMap m;
    while (m.size() < count) {
      const uint32_t limit = m.size() % 2 ? 2048 : 1u << 21;  // half of them dense pairs
      m[pair_key(rng() % limit, rng() % limit)] = static_cast<uint32_t>(rng() % (1u << 21));
    }
    const auto pr = build_pair_ranks(m, 1u << 21);
    ASSERT_TRUE(pr);
    for (const auto& [key, merged] : m) {
      ASSERT_TRUE(pair_may_merge(*pr, key >> 32, key & 0xFFFFFFFF)) << count << " merges, pair " << key;
    }
    size_t absent = 0, passed = 0;
    for (int i = 0; i < 100000; ++i) {
      const uint32_t l = rng() % (1u << 21), r = rng() % 2048;
      if (m.contains(pair_key(l, r))) continue;
      ++absent;
      passed += pair_may_merge(*pr, l, r);
    }
    EXPECT_LT(passed * 8, absent) << count << " merges";
  }
}

}  // namespace
