// Per-object pool of lockable slots, one per worker-pool thread, each keeping one worker's
// encoder state (a Tokenizer copy, or a SentencePiece scratch) and everything its caches
// learned across parallel calls.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "bpe/worker_tokenizer.hpp"
#include "platform/interrupt.hpp"
#include "platform/slot_lock.hpp"

namespace quorvel {

template <class State>
struct alignas(64) WorkerSlot {
  SlotLock lock;
  bool poisoned = false;       // work under this slot failed; never cleared
  std::optional<State> state;  // built on first checkout
};

// The state of a Tokenizer's workers: a copy with its own pretoken cache, reading the
// source's seeded one, its id pool sized for `size_hint` bytes. Other states provide their
// own overload.
inline Tokenizer new_worker_state(const Tokenizer& source, uint64_t size_hint) {
  return new_worker_tokenizer(source, size_hint);
}

// Slots for one tokenizer object; State is what each worker keeps.
template <class State>
class WorkerPool {
 public:
  WorkerPool() = default;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() { delete list_.load(std::memory_order_relaxed); }

  bool initialized() const { return list_.load(std::memory_order_acquire) != nullptr; }
  size_t slot_count() const {
    const SlotList* list = list_.load(std::memory_order_acquire);
    return list ? list->count : 0;
  }
  WorkerSlot<State>* slots() {
    SlotList* list = list_.load(std::memory_order_acquire);
    return list ? list->slots.get() : nullptr;
  }

