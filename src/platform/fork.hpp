// What survives a fork(): the child gets a copy of every lock word and flag but only the
// thread that forked. State that threads of the parent may have held carries the fork
// generation it was taken in, so the child can tell a holder that no longer exists from
// one of its own.
#pragma once
#include <cstdint>
#include <mutex>

namespace quorvel {

// 0 in the process that first loaded the engine; each fork() gives the child one more.
uint32_t fork_generation();

// Installs the fork handlers; idempotent. Forks before the first call need nothing: no
// thread or lock of ours existed before it.
void watch_forks();

// A mutex held only for short sections that never wait for another such mutex: the forking
// thread takes it before the fork and releases it after, in both processes, so the child
// never inherits it locked nor what it guards half-changed. Only with static storage
// duration (it registers itself for good), made at load or at the module's start: making
// one waits for a fork under way, so one made inside a function's static while another
// thread forks leaves that static half-made in the child.
class ForkGuardedMutex {
 public:
  ForkGuardedMutex();
  ForkGuardedMutex(const ForkGuardedMutex&) = delete;
  ForkGuardedMutex& operator=(const ForkGuardedMutex&) = delete;
  void lock() { m_.lock(); }
  void unlock() { m_.unlock(); }

 private:
  friend struct ForkHandlers;
  std::mutex m_;
};

}  // namespace quorvel
