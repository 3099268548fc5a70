// A broken internal invariant. Engine code throws it to stop the current call; the
// Python boundary turns it into the module's internal-error exception (and std::bad_alloc
// into MemoryError). Bad input is never reported this way: that is an ErrorReport or a
// typed error value.
#pragma once
#include <stdexcept>
#include <string>

namespace quorvel {

struct InternalError : std::runtime_error {
  explicit InternalError(const std::string& what) : std::runtime_error(what), message(what) {}
  std::string message;  // whole, where what() stops at a NUL byte
};

[[noreturn]] inline void internal_error(const std::string& what) { throw InternalError(what); }

}  // namespace quorvel
