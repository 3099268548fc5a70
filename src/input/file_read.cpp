#include "input/file_read.hpp"

#include <poll.h>
#include <sys/stat.h>

namespace quorvel::input_detail {

bool may_wait(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;  // an error too: the read reports it without waiting
}

namespace {

// Waits until `fd` has data or its end, for as long as `cancel` (if any) is not cancelled:
// false once it is (then *err says so). It looks every Interrupt::POLL_INTERVAL, so a call
// that has its answer, or whose caller asks to stop, leaves a stalled pipe within that; a
// wake-up of 20 per second costs nothing.
bool wait_readable(int fd, const ReadCancel* cancel, IoError* err) {
  constexpr int POLL_MS = static_cast<int>(Interrupt::POLL_INTERVAL.count());
  for (;;) {
    if (cancel && cancel->cancelled()) {
      *err = IoError::message(READ_CANCELLED);
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, cancel ? POLL_MS : -1);
    if (n > 0 || (n < 0 && errno != EINTR)) return true;  // data, its end, or an error for read to report
  }
}

}  // namespace

ssize_t read_waiting(int fd, bool may_wait, const ReadCancel* cancel, uint8_t* dst, size_t cap, IoError* err) {
  for (;;) {
    if (may_wait && !wait_readable(fd, cancel, err)) return -1;
    // A regular file never waits, but a stream read as one long document looks at nothing
    // else until it ends.
    if (!may_wait && cancel) cancel->check_interrupt();
    const ssize_t n = ::read(fd, dst, cap);
    if (n >= 0) return n;
    if (errno != EINTR) {
      *err = IoError::from_errno(errno);
      return -1;
    }
  }
}

}  // namespace quorvel::input_detail
