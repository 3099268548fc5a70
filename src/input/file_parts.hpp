// Files of one call read side by side, one job each, of which the call wants the first
// error in path order: each file is a part of the call (see Interrupt) that stops once a
// file before it has failed, since its own error could only come after that one. Without
// it, a call whose first file failed at once read a later file to its end (a large one
// for seconds, a stalled pipe for ever) before it reported the error.
#pragma once
#include <atomic>
#include <cstddef>
#include <deque>

#include "platform/interrupt.hpp"
#include "platform/thread_pool.hpp"

namespace quorvel {

// Runs read(i, part) for each file i in [0, n) on the pool, where `part` stops (throws
// Interrupted) when `interrupt` asks or a file before i has failed, and read returns
// whether file i failed. Files after one that failed are not started. Returns the first
// file in order that failed, or n; Interrupted when `interrupt` asked to stop.
template <class Read>
size_t read_files_in_parts(size_t n, Interrupt* interrupt, Read&& read) {
  std::deque<Interrupt> parts;
  for (size_t i = 0; i < n; ++i) parts.emplace_back(interrupt);
  std::atomic<size_t> first_failed{n};
  pool_run_jobs(
      n,
      [&](size_t i) {
        if (i > first_failed.load(std::memory_order_acquire)) return;
        try {
          if (!read(i, parts[i])) return;
        } catch (const Interrupted&) {
          if (parts[i].requested()) throw;
          return;  // a file before it failed
        }
        size_t cur = first_failed.load(std::memory_order_relaxed);
        while (i < cur && !first_failed.compare_exchange_weak(cur, i, std::memory_order_acq_rel)) {
        }
        for (size_t j = i + 1; j < n; ++j) parts[j].cancel();
      },
      interrupt);
  return first_failed.load(std::memory_order_acquire);
}

}  // namespace quorvel
