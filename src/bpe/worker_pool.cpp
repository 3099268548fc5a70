#include "bpe/worker_pool.hpp"

#include <sched.h>

#include <functional>
#include <thread>

#include "platform/thread_pool.hpp"

namespace quorvel {
namespace {

// Try-lock rounds before a checkout blocks on one slot. A round fails only when every
// slot is held, which with one slot per pool thread means an extra caller (or more
// threads than slots): blocking then avoids spinning for a whole chunk's encode.
constexpr int SCAN_ROUNDS = 64;

// A slot left held by a thread that did not survive a fork may hold a half-updated copy.
WorkerSlot* taken(WorkerSlot& slot, SlotLock::Taken how) {
  if (how == SlotLock::Taken::FromVanished) slot.poisoned = true;
  return &slot;
}

}  // namespace

void init_worker_pool(WorkerPool& pool, size_t slot_count) {
  if (pool.initialized()) return;
  auto* fresh = new WorkerPool::SlotList{slot_count, std::unique_ptr<WorkerSlot[]>(
                                                         slot_count ? new WorkerSlot[slot_count] : nullptr)};
  WorkerPool::SlotList* expected = nullptr;
  if (!pool.list_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete fresh;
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
      if (const SlotLock::Taken how = slots[i].lock.try_lock(); how != SlotLock::Taken::No)
        return taken(slots[i], how);
    }
    sched_yield();
  }
  // Every slot stayed held: wait on one of them (spread by thread) until its holder
  // releases it.
  WorkerSlot& s = slots[std::hash<std::thread::id>{}(std::this_thread::get_id()) % n];
  return taken(s, s.lock.lock());
}

void release_worker_slot(WorkerSlot& slot) { slot.lock.unlock(); }

Tokenizer& prepare_slot_tokenizer(WorkerSlot& slot, const Tokenizer& source, uint64_t size_hint) {
  // A poisoned slot never trusts its copy again: every checkout starts from a fresh one.
  if (slot.poisoned) slot.tokenizer.reset();
  if (!slot.tokenizer) slot.tokenizer.emplace(new_worker_tokenizer(source, size_hint));
  return *slot.tokenizer;
}

}  // namespace detail
}  // namespace quorvel
