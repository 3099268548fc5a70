// Per-object pool of lockable slots, one per worker-pool thread, each keeping a per-worker
// Tokenizer copy (and everything its cache learned) across parallel calls.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "bpe/worker_tokenizer.hpp"

namespace quorvel {

struct alignas(64) WorkerSlot {
  std::atomic<uint32_t> lock_word{0};  // 0 free, 1 held, 2 held with a waiter
  bool poisoned = false;               // an encode under this slot failed; never cleared
  std::optional<Tokenizer> tokenizer;  // built on first checkout
};

class WorkerPool {
 public:
  WorkerPool() = default;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  bool initialized() const { return ready_.load(std::memory_order_acquire); }
  size_t slot_count() const { return initialized() ? count_ : 0; }
  WorkerSlot* slots() { return slots_.get(); }

 private:
  friend void init_worker_pool(WorkerPool& pool, size_t slot_count);
  std::once_flag once_;
  std::atomic<bool> ready_{false};
  std::unique_ptr<WorkerSlot[]> slots_;
  size_t count_ = 0;
};

// Creates the slot list once (later calls, and concurrent ones, keep the first count).
void init_worker_pool(WorkerPool& pool, size_t slot_count);
// The same with the thread count of the worker pool the calling thread belongs to.
void init_worker_pool(WorkerPool& pool);

namespace detail {
// Runs work(tok) and sets `ok` once it has returned normally.
template <class F>
decltype(auto) run_and_mark(Tokenizer& tok, bool& ok, F&& work) {
  if constexpr (std::is_void_v<decltype(std::forward<F>(work)(tok))>) {
    std::forward<F>(work)(tok);
    ok = true;
  } else {
    decltype(auto) result = std::forward<F>(work)(tok);
    ok = true;
    return result;
  }
}

// Wins a free slot: try-lock scans with yields, then a blocking wait on one slot's lock
// word, so a caller always makes progress. Null only when the pool has no slots.
WorkerSlot* acquire_worker_slot(WorkerPool& pool);
void release_worker_slot(WorkerSlot& slot);
// Makes sure the slot holds a usable Tokenizer (fresh after a failure).
Tokenizer& prepare_slot_tokenizer(WorkerSlot& slot, const Tokenizer& source, uint64_t size_hint);
}  // namespace detail

// Runs work(Tokenizer&) on the Tokenizer of a pooled slot and returns its result. The
// slot is created from `source` (sized by `size_hint`, the bytes it is expected to
// encode) on first use and kept. Any exception leaving work poisons the slot: its next
// checkout starts from a fresh copy. With no slots at all the work runs on a temporary
// copy.
template <class F>
decltype(auto) run_on_pooled_worker(WorkerPool& pool, const Tokenizer& source, uint64_t size_hint,
                                    F&& work) {
  if (!pool.initialized()) init_worker_pool(pool);
  WorkerSlot* slot = detail::acquire_worker_slot(pool);
  if (slot == nullptr) {
    Tokenizer temp = new_worker_tokenizer(source, size_hint);
    return std::forward<F>(work)(temp);
  }
  struct Release {
    WorkerSlot* s;
    bool ok = false;
    ~Release() {
      if (!ok) s->poisoned = true;
      detail::release_worker_slot(*s);
    }
  } guard{slot};
  Tokenizer& tok = detail::prepare_slot_tokenizer(*slot, source, size_hint);
  return detail::run_and_mark(tok, guard.ok, std::forward<F>(work));
}

}  // namespace quorvel
