// Large malloc'd blocks that a caller is done with, kept for a later one instead of being
// freed: writing into pages that are still mapped costs nothing, while every fresh page is
// first faulted in and cleared by the kernel, one page at a time on the thread that writes
// it. The process has one such keeping (kept_blocks()) for everything kept between calls:
// id blocks of results and chunks, and the heap that list outputs leave behind
// (hold_outside). Its
// budget counts the bytes of each block in pages mapped in when it is kept, whether it is
// then advised or not (an advised page stays resident until the kernel needs it), so that
// the budget bounds the resident memory kept; a block's untouched pages hold no memory and
// are not counted.
//
// Blocks beyond a small warm budget are marked MADV_FREE, so under memory pressure the
// kernel may still take their pages back; the contents of a kept block are never relied
// on. The advice has its own price, paid on every round trip of a block: the call that
// gives the block back waits while the kernel walks its pages and stops every other thread
// of the process to flush their TLBs, and the next writer of each page waits for the
// page's dirty bit to be set again. So blocks up to the warm budget are kept without it.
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
  // At most `max_blocks` (up to MAX_KEPT_BLOCKS) blocks and `max_bytes` bytes mapped in are
  // kept; the oldest go first. Of those, blocks whose pages mapped in come to up to
  // `warm_bytes` in all take no advice.
  KeptBlocks(size_t max_blocks, size_t max_bytes, size_t warm_bytes = 0);
  KeptBlocks(const KeptBlocks&) = delete;
  KeptBlocks& operator=(const KeptBlocks&) = delete;

  // The smallest kept block of at least `min_bytes` and at most `max_bytes` (its size in
  // `capacity`), taken out of the keeping; nullptr when none fits.
  void* take(size_t min_bytes, size_t max_bytes, size_t& capacity);

  // Keeps the malloc'd `block` of `capacity` bytes, or frees it when it alone exceeds the
  // bounds. Never allocates.
  void keep(void* block, size_t capacity);

  // Counts `bytes` held elsewhere between calls under the budget, in place of what the
  // last call counted so; the oldest blocks go to make room. False, and nothing counted,
  // when the bytes alone exceed the budget: the caller then lets them go.
  bool hold_outside(size_t bytes);

  // Frees every kept block.
  void drop_all();

  // Bytes mapped in of the kept blocks that took no advice, as they were kept.
  size_t warm_bytes() const;
  // What the budget counts now: the kept blocks' bytes mapped in and those held outside.
  size_t counted_bytes() const;

 private:
  struct Kept {
    void* block;
    size_t capacity;
    size_t resident;   // its bytes mapped in when kept
    size_t unadvised;  // the same when kept without advice, else 0
  };
  // Takes blocks_[i] out of the list and the counts.
  Kept remove(size_t i);
  // Under the lock: removes the oldest blocks until `more` bytes and at least one more
  // block fit (`one_more`), putting them in `evicted` (freed once the lock is let go).
  size_t make_room(size_t more, bool one_more, void** evicted);

  mutable ForkGuardedMutex lock_;  // so a fork never leaves it held nor the list half-changed
  std::vector<Kept> blocks_;  // oldest first
  size_t bytes_ = 0;          // resident bytes of the kept blocks
  size_t outside_ = 0;
  size_t warm_ = 0;
  const size_t max_blocks_;
  const size_t max_bytes_;
  const size_t max_warm_;
};

// The process's keeping, under the budget in bytes of QUORVEL_KEPT_MIB (read once; 0 keeps
// nothing), DEFAULT_KEPT_BYTES when it is unset or not a whole number of MiB.
KeptBlocks& kept_blocks();

// The budget. Paired processes, cl100k, 8 threads, time kept / not kept, medians of 6 pairs
// (quiet machine): a 26 MB batch of 4 KB documents keeping its result and chunk id blocks
// 0.70 [0.68-0.79] of keeping none, 0.94 [0.87-1.15] of a budget of 64 MiB; its lists with
// the heap kept 0.58 [0.53-0.81]. A 250 MB batch's result block (233 MiB resident) fits.
inline constexpr size_t DEFAULT_KEPT_BYTES = size_t{256} << 20;

}  // namespace quorvel
