// The id blocks a call's chunks hand back: what later chunks of the call may take, and
// what is carried over to the next call.
#include <gtest/gtest.h>

#include <vector>

#include "batch/spare_blocks.hpp"
#include "bpe/id_block_cache.hpp"
#include "platform/kept_blocks.hpp"

using namespace quorvel;

namespace {

IdBuffer block_of(uint64_t ids) {
  IdBuffer b;
  b.reserve_exact(ids);
  return b;
}

// Empties the keeping, so each case starts from nothing.
void drop_carried() { kept_blocks().drop_all(); }

}  // namespace

TEST(SpareIdBlocks, LargeCallsKeepNoOversizedBlockAndCarryNone) {
  struct Case {
    bool large;
    uint64_t taken;    // capacity of the block take(200000) gives, 0 for none
    uint64_t kept;     // what stays kept after that take
    uint64_t carried;  // the block of 100,000 ids that the next call finds kept, or 0
  };
  for (const Case& c : {Case{false, 1000000, 100000 + 150000, 100000}, Case{true, 0, 100000 + 150000, 0}}) {
    drop_carried();
    SpareIdBlocks s(8, c.large);
    for (uint64_t ids : {uint64_t{1000000}, uint64_t{100000}, uint64_t{150000}}) s.put(block_of(ids));
    // The block of 10^6 ids is more than twice the 200,000 asked for; the others are too small.
    EXPECT_EQ(s.take(200000).capacity(), c.taken) << c.large;
    EXPECT_EQ(s.kept_ids(), c.kept) << c.large;
    s.close();
    EXPECT_TRUE(s.carry_over().empty()) << c.large;  // close() dropped what is not carried
    EXPECT_EQ(take_id_block(100000).capacity(), c.carried) << c.large;
  }
  drop_carried();
}

TEST(SpareIdBlocks, TakeGivesTheSmallestBlockThatFits) {
  drop_carried();
  SpareIdBlocks s(8, true);
  for (uint64_t ids : {uint64_t{300000}, uint64_t{250000}, uint64_t{100000}}) s.put(block_of(ids));
  EXPECT_EQ(s.take(200000).capacity(), 250000u);
  EXPECT_EQ(s.take(200000).capacity(), 300000u);
  EXPECT_EQ(s.take(200000).capacity(), 0u);  // 100,000 stays for a smaller chunk
  EXPECT_EQ(s.kept_ids(), 100000u);
  s.close();
  (void)s.carry_over();
}
