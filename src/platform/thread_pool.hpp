// The process-wide work-stealing pool: one oneTBB arena, created on first use and never
// destroyed (pool threads may still be finishing detached jobs at interpreter exit).
// Its size is the CPU count this process may use (affinity mask and cgroup CPU quota), or
// QUORVEL_NUM_THREADS when that is a positive integer (from the runtime options), less the
// threads that cannot start: oneTBB starts its threads when work first asks for them, on
// its own threads, and ends the process when one cannot start (an address-space limit,
// a limit of processes). So before the arena is made, the pool starts the threads it
// wants itself, as oneTBB would start them, keeping room for the calls' work under an
// address-space limit, and takes only those that started; it then has oneTBB start them
// all at once, while that room is still free, and allows oneTBB no more. When no thread
// but the caller's fits, the pool has one thread: the calling thread runs all the work.
//
// oneTBB does not survive a fork() once its threads run: a child's waits can sleep for
// ever on work it thinks a parent thread holds. So a process forked from one whose pool
// had started runs all pool work on the calling thread; the ids are the same.
//
// Every wait on the pool runs inside this_task_arena::isolate, so a thread that waits only
// picks up tasks of its own call and never re-enters a caller's locked section through an
// unrelated task; pool_run_jobs from outside the pool waits outside the arena, polling the
// call's interrupt. A helper called from a pool thread runs nested in the same arena, the
// calling thread taking part in the work.
#pragma once
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/parallel_reduce.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/interrupt.hpp"
#include "util/function_ref.hpp"

namespace quorvel {

// Number of threads of the pool (at least 1), the calling thread included when it waits.
size_t pool_thread_count();

// A pool with fewer threads than asked: how many were asked and have started, and why no
// more did.
struct PoolShortfall {
  size_t asked = 0;
  size_t threads = 0;
  int error = 0;  // pthread_create's error for the thread that failed; 0: no room under the address limit
};
// The pool's shortfall, told once: nothing before the pool is made, after the first call
// that returned it, or when the pool has every thread asked.
std::optional<PoolShortfall> take_pool_shortfall();
// One sentence on it, for the user.
std::string describe_pool_shortfall(const PoolShortfall& shortfall);

// Whether the pool has been made (in this process, or in one it was forked from).
bool pool_made();

// Whether making the pool now would size it by the room left under an address-space limit
// (RLIMIT_AS): it is not made yet, it would have more than one thread, and a limit is set.
// Only then does what the process maps before it matter to its size.
bool pool_sized_by_room();

// True in a process forked after its parent (or an earlier ancestor) started the pool:
// every helper below then runs its work on the calling thread, in order.
bool pool_runs_inline();

// The arena itself, for callers that need a oneTBB algorithm not wrapped below.
tbb::task_arena& pool_arena();

namespace pool_detail {
// Work handed to the pool: threads kept awake by pool_stay_awake stop waiting as soon as
// the epoch moves or a run is in flight.
inline std::atomic<uint64_t> work_epoch{0};
inline std::atomic<uint32_t> runs_in_flight{0};
struct InFlight {
  InFlight() {
    work_epoch.fetch_add(1, std::memory_order_relaxed);
    runs_in_flight.fetch_add(1, std::memory_order_relaxed);
  }
  ~InFlight() { runs_in_flight.fetch_sub(1, std::memory_order_relaxed); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};
}  // namespace pool_detail

// Runs f() inside the pool's arena and isolated, returning its result. Exceptions thrown
// by f or by tasks it waits for propagate to the caller.
template <class F>
decltype(auto) pool_run(F&& f) {
  if (pool_runs_inline()) return f();
  const pool_detail::InFlight in_flight;
  return pool_arena().execute([&]() -> decltype(auto) { return tbb::this_task_arena::isolate(f); });
}

// body(i) for every i in [begin, end), split adaptively down to `grain` indices per task.
template <class Body>
void pool_parallel_for(size_t begin, size_t end, Body&& body, size_t grain = 1) {
  if (begin >= end) return;
  if (pool_runs_inline()) {
    for (size_t i = begin; i != end; ++i) body(i);
    return;
  }
  pool_run([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(begin, end, grain), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i != r.end(); ++i) body(i);
    });
  });
}

