#include "input/byte_block.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace quorvel {

ByteBlock::ByteBlock(ByteBlock&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), len_(std::exchange(o.len_, 0)), cap_(std::exchange(o.cap_, 0)) {}

ByteBlock& ByteBlock::operator=(ByteBlock&& o) noexcept {
  if (this != &o) {
    std::free(data_);
    data_ = std::exchange(o.data_, nullptr);
    len_ = std::exchange(o.len_, 0);
    cap_ = std::exchange(o.cap_, 0);
  }
  return *this;
}

// Blocks are freed, not kept for the next call: keeping those of 1 MiB or more paid while
// one gzip member was decoded into fresh memory by parts; since members are streamed,
// encode_files at eight threads on 53 MB of JSON Lines took the same time keeping them
// (kept / freed, paired processes, medians of 6 pairs, quiet machine: .gz of 8 members
// 0.98 [0.84-1.04], of one member 1.02 [0.98-1.07], .zst 1.02 [0.74-1.08]).
ByteBlock::~ByteBlock() { std::free(data_); }

void ByteBlock::reserve_extra(size_t extra) {
  size_t want;
  if (__builtin_add_overflow(len_, extra, &want)) throw std::bad_alloc();
  if (want <= cap_) return;
  // Grow by at least half so that appending piece by piece stays linear.
  size_t next = cap_ + cap_ / 2;
  if (next < want) next = want;
  if (len_ < cap_ / 2) {
    // realloc copies all of a block it cannot grow in place; a block that holds little
    // (the piece's block a member is decoded into) is replaced instead, copying only what
    // it holds. 100K members of a line each (6 MB), read serially: 50.8 s with realloc
    // (a 4 MiB copy per member), 1.4 s so; 482 members of 64 KB: 1.04 -> 0.46 s.
    void* p = std::malloc(next);
    if (p == nullptr) throw std::bad_alloc();
    if (len_ > 0) std::memcpy(p, data_, len_);
    std::free(data_);
    data_ = static_cast<uint8_t*>(p);
  } else {
    void* p = std::realloc(data_, next);
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<uint8_t*>(p);
  }
  cap_ = next;
  // No huge-page advice, though 2 MiB pages fault 512 times less often: a .gz file of one
  // member (122 MB of JSON Lines) read at eight threads, paired processes on an 8-CPU VM,
  // 184-463 ms a call with the advice (a third of the processes twice as slow, where huge
  // pages for fresh memory came slowly; 167-208 ms with huge pages off for the process),
  // 201-239 ms without; at one thread alike. Advice for a block's whole pages also split
  // its mapping in two, so that realloc copied the block instead of moving it.
}

void ByteBlock::append(const uint8_t* p, size_t n) {
  if (n == 0) return;
  reserve_extra(n);
  std::memcpy(data_ + len_, p, n);
  len_ += n;
}

}  // namespace quorvel
