// A blocking lock in one word that a fork cannot leave held for ever: the word carries
// the fork generation it was taken in, and in a child a word of an earlier generation is
// free, whatever it says, because its holder did not survive the fork. The caller learns
// that it took a lock from such a holder, since what the lock guards may be half-changed.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/fork.hpp"

namespace quorvel {

class SlotLock {
 public:
  enum class Taken : uint8_t { No, Yes, FromVanished };

  // Never blocks.
  Taken try_lock() {
    const uint32_t g = tag();
    uint32_t w = word_.load(std::memory_order_relaxed);
    const bool stale = (w & ~STATE) != g;
    if (!stale && (w & STATE) != FREE) return Taken::No;
    if (!word_.compare_exchange_strong(w, g | HELD, std::memory_order_acquire, std::memory_order_relaxed))
      return Taken::No;
    return stale && (w & STATE) != FREE ? Taken::FromVanished : Taken::Yes;
  }

  // Waits until the lock is free; Taken::Yes or Taken::FromVanished.
  Taken lock() {
    if (const Taken t = try_lock(); t != Taken::No) return t;
    const uint32_t g = tag();
    for (;;) {
      // Contended: marked "held with a waiter" whoever wins, so its unlock wakes the next.
      const uint32_t w = word_.exchange(g | WAITED, std::memory_order_acquire);
      if ((w & ~STATE) != g) return (w & STATE) != FREE ? Taken::FromVanished : Taken::Yes;
      if ((w & STATE) == FREE) return Taken::Yes;
      word_.wait(g | WAITED, std::memory_order_relaxed);
    }
  }

  void unlock() {
    if ((word_.exchange(tag(), std::memory_order_release) & STATE) == WAITED) word_.notify_one();
  }

 private:
  static constexpr uint32_t STATE = 3, FREE = 0, HELD = 1, WAITED = 2;
  static uint32_t tag() { return fork_generation() << 2; }
  // The generation in the upper 30 bits, the state in the lower 2.
  std::atomic<uint32_t> word_{0};
};

}  // namespace quorvel