// body(b, e) over disjoint pieces covering [begin, end), each at most about `grain` long.
template <class Body>
void pool_parallel_for_ranges(size_t begin, size_t end, size_t grain, Body&& body) {
  if (begin >= end) return;
  if (pool_runs_inline()) {
    const size_t step = grain > 0 ? grain : 1;
    for (size_t b = begin; b < end; b += std::min(step, end - b)) body(b, b + std::min(step, end - b));
    return;
  }
  pool_run([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(begin, end, grain),
                      [&](const tbb::blocked_range<size_t>& r) { body(r.begin(), r.end()); });
  });
}

// Map and reduce over [begin, end): each piece starts from `identity` and folds its indices
// with fold(b, e, T acc) -> T; pieces are joined with join(T left, T right) -> T in index
// order (left covers lower indices).
template <class T, class Fold, class Join>
T pool_parallel_reduce(size_t begin, size_t end, size_t grain, const T& identity, Fold&& fold, Join&& join) {
  if (begin >= end) return identity;
  if (pool_runs_inline()) {
    const size_t step = grain > 0 ? grain : 1;
    T acc = identity;
    for (size_t b = begin; b < end; b += std::min(step, end - b)) {
      acc = join(std::move(acc), fold(b, b + std::min(step, end - b), T(identity)));
    }
    return acc;
  }
  return pool_run([&]() -> T {
    return tbb::parallel_reduce(
        tbb::blocked_range<size_t>(begin, end, grain), identity,
        [&](const tbb::blocked_range<size_t>& r, T acc) -> T { return fold(r.begin(), r.end(), std::move(acc)); },
        [&](T left, T right) -> T { return join(std::move(left), std::move(right)); });
  });
}

// Runs f and g, possibly at the same time, and waits for both.
template <class F, class G>
void pool_fork_join(F&& f, G&& g) {
  if (pool_runs_inline()) {
    f();
    g();
    return;
  }
  pool_run([&] { tbb::parallel_invoke(f, g); });
}

namespace pool_detail {
// Whether the calling thread is in the pool's arena now: one of the pool's threads, or a
// caller inside pool_run.
bool in_arena();
// pool_run_jobs, for a job passed by reference.
void run_jobs(size_t count, FunctionRef<void(size_t)> job, Interrupt* interrupt);
}  // namespace pool_detail

// Runs job(k) once for every k in [0, count), on up to pool_thread_count() threads, each
// index going to whichever of them is free: job(0) on the calling thread, which then takes
// further indices too. If a job throws, no index starts after it, and the first exception
// (the calling thread's own first) is rethrown once the jobs running have ended.
//
// A calling thread outside the pool runs only the jobs of this call (the others are taken
// by pool threads as they come free), and while it waits for the last of them it polls
// `interrupt` (if any) every Interrupt::POLL_INTERVAL; once a poll asks to stop, the other
// jobs see it at their next check, and Interrupted is thrown when they have ended. Had it
// waited inside the arena, a call made while other threads call could find no place there,
// have its jobs run elsewhere, and wait (or run other callers' jobs) without polling: with
// seven other threads calling, a stop was seen after up to 1.2 s. The wait yields for
// QUICK_WAIT, then sleeps until the last job wakes it: pretokenized_counts of 2 KB at eight
// threads, median (90th percentile) of 2,000 calls, 0.016 (1.15) ms sleeping 1 ms between
// polls, 0.041 (0.09) asleep at once, 0.017 (0.019) yielding first, as fast as with no
// polling. A pool thread (a nested call) waits inside the arena, taking part in the jobs.
template <class Job>
void pool_run_jobs(size_t count, Job&& job, Interrupt* interrupt = nullptr) {
  if (count == 0) return;
  if (pool_runs_inline()) {
    for (size_t k = 0; k < count; ++k) job(k);
    return;
  }
  pool_detail::run_jobs(count, job, interrupt);
}

