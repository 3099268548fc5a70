#include "bpe/worker_pool.hpp"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <thread>

#include "bpe/worker_tokenizer.hpp"
#include "platform/thread_pool.hpp"

namespace quorvel {
namespace {

// Try-lock rounds before a checkout blocks on one slot. A round fails only when every
// slot is held, which with one slot per pool thread means an extra caller (or more
// threads than slots): blocking then avoids spinning for a whole chunk's encode.
constexpr int SCAN_ROUNDS = 64;

void futex_wait(std::atomic<uint32_t>& word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
void futex_wake_one(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

void init_worker_pool(WorkerPool& pool, size_t slot_count) {
  std::call_once(pool.once_, [&] {
    pool.slots_.reset(slot_count ? new WorkerSlot[slot_count] : nullptr);
    pool.count_ = slot_count;
    pool.ready_.store(true, std::memory_order_release);
  });
}

void init_worker_pool(WorkerPool& pool) {
  // One slot per thread of the process-wide pool, the only pool there is.
  init_worker_pool(pool, pool_thread_count());
}

namespace detail {

WorkerSlot* acquire_worker_slot(WorkerPool& pool) {
  const size_t n = pool.slot_count();
  WorkerSlot* slots = pool.slots();
  if (n == 0) return nullptr;
  for (int round = 0; round < SCAN_ROUNDS; ++round) {
    for (size_t i = 0; i < n; ++i) {
      uint32_t expected = 0;
      if (slots[i].lock_word.load(std::memory_order_relaxed) == 0 &&
          slots[i].lock_word.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                                     std::memory_order_relaxed)) {
        return &slots[i];
      }
    }
    sched_yield();
  }
  // Every slot stayed held: wait on one of them (spread by thread) until its holder
  // releases it. Marking the word 2 makes the release wake us.
  WorkerSlot& s = slots[std::hash<std::thread::id>{}(std::this_thread::get_id()) % n];
  uint32_t c = s.lock_word.exchange(2, std::memory_order_acquire);
  while (c != 0) {
    futex_wait(s.lock_word, 2);
    c = s.lock_word.exchange(2, std::memory_order_acquire);
  }
  return &s;
}

void release_worker_slot(WorkerSlot& slot) {
  if (slot.lock_word.exchange(0, std::memory_order_release) == 2) futex_wake_one(slot.lock_word);
}

Tokenizer& prepare_slot_tokenizer(WorkerSlot& slot, const Tokenizer& source, uint64_t size_hint) {
  // A poisoned slot never trusts its copy again: every checkout starts from a fresh one.
  if (slot.poisoned) slot.tokenizer.reset();
  if (!slot.tokenizer) slot.tokenizer.emplace(new_worker_tokenizer(source, size_hint));
  return *slot.tokenizer;
}

}  // namespace detail
}  // namespace quorvel
