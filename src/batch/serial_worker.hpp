// The serial copy of a tokenizer object: one worker state, guarded by a blocking lock (one
// that a fork cannot leave held), that serial batch and file calls (parallel=False)
// encode with on the calling thread. It is built on first use and kept, with its caches,
// for the object's life.
#pragma once
#include <cstdint>
#include <optional>
#include <utility>

#include "bpe/worker_pool.hpp"
#include "bpe/worker_tokenizer.hpp"

namespace quorvel {

template <class State>
struct SerialWorker {
  SlotLock lock;
  bool poisoned = false;  // a call failed while holding it; never cleared
  std::optional<State> state;
};

// Runs work(State&) on the serial state, making it from `source` by new_worker_state
// (sized for `expected_bytes`) when absent. Two serial calls on one object run one after
// the other. Once a call has failed while holding the state, every later call starts from
// a fresh one.
template <class State, class Source, class F>
decltype(auto) run_on_serial_worker(SerialWorker<State>& serial, const Source& source, uint64_t expected_bytes,
                                    F&& work) {
  // A state held by a thread that a fork left behind is forgotten and built afresh, once.
  if (serial.lock.lock() == SlotLock::Taken::FromVanished) detail::forget_vanished_state(serial.state);
  struct Poison {
    SerialWorker<State>& s;
    bool ok = false;
    ~Poison() {
      if (!ok) s.poisoned = true;
      s.lock.unlock();
    }
  } guard{serial};
  if (serial.poisoned) serial.state.reset();
  if (!serial.state) serial.state.emplace(new_worker_state(source, expected_bytes));
  return detail::run_and_mark(*serial.state, guard.ok, std::forward<F>(work));
}

}  // namespace quorvel
