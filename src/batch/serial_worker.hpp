// The serial copy of a tokenizer object: one per-worker Tokenizer, guarded by a blocking
// lock (one that a fork cannot leave held), that serial batch and file calls (parallel=False) encode with on the calling
// thread. It is built on first use and kept, with its cache, for the object's life.
#pragma once
#include <cstdint>
#include <optional>
#include <utility>

#include "bpe/tokenizer.hpp"
#include "bpe/worker_pool.hpp"

namespace quorvel {

struct SerialWorker {
  SlotLock lock;
  bool poisoned = false;  // a call failed while holding it; never cleared
  std::optional<Tokenizer> tokenizer;
};

// Runs work(Tokenizer&) on the serial copy, building it from `source` (sized for
// `expected_bytes`) when absent. Two serial calls on one object run one after the other.
// Once a call has failed while holding the copy, every later call starts from a fresh one.
template <class F>
decltype(auto) run_on_serial_worker(SerialWorker& serial, const Tokenizer& source, uint64_t expected_bytes, F&& work) {
  // A copy left held by a thread that did not survive a fork may be half-updated.
  if (serial.lock.lock() == SlotLock::Taken::FromVanished) serial.poisoned = true;
  struct Poison {
    SerialWorker& s;
    bool ok = false;
    ~Poison() {
      if (!ok) s.poisoned = true;
      s.lock.unlock();
    }
  } guard{serial};
  if (serial.poisoned) serial.tokenizer.reset();
  if (!serial.tokenizer) serial.tokenizer.emplace(new_worker_tokenizer(source, expected_bytes));
  return detail::run_and_mark(*serial.tokenizer, guard.ok, std::forward<F>(work));
}

}  // namespace quorvel