// A detached job: runs later on a pool thread; nobody waits for it. Exceptions it throws
// are swallowed (a detached job has nobody to report to). A pool of one thread has no
// thread of its own to run it (oneTBB would start one for it, which may fail): the job
// runs at once on the calling thread.
void pool_enqueue(std::function<void()> job);

// Helpers for work that the calling thread leads: up to `count` detached pool jobs run
// job(1) .. job(count) while the caller goes on with work of its own, which may need a lock
// that pool threads never take (the interpreter lock). close(), also run by the
// destructor, waits for the helpers that have started; those that start later return at
// once without calling `job`, so the caller never waits for a pool busy with other work.
// `job` (a named callable, not a temporary) must not throw and must outlive close().
// After a fork that left the pool behind, or in a pool of one thread, no helper starts.
class PoolHelpers {
 public:
  PoolHelpers(size_t count, FunctionRef<void(size_t)> job);
  ~PoolHelpers() { close(); }
  PoolHelpers(const PoolHelpers&) = delete;
  PoolHelpers& operator=(const PoolHelpers&) = delete;
  void close();

 private:
  struct State {
    explicit State(FunctionRef<void(size_t)> j) : job(j) {}
    std::atomic<uint32_t> active{0};
    std::atomic<bool> closed{false};
    FunctionRef<void(size_t)> job;
  };
  std::shared_ptr<State> state_;
};

// Keeps the pool's other threads waiting for new work for up to `wait`, yielding the
// processor as they wait, instead of going to sleep at once: a call that follows soon
// after then finds them awake rather than waking them one after another. They stop
// waiting as soon as any work is handed to the pool.
void pool_stay_awake(std::chrono::microseconds wait);

namespace pool_detail {
// A positive decimal integer (at most 4096; larger values are clamped), else nothing.
std::optional<size_t> parse_thread_count(const char* text);
// CPUs allowed by a cgroup v2 "cpu.max" text ("max 100000" or "<quota> <period>").
std::optional<size_t> cpu_max_limit(std::string_view text);
// CPUs allowed by cgroup v1 cpu.cfs_quota_us and cpu.cfs_period_us texts (quota -1: none).
std::optional<size_t> cfs_limit(std::string_view quota, std::string_view period);
// CPUs of the affinity mask of this process.
size_t affinity_cpu_count();
// The tightest CPU limit over this process's cgroup and its ancestors, v1 and v2, from the
// texts of /proc/self/cgroup and /proc/self/mountinfo and a reader of control files.
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;
std::optional<size_t> cgroup_cpu_limit(std::string_view cgroups, std::string_view mountinfo, const FileReader& read);
// The same for this process.
std::optional<size_t> cgroup_cpu_limit();

// Address space held while it lives, never touched: it counts against an address-space
// limit (RLIMIT_AS) as what it stands for would, and costs no memory. held() tells whether
// the room was there.
class HeldRoom {
 public:
  explicit HeldRoom(size_t bytes);
  ~HeldRoom();
  HeldRoom(const HeldRoom&) = delete;
  HeldRoom& operator=(const HeldRoom&) = delete;
  bool held() const { return held_; }

 private:
  void* base_ = nullptr;
  size_t bytes_ = 0;
  bool held_ = false;
};

// How many of `wanted` threads can start now, all at once, each with a stack of
// `stack_bytes` (0: the default) as a pool thread would have, and holding `room_bytes` of
// address space for what else such a thread takes; and why the one after them did not
// (pthread_create's error, or ENOMEM when its room was not there). The threads have ended
// when it returns.
struct ThreadStarts {
  size_t threads = 0;
  int error = 0;
};
ThreadStarts startable_threads(size_t wanted, size_t stack_bytes, size_t room_bytes);
}  // namespace pool_detail

}  // namespace quorvel
