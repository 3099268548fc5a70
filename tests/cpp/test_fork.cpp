// fork() while other threads hold locks and run pool work: the child (which has only the
// forking thread) takes every lock, runs the pool and sees a fresh generation.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "bpe_fixtures.hpp"
#include "batch/serial_worker.hpp"
#include "bpe/worker_pool.hpp"
#include "platform/fork.hpp"
#include "platform/slot_lock.hpp"
#include "platform/thread_pool.hpp"

using namespace quorvel;
using namespace quorvel::test;

namespace {

// Forks; the child runs `body` and exits with its result (0 = pass). The parent waits at
// most 30 seconds, then kills the child and reports 124 (a hang).
int in_child(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  for (int i = 0; i < 3000; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return 124;
}

// A thread that holds `take()` until told to stop, so a fork meets it held.
struct Holder {
  std::atomic<bool> held{false}, stop{false};
  std::thread thread;
  explicit Holder(std::function<void(const std::function<void()>&)> run) {
    thread = std::thread([this, run] {
      run([this] {
        held = true;
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Holder() {
    stop = true;
    thread.join();
  }
};

}  // namespace

TEST(Fork, ChildCountsAGeneration) {
  watch_forks();
  const uint32_t before = fork_generation();
  EXPECT_EQ(in_child([&] { return fork_generation() == before + 1 ? 0 : 1; }), 0);
  EXPECT_EQ(fork_generation(), before);
}

TEST(Fork, LocksHeldByOtherThreadsAreFreeInTheChild) {
  watch_forks();
  SlotLock lock;
  Holder holder([&](const std::function<void()>& wait) {
    EXPECT_EQ(lock.lock(), SlotLock::Taken::Yes);
    wait();
    lock.unlock();
  });
  EXPECT_EQ(lock.try_lock(), SlotLock::Taken::No);
  EXPECT_EQ(in_child([&] {
              if (lock.lock() != SlotLock::Taken::FromVanished) return 1;
              if (lock.try_lock() != SlotLock::Taken::No) return 2;
              lock.unlock();
              return lock.lock() == SlotLock::Taken::Yes ? 0 : 3;
            }),
            0);
  EXPECT_EQ(lock.try_lock(), SlotLock::Taken::No);  // the parent's holder is real here
}

namespace {
// A worker state whose first user leaves a mark, so that a later user can tell it was kept.
struct MarkedState {
  bool fresh = true;
};
struct MarkedSource {};
MarkedState new_worker_state(const MarkedSource&, uint64_t) { return MarkedState(); }
}  // namespace

TEST(Fork, AStateHeldAtTheForkIsRebuiltOnceInTheChildAndThenKept) {
  watch_forks();
  const MarkedSource src;
  WorkerPool<MarkedState> pool;
  init_worker_pool(pool, 1);
  SerialWorker<MarkedState> serial;
  const struct {
    const char* what;
    std::function<void(const std::function<void(MarkedState&)>&)> run;
  } cases[] = {
      {"pool slot", [&](const auto& f) { run_on_pooled_worker(pool, src, 0, f); }},
      {"serial worker", [&](const auto& f) { run_on_serial_worker(serial, src, 0, f); }},
  };
  for (const auto& c : cases) {
    // The parent's holder marks its state as used; the child gets a fresh one, which its
    // first call marks and its second finds marked.
    Holder holder([&](const std::function<void()>& wait) {
      c.run([&](MarkedState& s) {
        s.fresh = false;
        wait();
      });
    });
    EXPECT_EQ(in_child([&] {
                bool first = false, second = true;
                c.run([&](MarkedState& s) {
                  first = s.fresh;
                  s.fresh = false;
                });
                c.run([&](MarkedState& s) { second = s.fresh; });
                return first && !second ? 0 : 1;
              }),
              0)
        << c.what;
  }
  EXPECT_FALSE(pool.slots()[0].poisoned);
  EXPECT_FALSE(serial.poisoned);
}

namespace {
// A worker state that counts its destructions.
struct CountedState {
  static inline std::atomic<int> destroyed{0};
  bool live = true;
  CountedState() = default;
  CountedState(CountedState&& o) noexcept : live(o.live) { o.live = false; }
  ~CountedState() {
    if (live) destroyed.fetch_add(1);
  }
};
struct CountedSource {};
CountedState new_worker_state(const CountedSource&, uint64_t) { return CountedState(); }
}  // namespace

TEST(Fork, AStateHeldAtTheForkIsNeverDestroyedInTheChild) {
  // The holder may be part way through changing it: its destructor could free garbage.
  watch_forks();
  const CountedSource src;
  WorkerPool<CountedState> pool;
  init_worker_pool(pool, 1);
  SerialWorker<CountedState> serial;
  const struct {
    const char* what;
    std::function<void(const std::function<void(CountedState&)>&)> run;
  } cases[] = {
      {"pool slot", [&](const auto& f) { run_on_pooled_worker(pool, src, 0, f); }},
      {"serial worker", [&](const auto& f) { run_on_serial_worker(serial, src, 0, f); }},
  };
  for (const auto& c : cases) {
    Holder holder([&](const std::function<void()>& wait) { c.run([&](CountedState&) { wait(); }); });
    EXPECT_EQ(in_child([&] {
                const int before = CountedState::destroyed.load();
                c.run([](CountedState&) {});
                return CountedState::destroyed.load() == before ? 0 : 1;
              }),
              0)
        << c.what;
  }
}

TEST(Fork, PoolRunsInTheChildWhileTheParentIsBusy) {
  watch_forks();
  std::atomic<bool> stop{false};
  std::atomic<size_t> rounds{0};
  std::thread busy([&] {
    while (!stop) {
      pool_parallel_for(0, 10000, [&](size_t) { rounds.fetch_add(1, std::memory_order_relaxed); });
    }
  });
  while (rounds.load() < 20000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int status = in_child([] {
    std::atomic<size_t> sum{0};
    pool_parallel_for(0, 100000, [&](size_t i) { sum.fetch_add(i, std::memory_order_relaxed); });
    size_t jobs = 0;
    std::mutex m;
    pool_run_jobs(8, [&](size_t) {
      std::lock_guard<std::mutex> g(m);
      ++jobs;
    });
    return sum == size_t{100000} * 99999 / 2 && jobs == 8 && pool_thread_count() >= 1 ? 0 : 1;
  });
  stop = true;
  busy.join();
  EXPECT_EQ(status, 0);
}
