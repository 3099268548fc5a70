/*
 * Checks the recycling of id buffers: blocks handed to recycle_id_block go into a process-wide
 * store, and take_id_block hands them back by requested capacity. A returned capacity of 0 means
 * that no kept block suited the request. Since the store outlives a test, the fixture empties it
 * before and after each one.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "bpe/id_block_cache.hpp"
#include "platform/kept_blocks.hpp"

namespace quorvel {
namespace {

constexpr size_t M = RECYCLED_BLOCK_MIN_IDS;

IdBuffer block_of(size_t ids) {
  IdBuffer b;
  b.reserve_exact(ids);
  b.push_back(7);  // recycling drops the ids
  return b;
}

class IdBlockCache : public ::testing::Test {
 protected:
  void SetUp() override { kept_blocks().drop_all(); }
  void TearDown() override { kept_blocks().drop_all(); }
};

TEST_F(IdBlockCache, TakesTheSmallestKeptBlockThatFits) {
  IdBuffer a = block_of(4 * M), b = block_of(2 * M);
  // Saved before the move, so that the pointer can show below that the same memory comes back.
  uint32_t* pb = b.data();
  recycle_id_block(std::move(a));
  recycle_id_block(std::move(b));
  // Both blocks fit M + 1 ids; 2 * M wins over 4 * M although it was recycled later.
  IdBuffer got = take_id_block(M + 1);
  EXPECT_EQ(got.data(), pb);
  EXPECT_EQ(got.capacity(), 2 * M);
  EXPECT_EQ(got.size(), 0u);
  // Written pages of a kept block stay usable.
  for (size_t i = 0; i < got.capacity(); i += 1024) got[i] = static_cast<uint32_t>(i);
  EXPECT_EQ(take_id_block(4 * M).capacity(), 4 * M);
  EXPECT_EQ(take_id_block(M).capacity(), 0u);  // none left
}

TEST_F(IdBlockCache, FreesSmallBlocksAndRefusesOversizedMatches) {
  recycle_id_block(block_of(M - 1));  // freed, not kept
  EXPECT_EQ(take_id_block(M - 1).capacity(), 0u);
  EXPECT_EQ(take_id_block(M).capacity(), 0u);
  recycle_id_block(block_of(9 * M));
  EXPECT_EQ(take_id_block(M).capacity(), 0u);  // more than 8 times the request
  // The refused block stayed in the store, and 9 * M is within 8 * 2 * M = 16 * M.
  EXPECT_EQ(take_id_block(2 * M).capacity(), 9 * M);
  recycle_id_block(nullptr, 4 * M);  // nothing to keep
  EXPECT_EQ(take_id_block(M).capacity(), 0u);
}

TEST_F(IdBlockCache, KeepsAtMostSixtyFourBlocksDroppingTheOldest) {
  IdBuffer first = block_of(M + 5);
  recycle_id_block(std::move(first));
  // Together with the first block this recycles 65, one more than are kept.
  for (int i = 0; i < 64; ++i) recycle_id_block(block_of(M));
  size_t kept = 0;
  while (take_id_block(M).capacity() == M) ++kept;
  EXPECT_EQ(kept, 64u);
  EXPECT_EQ(take_id_block(M).capacity(), 0u);  // the oldest went
}

}  // namespace
}  // namespace quorvel
