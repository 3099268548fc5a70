// What the readers of input files share: a descriptor closed once, a file read through a
// fixed buffer (in order, or a range of it with pread), a read of a pipe whose wait can be
// cancelled or interrupted.
#pragma once
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "input/byte_block.hpp"
#include "input/io_error.hpp"
#include "platform/interrupt.hpp"

namespace quorvel {

// Stops a read that waits for a pipe or device which sends nothing: cancel() by a caller
// that no longer wants the read's result (the call has failed or ended at an earlier
// position), and the call's interrupt (Ctrl-C), which a wait asks at its stride: on the
// calling thread it polls it, so a call whose calling thread waits on a pipe still stops.
class ReadCancel {
 public:
  explicit ReadCancel(Interrupt* interrupt = nullptr) : interrupt_(interrupt) {}
  ReadCancel(const ReadCancel&) = delete;
  ReadCancel& operator=(const ReadCancel&) = delete;

  void cancel() { cancelled_.store(true, std::memory_order_relaxed); }
  // Whether the read is no longer wanted; throws Interrupted when the interrupt asks to stop.
  bool cancelled() const {
    check_interrupt();
    return cancelled_.load(std::memory_order_relaxed);
  }
  // Throws Interrupted when the interrupt asks to stop.
  void check_interrupt() const {
    if (interrupt_) interrupt_->check();
  }

 private:
  std::atomic<bool> cancelled_{false};
  Interrupt* interrupt_;
};

}  // namespace quorvel

namespace quorvel::input_detail {

// The text of a read that was cancelled; never shown, since nobody wants its result.
inline constexpr const char* READ_CANCELLED = "read cancelled";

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

// Whether reading `fd` could wait for data that has not arrived: true for pipes, sockets
// and devices, false for regular files and directories (whose reads fail at once).
bool may_wait(int fd);

// Whether a read of `fd` would return without waiting: data (or its end) is there.
bool readable_now(int fd);

// read(2) of up to `cap` bytes, again after EINTR; from a pipe or device (`may_wait`), only
// once data is there or `cancel` is cancelled. Throws Interrupted when the interrupt of
// `cancel` asks, from a regular file too.
// How many bytes (0 at the end), or -1 (*err says why).
ssize_t read_waiting(int fd, bool may_wait, const ReadCancel* cancel, uint8_t* dst, size_t cap, IoError* err);

// A fixed input buffer over some source of bytes; Source::fill(dst, cap, err) reads up to
// cap bytes: how many (0 at the end), or -1 on an error (in *err).
template <class Source>
class InputBuffer {
 public:
  explicit InputBuffer(size_t capacity) : buf_(new uint8_t[capacity]), cap_(capacity) {}
  InputBuffer(InputBuffer&&) noexcept = default;
  InputBuffer(const InputBuffer&) = delete;
  InputBuffer& operator=(const InputBuffer&) = delete;

  // Unread buffered bytes.
  const uint8_t* data() const { return buf_.get() + pos_; }
  size_t available() const { return len_ - pos_; }
  void consume(size_t n) { pos_ += n; }

  // Refills an exhausted buffer. Returns false on an I/O error (in *err); at the end of
  // the input the buffer simply stays empty.
  bool refill(IoError* err) {
    pos_ = len_ = 0;
    const ssize_t n = static_cast<Source*>(this)->fill(buf_.get(), cap_, err);
    if (n < 0) return false;
    len_ = static_cast<size_t>(n);
    return true;
  }

  // Next byte, refilling as needed: the byte, -1 at the end of the input, -2 on an error.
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
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

// A file read in order with read(2) through a fixed input buffer. A read of a pipe or
// device waits for its data only while `cancel` is not set.
class BufferedFile : public InputBuffer<BufferedFile> {
 public:
  BufferedFile(UniqueFd fd, size_t capacity, const ReadCancel* cancel = nullptr)
      : InputBuffer(capacity), fd_(std::move(fd)), may_wait_(may_wait(fd_.get())), cancel_(cancel) {}
  BufferedFile(BufferedFile&&) noexcept = default;

  // Whether the next refill of an empty buffer would wait for a pipe or device.
  bool would_wait() const { return available() == 0 && may_wait_ && !readable_now(fd_.get()); }

  ssize_t fill(uint8_t* dst, size_t cap, IoError* err) {
    return read_waiting(fd_.get(), may_wait_, cancel_, dst, cap, err);
  }

 private:
  UniqueFd fd_;
  bool may_wait_;
  const ReadCancel* cancel_;
};

// The bytes of a regular file from `pos` up to `end` (or its end), read with pread(2)
// through a fixed buffer, so that several readers share one descriptor. A file cut
// shorter meanwhile ends the range there.
class FileRange : public InputBuffer<FileRange> {
 public:
  FileRange(std::shared_ptr<const UniqueFd> fd, uint64_t pos, uint64_t end, size_t capacity)
      : InputBuffer(capacity), fd_(std::move(fd)), pos_(pos), end_(end) {}
  FileRange(FileRange&&) noexcept = default;

  // The offset in the file of the next unread byte.
  uint64_t offset() const { return pos_ - available(); }
  // A regular file never waits.
  bool would_wait() const { return false; }

  ssize_t fill(uint8_t* dst, size_t cap, IoError* err) {
    if (ended_ || pos_ >= end_) return 0;
    for (;;) {
      const ssize_t n = ::pread(fd_->get(), dst, std::min<uint64_t>(cap, end_ - pos_), static_cast<off_t>(pos_));
      if (n >= 0) {
        ended_ = n == 0;
        pos_ += static_cast<uint64_t>(n);
        return n;
      }
      if (errno != EINTR) {
        *err = IoError::from_errno(errno);
        return -1;
      }
    }
  }

 private:
  std::shared_ptr<const UniqueFd> fd_;
  uint64_t pos_, end_;
  bool ended_ = false;  // the file ended before `end`
};

inline uint32_t little_endian(const uint8_t* p, size_t n) {
  uint32_t v = 0;
  for (size_t k = n; k-- > 0;) v = (v << 8) | p[k];
  return v;
}

}  // namespace quorvel::input_detail
