#include "platform/kept_blocks.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "platform/options.hpp"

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

// Kept blocks whose pages mapped in come to up to this many bytes in all take no MADV_FREE:
// the result block of a call at eight threads has room for four bytes a byte of input (26
// MB for 6.5 MB of text), and the next call takes it back. Paired runs against advising
// every block, medians of 41 calls, 8 pairs (cl100k, 8 threads): 6.5 MB of 4 KB big.txt
// documents, encode_batch 3.03 -> 2.75 ms, encode_batch_list 4.90 -> 4.08 ms; 5 MB of 1 KB
// multilingual ones 5.04 -> 4.70 / 7.45 -> 6.28 ms; 7 or 8 pairs of 8 faster. Counted by
// size, the four times larger batches' 104 MB result blocks (25-33 MB of ids written) were
// advised, and copying the chunks' ids into them took 3-5 times a plain copy; counted by
// pages mapped in, paired processes, medians of 30 calls, 8 pairs (loaded machine): 26 MB
// of big.txt at 4 threads 15.2 -> 14.1 ms (6 faster), at 8 threads 10.6 -> 9.7 ms (5
// faster); encode_batch_list on 20 MB of multilingual documents at 8 threads 22.2 -> 21.3
// ms (8 faster).
constexpr size_t WARM_KEPT_BYTES = size_t{64} << 20;

}  // namespace

KeptBlocks::KeptBlocks(size_t max_blocks, size_t max_bytes, size_t warm_bytes)
    : max_blocks_(std::min(max_blocks, MAX_KEPT_BLOCKS)), max_bytes_(max_bytes), max_warm_(std::min(warm_bytes, max_bytes)) {
  blocks_.reserve(max_blocks);  // so keeping a block never allocates
}

KeptBlocks::Kept KeptBlocks::remove(size_t i) {
  const Kept k = blocks_[i];
  blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(i));
  bytes_ -= k.resident;
  warm_ -= k.unadvised;
  return k;
}

size_t KeptBlocks::make_room(size_t more, bool one_more, void** evicted) {
  size_t n = 0;
  while (!blocks_.empty() && ((one_more && blocks_.size() == max_blocks_) || more > max_bytes_ - outside_ - bytes_))
    evicted[n++] = remove(0).block;
  return n;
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
  // Counting stops past the budget: such a block is freed whatever the rest holds.
  const size_t resident = max_blocks_ == 0 ? SIZE_MAX : resident_bytes(block, capacity, max_bytes_);
  void* evicted[MAX_KEPT_BLOCKS];  // freed once the lock is let go
  size_t n_evicted = 0;
  bool kept = false;
  // Under the lock: the oldest blocks go until this one fits, then it joins the list.
  const auto insert = [&](size_t unadvised) {
    n_evicted += make_room(resident, true, evicted + n_evicted);
    blocks_.push_back({block, capacity, resident, unadvised});
    bytes_ += resident;
    warm_ += unadvised;
    kept = true;
  };
  {
    std::lock_guard<ForkGuardedMutex> g(lock_);
    if (resident <= max_bytes_ - outside_ && resident <= max_warm_ - warm_) insert(resident);
  }
  if (!kept && resident <= max_bytes_) {
    advise_free(block, capacity);
    std::lock_guard<ForkGuardedMutex> g(lock_);
    if (resident <= max_bytes_ - outside_) insert(0);
  }
  for (size_t i = 0; i < n_evicted; ++i) std::free(evicted[i]);
  if (!kept) std::free(block);
}

bool KeptBlocks::hold_outside(size_t bytes) {
  void* evicted[MAX_KEPT_BLOCKS];
  size_t n_evicted = 0;
  const bool fits = bytes <= max_bytes_;
  {
    std::lock_guard<ForkGuardedMutex> g(lock_);
    outside_ = 0;
    if (fits) {
      n_evicted = make_room(bytes, false, evicted);
      outside_ = bytes;
    }
  }
  for (size_t i = 0; i < n_evicted; ++i) std::free(evicted[i]);
  return fits;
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

size_t KeptBlocks::counted_bytes() const {
  std::lock_guard<ForkGuardedMutex> g(lock_);
  return bytes_ + outside_;
}

KeptBlocks& kept_blocks() {
  // Never destroyed: pool threads may still hand blocks back while the process exits.
  static auto* kept = new KeptBlocks(MAX_KEPT_BLOCKS, runtime_options().kept_bytes.value_or(DEFAULT_KEPT_BYTES),
                                     WARM_KEPT_BYTES);
  return *kept;
}

}  // namespace quorvel
