#include "input/byte_block.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "platform/kept_blocks.hpp"

namespace quorvel {

namespace {

// Blocks of this size or more (file pieces, whole gzip members and the files they are
// decoded from) are kept for later blocks instead of being freed; smaller ones stay in
// malloc's heap anyway. libdeflate decoded a 122 MB member in 440 ms into fresh memory and
// in 140 ms into memory already faulted in (this host); encode_files at eight threads on
// 100 MB of JSON Lines in one gzip member went from 216 to 282 MB/s, .gz / plain from 0.42
// to 0.57 (medians of 4 interleaved rounds, loaded machine).
constexpr size_t KEPT_BYTE_BLOCK_MIN = size_t{1} << 20;

void release_bytes(uint8_t* data, size_t capacity) {
  if (capacity >= KEPT_BYTE_BLOCK_MIN) {
    kept_blocks().keep(data, capacity);
  } else {
    std::free(data);
  }
}

}  // namespace

ByteBlock::ByteBlock(ByteBlock&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), len_(std::exchange(o.len_, 0)), cap_(std::exchange(o.cap_, 0)) {}

ByteBlock& ByteBlock::operator=(ByteBlock&& o) noexcept {
  if (this != &o) {
    release_bytes(data_, cap_);
    data_ = std::exchange(o.data_, nullptr);
    len_ = std::exchange(o.len_, 0);
    cap_ = std::exchange(o.cap_, 0);
  }
  return *this;
}

ByteBlock::~ByteBlock() { release_bytes(data_, cap_); }

void ByteBlock::reserve_extra(size_t extra) {
  size_t want;
  if (__builtin_add_overflow(len_, extra, &want)) throw std::bad_alloc();
  if (want <= cap_) return;
  if (!data_ && want >= KEPT_BYTE_BLOCK_MIN) {
    size_t cap = 0;
    const size_t most = want > SIZE_MAX / 4 ? SIZE_MAX : want * 4;
    if (void* p = kept_blocks().take(want, most, cap)) {
      data_ = static_cast<uint8_t*>(p);
      cap_ = cap;
      return;
    }
  }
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
    release_bytes(data_, cap_);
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
