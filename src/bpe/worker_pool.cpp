#include "bpe/worker_pool.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <thread>

#include "platform/thread_pool.hpp"

namespace quorvel {
namespace {

void futex_wait(std::atomic<uint32_t>& word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
void futex_wake_one(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

size_t default_worker_slot_count() { return pool_thread_count(); }

namespace detail {

size_t waiting_slot_index(size_t n) { return std::hash<std::thread::id>{}(std::this_thread::get_id()) % n; }

void lock_slot_blocking(std::atomic<uint32_t>& word) {
  // Marking the word 2 makes the holder's release wake us.
  uint32_t c = word.exchange(2, std::memory_order_acquire);
  while (c != 0) {
    futex_wait(word, 2);
    c = word.exchange(2, std::memory_order_acquire);
  }
}

void unlock_slot(std::atomic<uint32_t>& word) {
  if (word.exchange(0, std::memory_order_release) == 2) futex_wake_one(word);
}

}  // namespace detail
}  // namespace quorvel
