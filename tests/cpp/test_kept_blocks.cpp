#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "input/decompress.hpp"
#include "mapping_test_util.hpp"
#include "platform/kept_blocks.hpp"

namespace quorvel {
namespace {

constexpr size_t PAGE = 4096;

void* block_of(size_t bytes) {
  void* p = std::malloc(bytes);
  std::memset(p, 1, bytes);
  return p;
}

TEST(KeptBlocks, KeepsWithinTheByteBoundDroppingTheOldest) {
  static KeptBlocks kept(8, 10 * PAGE);  // static: its lock registers itself for forks
  void* a = block_of(4 * PAGE);
  void* b = block_of(4 * PAGE);
  void* c = block_of(3 * PAGE);
  kept.keep(a, 4 * PAGE);
  kept.keep(b, 4 * PAGE);
  kept.keep(c, 3 * PAGE);  // 11 pages: a goes
  kept.keep(block_of(11 * PAGE), 11 * PAGE);  // more than the bound alone: freed, nothing else goes
  size_t cap = 0;
  EXPECT_EQ(kept.take(4 * PAGE, 4 * PAGE, cap), b);
  EXPECT_EQ(cap, 4 * PAGE);
  EXPECT_EQ(kept.take(PAGE, 10 * PAGE, cap), c);
  EXPECT_EQ(kept.take(PAGE, 10 * PAGE, cap), nullptr);
  std::free(b);
  std::free(c);
}

TEST(KeptBlocks, TakesTheSmallestFitAndKeepsAtMostTheCount) {
  static KeptBlocks kept(2, SIZE_MAX);
  void* big = block_of(8 * PAGE);
  void* mid = block_of(5 * PAGE);
  kept.keep(big, 8 * PAGE);
  kept.keep(mid, 5 * PAGE);
  size_t cap = 0;
  EXPECT_EQ(kept.take(6 * PAGE, 16 * PAGE, cap), big);  // the only one large enough
  kept.keep(big, 8 * PAGE);
  EXPECT_EQ(kept.take(4 * PAGE, 7 * PAGE, cap), mid);  // big is more than allowed
  kept.keep(mid, 5 * PAGE);
  kept.keep(block_of(6 * PAGE), 6 * PAGE);  // a third: big, the oldest, goes
  EXPECT_EQ(kept.take(7 * PAGE, SIZE_MAX, cap), nullptr);
  kept.drop_all();
  EXPECT_EQ(kept.take(0, SIZE_MAX, cap), nullptr);
}

// What is held outside (the list output's heap) counts under the same budget.
TEST(KeptBlocks, BytesHeldOutsideCountUnderTheBudget) {
  static KeptBlocks kept(8, 10 * PAGE);
  void* a = block_of(4 * PAGE);
  void* b = block_of(4 * PAGE);
  kept.keep(a, 4 * PAGE);
  kept.keep(b, 4 * PAGE);
  EXPECT_TRUE(kept.hold_outside(5 * PAGE));  // a, the oldest, goes
  EXPECT_EQ(kept.counted_bytes(), 9 * PAGE);
  size_t cap = 0;
  EXPECT_EQ(kept.take(4 * PAGE, 4 * PAGE, cap), b);
  kept.keep(block_of(6 * PAGE), 6 * PAGE);  // more than the room the outside bytes leave: freed
  EXPECT_EQ(kept.counted_bytes(), 5 * PAGE);
  kept.keep(b, 4 * PAGE);
  EXPECT_FALSE(kept.hold_outside(11 * PAGE));  // more than the budget: nothing held, b stays
  EXPECT_EQ(kept.counted_bytes(), 4 * PAGE);
  kept.keep(block_of(6 * PAGE), 6 * PAGE);
  EXPECT_EQ(kept.counted_bytes(), 10 * PAGE);
  kept.drop_all();
}

// Warm blocks take no advice; the budget counts the warm blocks still kept, whether they
// leave by a take, an eviction or drop_all.
TEST(KeptBlocks, KeepsBlocksWarmWithinTheWarmBudget) {
  static KeptBlocks kept(3, 20 * PAGE, 6 * PAGE);
  void* a = block_of(4 * PAGE);
  void* b = block_of(4 * PAGE);
  kept.keep(a, 4 * PAGE);  // warm
  kept.keep(b, 4 * PAGE);  // over the budget: advised
  EXPECT_EQ(kept.warm_bytes(), 4 * PAGE);
  size_t cap = 0;
  EXPECT_EQ(kept.take(4 * PAGE, 4 * PAGE, cap), a);  // of equal blocks the oldest
  EXPECT_EQ(kept.warm_bytes(), 0u);
  EXPECT_EQ(kept.take(4 * PAGE, 4 * PAGE, cap), b);
  // Advised or not, a kept block's pages stay writable.
  std::memset(a, 2, 4 * PAGE);
  std::memset(b, 3, 4 * PAGE);
  kept.keep(b, 4 * PAGE);  // warm now
  kept.keep(a, 4 * PAGE);
  kept.keep(block_of(2 * PAGE), 2 * PAGE);  // warm: 6 pages
  EXPECT_EQ(kept.warm_bytes(), 6 * PAGE);
  kept.keep(block_of(PAGE), PAGE);  // a fourth block: b, the oldest and warm, goes
  EXPECT_EQ(kept.warm_bytes(), 2 * PAGE);
  kept.drop_all();
  EXPECT_EQ(kept.warm_bytes(), 0u);
}

// The budget counts the pages a block has mapped in, not its size: a result block has room
// for far more ids than a call writes, and its untouched pages hold no memory.
TEST(KeptBlocks, TheWarmBudgetCountsPagesMappedIn) {
  static KeptBlocks kept(3, SIZE_MAX, 4 * PAGE);
  // A mapping of its own in small pages, so that just the pages written are mapped in. It
  // is taken back below: the kept blocks free theirs with free().
  void* big = mmap(nullptr, 64 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(big, MAP_FAILED);
  madvise(big, 64 * PAGE, MADV_NOHUGEPAGE);
  std::memset(big, 1, 2 * PAGE);
  kept.keep(big, 64 * PAGE);  // two pages mapped in: warm
  EXPECT_EQ(kept.warm_bytes(), 2 * PAGE);
  kept.keep(block_of(3 * PAGE), 3 * PAGE);  // three more would pass the budget: advised
  EXPECT_EQ(kept.warm_bytes(), 2 * PAGE);
  size_t cap = 0;
  ASSERT_EQ(kept.take(64 * PAGE, 64 * PAGE, cap), big);
  EXPECT_EQ(kept.warm_bytes(), 0u);
  munmap(big, 64 * PAGE);
  kept.drop_all();
}

TEST(KeptBlocks, LargeByteBlocksGrowWithTheirContentsWhole) {
  const size_t n = size_t{3} << 20;
  ByteBlock again;
  again.reserve_extra(n - 100);
  EXPECT_GE(again.capacity(), n - 100);
  std::vector<uint8_t> bytes(n + 5000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  again.append(bytes.data(), bytes.size());  // grows past it
  ASSERT_EQ(again.size(), bytes.size());
  EXPECT_EQ(std::memcmp(again.data(), bytes.data(), bytes.size()), 0);
}

// A large block that grows by realloc is moved, not copied: it stays one mapping, which
// realloc moves with mremap(2). (Huge-page advice for its whole pages split it in two.)
TEST(KeptBlocks, LargeByteBlocksStayOneMappingAsTheyGrow) {
  ByteBlock b;
  b.reserve_extra(size_t{64} << 20);
  if (in_allocator_heap(b.data())) GTEST_SKIP() << "malloc served the block from its heap, after other tests";
  const size_t n = b.capacity();
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; i += PAGE) bytes[i] = static_cast<uint8_t>(i / PAGE);
  b.append(bytes.data(), n);
  EXPECT_EQ(mappings_over(b.data(), b.capacity()), 1u);
  b.append(bytes.data(), PAGE);  // full: grows by realloc
  ASSERT_EQ(b.size(), n + PAGE);
  EXPECT_EQ(std::memcmp(b.data(), bytes.data(), n), 0);
  EXPECT_EQ(mappings_over(b.data(), b.capacity()), 1u);
}

}  // namespace
}  // namespace quorvel
