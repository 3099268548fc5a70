// What the readers of input files share: a descriptor closed once, a file read through a
// fixed buffer, a whole file read into a byte block.
#pragma once
#include <errno.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "input/byte_block.hpp"
#include "input/io_error.hpp"

namespace quorvel::input_detail {

// An open file descriptor, closed exactly once by whoever holds it last.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A file read through a fixed input buffer.
class BufferedFile {
 public:
  BufferedFile(UniqueFd fd, size_t capacity) : fd_(std::move(fd)), buf_(new uint8_t[capacity]), cap_(capacity) {}
  BufferedFile(BufferedFile&&) noexcept = default;
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;

  // Unread buffered bytes.
  const uint8_t* data() const { return buf_.get() + pos_; }
  size_t available() const { return len_ - pos_; }
  void consume(size_t n) { pos_ += n; }

  // Refills an exhausted buffer. Returns false on an I/O error (in *err); at the end of
  // the file the buffer simply stays empty.
  bool refill(IoError* err) {
    pos_ = len_ = 0;
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buf_.get(), cap_);
      if (n >= 0) {
        len_ = static_cast<size_t>(n);
        return true;
      }
      if (errno != EINTR) {
        *err = IoError::from_errno(errno);
        return false;
      }
    }
  }

  // Next byte, refilling as needed: the byte, -1 at the end of the file, -2 on an error.
  int next_byte(IoError* err) {
    if (pos_ == len_) {
      if (!refill(err)) return -2;
      if (len_ == 0) return -1;
    }
    return buf_[pos_++];
  }

  // Whether any byte is left (refilling once when the buffer is empty).
  std::optional<bool> has_more(IoError* err) {
    if (pos_ < len_) return true;
    if (!refill(err)) return std::nullopt;
    return len_ > 0;
  }

 private:
  UniqueFd fd_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

inline uint32_t little_endian(const uint8_t* p, size_t n) {
  uint32_t v = 0;
  for (size_t k = n; k-- > 0;) v = (v << 8) | p[k];
  return v;
}

// The whole file into memory, read to its end (a file that grows or shrinks meanwhile
// gives the bytes that were read); `from_start`: with pread(2) from offset 0, leaving the
// descriptor's offset to another reader.
IoResult<ByteBlock> read_whole_file(const UniqueFd& fd, bool from_start = false);

}  // namespace quorvel::input_detail
