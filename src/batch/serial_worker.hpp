// The serial copy of a tokenizer object: one per-worker Tokenizer, guarded by a blocking
// mutex, that serial batch and file calls (parallel=False) encode with on the calling
// thread. It is built on first use and kept, with its cache, for the object's life.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "bpe/tokenizer.hpp"
#include "bpe/worker_pool.hpp"
#include "bpe/worker_tokenizer.hpp"

namespace quorvel {

struct SerialWorker {
  std::mutex mutex;
  bool poisoned = false;  // a call failed while holding it; never cleared
  std::optional<Tokenizer> tokenizer;
};

// Runs work(Tokenizer&) on the serial copy, building it from `source` (sized for
// `expected_bytes`) when absent. Two serial calls on one object run one after the other.
// Once a call has failed while holding the copy, every later call starts from a fresh one.
template <class F>
decltype(auto) run_on_serial_worker(SerialWorker& serial, const Tokenizer& source, uint64_t expected_bytes, F&& work) {
  std::lock_guard<std::mutex> lock(serial.mutex);
  struct Poison {
    SerialWorker& s;
    bool ok = false;
    ~Poison() {
      if (!ok) s.poisoned = true;
    }
  } guard{serial};
  if (serial.poisoned) serial.tokenizer.reset();
  if (!serial.tokenizer) serial.tokenizer.emplace(new_worker_tokenizer(source, expected_bytes));
  return detail::run_and_mark(*serial.tokenizer, guard.ok, std::forward<F>(work));
}

}  // namespace quorvel
