/*
 * Checks the huge-page memory helpers at three levels: raw allocator calls around the size
 * threshold, containers that grow through that allocator, and zeroed mappings taken and freed
 * directly. The size rounding pinned in the first test gives the last one the full extent it may
 * touch. Each block is freed with the same count it was requested with.
 */
#include <absl/container/flat_hash_map.h>
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/memory.hpp"

namespace quorvel {
namespace {

TEST(HugePageAllocator, LargeBlocksAreWholeHugePagesAndSmallOnesAreNot) {
  struct Case {
    size_t elements;
    bool huge;
  };
  constexpr size_t L = LARGE_BLOCK_BYTES / sizeof(uint64_t);
  // L - 1 and L elements sit on either side of the threshold, so an off-by-one in the comparison
  // shows up here.
  for (const Case c : {Case{1, false}, Case{L - 1, false}, Case{L, true}, Case{3 * L + 5, true}}) {
    HugePageAllocator<uint64_t> a;
    uint64_t* p = a.allocate(c.elements);
    if (c.huge) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % HUGE_PAGE_SIZE, 0u) << c.elements;
    }
    // Every element is usable; freeing goes back to the allocator that gave the block.
    for (size_t i = 0; i < c.elements; ++i) p[i] = i;
    EXPECT_EQ(p[c.elements - 1], c.elements - 1);
    a.deallocate(p, c.elements);
  }
  EXPECT_EQ(huge_block_bytes(1), HUGE_PAGE_SIZE);
  EXPECT_EQ(huge_block_bytes(HUGE_PAGE_SIZE), HUGE_PAGE_SIZE);
  EXPECT_EQ(huge_block_bytes(HUGE_PAGE_SIZE + 1), 2 * HUGE_PAGE_SIZE);
  HugePageAllocator<uint64_t> a;
  // SIZE_MAX / 4 elements of 8 bytes overflow size_t, so the request must throw instead of using a
  // wrapped byte count.
  EXPECT_THROW((void)a.allocate(SIZE_MAX / 4), std::bad_alloc);
}

TEST(HugePageAllocator, TablesKeepTheirContentsAsTheyGrowPastTheThreshold) {
  absl::flat_hash_map<uint64_t, uint32_t, absl::Hash<uint64_t>, std::equal_to<uint64_t>,
                      HugePageAllocator<std::pair<const uint64_t, uint32_t>>>
      map;
  std::vector<uint32_t, HugePageAllocator<uint32_t>> pool;
  const uint32_t n = 200000;  // both end well past LARGE_BLOCK_BYTES
  for (uint32_t i = 0; i < n; ++i) {
    // The multiplier is odd, so the products stay distinct modulo 2^64 and the map must end with
    // exactly n entries.
    map.emplace(uint64_t{i} * 0x9E3779B97F4A7C15ull, i);
    pool.push_back(i ^ 0x5555);
  }
  ASSERT_EQ(map.size(), n);
  for (uint32_t i = 0; i < n; ++i) {
    auto it = map.find(uint64_t{i} * 0x9E3779B97F4A7C15ull);
    ASSERT_NE(it, map.end());
    ASSERT_EQ(it->second, i);
    ASSERT_EQ(pool[i], i ^ 0x5555);
  }
  map.clear();
  map.rehash(0);  // back to a small block
  map.emplace(1, 2);
  EXPECT_EQ(map.at(1), 2u);
}

TEST(ZeroedHugePages, AlignedZeroedAndGoneOnceFreed) {
  // The last size rounds up to three huge pages.
  for (const size_t bytes : {size_t{1}, HUGE_PAGE_SIZE, 2 * HUGE_PAGE_SIZE + 4096}) {
    auto* p = static_cast<uint8_t*>(zeroed_huge_pages_alloc(bytes));
    const size_t whole = huge_block_bytes(bytes);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % HUGE_PAGE_SIZE, 0u) << bytes;
    bool zero = true;
    // Looks at the first and last byte of each 4096-byte step, not at every byte.
    for (size_t i = 0; i < whole; i += 4096) zero = zero && p[i] == 0 && p[i + 4095] == 0;
    EXPECT_TRUE(zero) << bytes;
    p[0] = 1;
    // This byte lies beyond the requested size, as the whole rounded block must be writable.
    p[whole - 1] = 2;
    std::vector<unsigned char> resident(whole / 4096);
    EXPECT_EQ(mincore(p, whole, resident.data()), 0) << bytes;
    zeroed_huge_pages_free(p, bytes);
    // Unmapped, not kept by an allocator.
    errno = 0;
    // mincore reports ENOMEM for a range with unmapped pages, which tells a real unmap from memory
    // kept for reuse.
    EXPECT_EQ(mincore(p, whole, resident.data()), -1) << bytes;
    EXPECT_EQ(errno, ENOMEM) << bytes;
  }
}

}  // namespace
}  // namespace quorvel