  // Creates the slot list once (later calls, and concurrent ones, keep the first count).
  void init(size_t slot_count) {
    if (initialized()) return;
    auto* fresh = new SlotList{
        slot_count, std::unique_ptr<WorkerSlot<State>[]>(slot_count ? new WorkerSlot<State>[slot_count] : nullptr)};
    SlotList* expected = nullptr;
    if (!list_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete fresh;
  }

 private:
  struct SlotList {
    size_t count;
    std::unique_ptr<WorkerSlot<State>[]> slots;
  };
  // Set once by a compare-and-swap rather than under a once-flag, which a thread of a
  // parent process could leave "running" for ever in a forked child.
  std::atomic<SlotList*> list_{nullptr};
};

// One slot per thread of the process-wide pool, the only pool there is.
size_t default_worker_slot_count();

template <class State>
void init_worker_pool(WorkerPool<State>& pool, size_t slot_count) {
  pool.init(slot_count);
}
// The same with the thread count of the worker pool the calling thread belongs to.
template <class State>
void init_worker_pool(WorkerPool<State>& pool) {
  pool.init(default_worker_slot_count());
}

namespace detail {
// Runs work(state) and sets `ok` once it has returned normally, or stopped on a call's
// interrupt, which is thrown only where the state is whole.
template <class State, class F>
decltype(auto) run_and_mark(State& state, bool& ok, F&& work) {
  try {
    if constexpr (std::is_void_v<decltype(std::forward<F>(work)(state))>) {
      std::forward<F>(work)(state);
      ok = true;
    } else {
      decltype(auto) result = std::forward<F>(work)(state);
      ok = true;
      return result;
    }
  } catch (const Interrupted&) {
    ok = true;
    throw;
  }
}

// Try-lock rounds before a checkout blocks on one slot. A round fails only when every
// slot is held, which with one slot per pool thread means an extra caller (or more
// threads than slots): blocking then avoids spinning for a whole chunk's encode.
// Measured with three Python threads each calling encode_batch on 6.5 MB of 4 KB
// documents (cl100k, 8 pool threads, a machine loaded by other work), MB/s in total,
// median of three runs of five [min..max of the runs' medians]: 0 rounds 279 [273..371],
// 8 rounds 270 [267..338], 64 rounds 336 [288..338], 1024 rounds 360 [276..384]. No count
// is told apart from the others by more than the spread, so the count stays as it was.
inline constexpr int SLOT_SCAN_ROUNDS = 64;

// Which slot a thread waits on once every slot stayed held: spread by thread.
size_t waiting_slot_index(size_t n);

// A state left held by a thread that did not survive a fork may be half-updated: it is
// forgotten, never destroyed, since its destructor would free what the vanished thread
// was changing (a forked child died in free() on such a SentencePiece state).
template <class State>
void forget_vanished_state(std::optional<State>& state) {
  new (&state) std::optional<State>();
}

// A slot taken from a vanished holder starts once from a fresh state, which it then keeps
// with its caches: the vanished work did not fail, and poisoning the slot would start
// every later call in the child from an empty cache (its passes about 1.4x slower).
template <class State>
WorkerSlot<State>* taken(WorkerSlot<State>& slot, SlotLock::Taken how) {
  if (how == SlotLock::Taken::FromVanished) forget_vanished_state(slot.state);
  return &slot;
}

// Wins a free slot: try-lock scans with yields, then a blocking wait on one slot's lock,
// so a caller always makes progress. Null only when the pool has no slots.
template <class State>
WorkerSlot<State>* acquire_worker_slot(WorkerPool<State>& pool) {
  const size_t n = pool.slot_count();
  WorkerSlot<State>* slots = pool.slots();
  if (n == 0) return nullptr;
  for (int round = 0; round < SLOT_SCAN_ROUNDS; ++round) {
    for (size_t i = 0; i < n; ++i) {
      if (const SlotLock::Taken how = slots[i].lock.try_lock(); how != SlotLock::Taken::No) return taken(slots[i], how);
    }
    std::this_thread::yield();
  }
  WorkerSlot<State>& s = slots[waiting_slot_index(n)];
  return taken(s, s.lock.lock());
}

template <class State>
void release_worker_slot(WorkerSlot<State>& slot) {
  slot.lock.unlock();
}

// Makes sure the slot holds a usable state (fresh after a failure).
template <class State, class Source>
State& prepare_slot_state(WorkerSlot<State>& slot, const Source& source, uint64_t size_hint) {
  // A poisoned slot never trusts its state again: every checkout starts from a fresh one.
  if (slot.poisoned) slot.state.reset();
  if (!slot.state) slot.state.emplace(new_worker_state(source, size_hint));
  return *slot.state;
}
}  // namespace detail

// Runs work(State&) on the state of a pooled slot and returns its result. The state is
// made from `source` by new_worker_state (sized by `size_hint`, the bytes it is expected
// to encode) on first use and kept. Any exception leaving work but Interrupted poisons the slot: its next
// checkout starts from a fresh state. With no slots at all the work runs on a temporary
// one.
template <class State, class Source, class F>
decltype(auto) run_on_pooled_worker(WorkerPool<State>& pool, const Source& source, uint64_t size_hint, F&& work) {
  if (!pool.initialized()) init_worker_pool(pool);
  WorkerSlot<State>* slot = detail::acquire_worker_slot(pool);
  if (slot == nullptr) {
    State temp = new_worker_state(source, size_hint);
    return std::forward<F>(work)(temp);
  }
  struct Release {
    WorkerSlot<State>* s;
    bool ok = false;
    ~Release() {
      if (!ok) s->poisoned = true;
      detail::release_worker_slot(*s);
    }
  } guard{slot};
  State& state = detail::prepare_slot_state(*slot, source, size_hint);
  return detail::run_and_mark(state, guard.ok, std::forward<F>(work));
}

// Frees the states of the slots that no checkout holds now (what their caches learned
// goes with them); their next checkouts build fresh ones. Held slots keep theirs.
template <class State>
void release_idle_worker_states(WorkerPool<State>& pool) {
  const size_t n = pool.slot_count();
  WorkerSlot<State>* slots = pool.slots();
  for (size_t i = 0; i < n; ++i) {
    const SlotLock::Taken how = slots[i].lock.try_lock();
    if (how == SlotLock::Taken::No) continue;
    detail::taken(slots[i], how)->state.reset();
    detail::release_worker_slot(slots[i]);
  }
}

}  // namespace quorvel
