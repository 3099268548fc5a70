// Large malloc'd blocks that a caller is done with, kept for a later one instead of being
// freed: writing into pages that are still mapped costs nothing, while every fresh page is
// first faulted in and cleared by the kernel, one page at a time on the thread that writes
// it. Kept blocks are marked MADV_FREE, so under memory pressure the kernel may still take
// their pages back; the contents of a kept block are never relied on. The advice has its
// own price, paid on every round trip of a block: the call that gives the block back waits
// while the kernel walks its pages and stops every other thread of the process to flush
// their TLBs, and the next writer of each page waits for the page's dirty bit to be set
// again. So blocks up to a small budget of resident bytes ("warm" ones) are kept without it.
#pragma once
#include <cstddef>
#include <vector>

#include "platform/fork.hpp"

namespace quorvel {

inline constexpr size_t MAX_KEPT_BLOCKS = 64;

// Only with static storage duration, or made once and never destroyed: its lock registers
// itself for the fork handlers for good.
class KeptBlocks {
 public:
  // At most `max_blocks` (up to MAX_KEPT_BLOCKS) blocks and `max_bytes` bytes are kept;
  // the oldest go first. Of those, blocks whose pages mapped in come to up to `warm_bytes`
  // in all take no advice.
  KeptBlocks(size_t max_blocks, size_t max_bytes, size_t warm_bytes = 0);
  KeptBlocks(const KeptBlocks&) = delete;
  KeptBlocks& operator=(const KeptBlocks&) = delete;

  // The smallest kept block of at least `min_bytes` and at most `max_bytes` (its size in
  // `capacity`), taken out of the keeping; nullptr when none fits.
  void* take(size_t min_bytes, size_t max_bytes, size_t& capacity);

  // Keeps the malloc'd `block` of `capacity` bytes, or frees it when it alone exceeds the
  // bounds. Never allocates.
  void keep(void* block, size_t capacity);

  // Frees every kept block.
  void drop_all();

  // Bytes mapped in of the kept blocks that took no advice, as they were kept.
  size_t warm_bytes() const;

 private:
  struct Kept {
    void* block;
    size_t capacity;
    size_t unadvised;  // its bytes mapped in when kept without advice, else 0
  };
  // Takes blocks_[i] out of the list and the counts.
  Kept remove(size_t i);

  mutable ForkGuardedMutex lock_;  // so a fork never leaves it held nor the list half-changed
  std::vector<Kept> blocks_;  // oldest first
  size_t bytes_ = 0;
  size_t warm_ = 0;
  const size_t max_blocks_;
  const size_t max_bytes_;
  const size_t max_warm_;
};

}  // namespace quorvel
