/*
 * Registers handlers that hold the guarded mutexes across a fork and count the generation in the
 * child. Constructing a mutex installs the handlers first, then adds it to the shared table.
 */
#include "platform/fork.hpp"

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <exception>

namespace quorvel {

namespace {
std::atomic<uint32_t> g_generation{0};
}  // namespace

struct ForkHandlers {
  // A handful of process-wide mutexes exist; more is a programming error caught below.
  static constexpr size_t kMax = 16;
  static inline std::mutex registry;
  static inline ForkGuardedMutex* guarded[kMax] = {};
  static inline size_t count = 0;

  static void prepare() {
    // Taken first and held until after the fork, so the table cannot change between locking and
    // unlocking.
    registry.lock();
    for (size_t i = 0; i < count; ++i) guarded[i]->m_.lock();
  }
  static void parent() {
    for (size_t i = count; i-- > 0;) guarded[i]->m_.unlock();
    registry.unlock();
  }
  static void child() {
    // Runs only in the child, before the locks are released.
    g_generation.fetch_add(1, std::memory_order_relaxed);
    parent();
  }
};

uint32_t fork_generation() { return g_generation.load(std::memory_order_relaxed); }

void watch_forks() {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(ForkHandlers::prepare, ForkHandlers::parent, ForkHandlers::child); });
}

ForkGuardedMutex::ForkGuardedMutex() {
  watch_forks();
  std::lock_guard<std::mutex> hold(ForkHandlers::registry);
  // Checked before the write, so the table never overflows.
  if (ForkHandlers::count == ForkHandlers::kMax) std::terminate();
  ForkHandlers::guarded[ForkHandlers::count++] = this;
}

}  // namespace quorvel
