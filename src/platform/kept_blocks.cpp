#include "platform/kept_blocks.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace quorvel {
namespace {

constexpr uintptr_t PAGE = 4096;

// Whole pages strictly inside the block, so the allocator's own words next to it (which
// it reads back when the block is freed) are never given up.
void advise_free(void* block, size_t capacity) {
  const uintptr_t begin = reinterpret_cast<uintptr_t>(block);
  const uintptr_t end = begin + capacity;
  const uintptr_t from = (begin + PAGE) & ~(PAGE - 1);
  const uintptr_t to = (end - PAGE) & ~(PAGE - 1);
  if (from < to) madvise(reinterpret_cast<void*>(from), to - from, MADV_FREE);
}

// Bytes of the block in pages that are mapped in: what keeping it unadvised holds. A large
// block is seldom written whole (a call's result block has room for four bytes an input
// byte and holds about one), and its untouched pages cost nothing. Counting stops past
// `limit`: such a block is advised whatever the rest holds.
size_t resident_bytes(void* block, size_t capacity, size_t limit) {
  const uintptr_t begin = reinterpret_cast<uintptr_t>(block);
  const uintptr_t end = begin + capacity;
  uintptr_t at = begin & ~(PAGE - 1);
  unsigned char in[4096];
  size_t bytes = 0;
  while (at < end && bytes <= limit) {
    const size_t pages = std::min<uintptr_t>((end - at + PAGE - 1) / PAGE, sizeof in);
    if (mincore(reinterpret_cast<void*>(at), pages * PAGE, in) != 0) return capacity;
    for (size_t i = 0; i < pages; ++i, at += PAGE) {
      if (in[i] & 1) bytes += std::min(at + PAGE, end) - std::max(at, begin);
    }
  }
  return bytes;
}

}  // namespace

KeptBlocks::KeptBlocks(size_t max_blocks, size_t max_bytes, size_t warm_bytes)
    : max_blocks_(std::min(max_blocks, MAX_KEPT_BLOCKS)), max_bytes_(max_bytes), max_warm_(warm_bytes) {
  blocks_.reserve(max_blocks);  // so keeping a block never allocates
}

KeptBlocks::Kept KeptBlocks::remove(size_t i) {
  const Kept k = blocks_[i];
  blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(i));
  bytes_ -= k.capacity;
  warm_ -= k.unadvised;
  return k;
}

void* KeptBlocks::take(size_t min_bytes, size_t max_bytes, size_t& capacity) {
  std::lock_guard<ForkGuardedMutex> g(lock_);
  size_t best = blocks_.size();
  for (size_t i = 0; i < blocks_.size(); ++i) {
    const size_t cap = blocks_[i].capacity;
    if (cap >= min_bytes && cap <= max_bytes && (best == blocks_.size() || cap < blocks_[best].capacity)) best = i;
  }
  if (best == blocks_.size()) return nullptr;
  const Kept k = remove(best);
  capacity = k.capacity;
  return k.block;
}

void KeptBlocks::keep(void* block, size_t capacity) {
  if (!block) return;
  if (capacity > max_bytes_ || max_blocks_ == 0) {
    std::free(block);
    return;
  }
  void* evicted[MAX_KEPT_BLOCKS];  // freed once the lock is let go
  size_t n_evicted = 0;
  // Under the lock: the oldest blocks go until this one fits, then it joins the list.
  const auto insert = [&](size_t unadvised) {
    while (!blocks_.empty() && (blocks_.size() == max_blocks_ || capacity > max_bytes_ - bytes_)) {
      evicted[n_evicted++] = remove(0).block;
    }
    blocks_.push_back({block, capacity, unadvised});
    bytes_ += capacity;
    warm_ += unadvised;
  };
  const size_t resident = max_warm_ == 0 ? capacity : resident_bytes(block, capacity, max_warm_);
  bool warm;
  {
    std::lock_guard<ForkGuardedMutex> g(lock_);
    warm = resident <= max_warm_ - warm_;
    if (warm) insert(resident);
  }
  if (!warm) {
    advise_free(block, capacity);
    std::lock_guard<ForkGuardedMutex> g(lock_);
    insert(0);
  }
  for (size_t i = 0; i < n_evicted; ++i) std::free(evicted[i]);
}

void KeptBlocks::drop_all() {
  std::vector<Kept> all;
  {
    std::lock_guard<ForkGuardedMutex> g(lock_);
    all.swap(blocks_);
    blocks_.reserve(max_blocks_);
    bytes_ = 0;
    warm_ = 0;
  }
  for (const Kept& k : all) std::free(k.block);
}

size_t KeptBlocks::warm_bytes() const {
  std::lock_guard<ForkGuardedMutex> g(lock_);
  return warm_;
}

}  // namespace quorvel
