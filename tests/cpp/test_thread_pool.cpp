#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "exit_test_util.hpp"
#include "platform/thread_pool.hpp"

using namespace quorvel;
using namespace quorvel::pool_detail;

TEST(ThreadPool, ThreadCountSetting) {
  struct Case {
    const char* text;
    std::optional<size_t> expect;
  } cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"-3", std::nullopt},
      {"3x", std::nullopt},
      {" 4", std::nullopt},
      {"4.0", std::nullopt},
      {"1", 1},
      {"16", 16},
      {"0012", 12},
      {"4096", 4096},
      {"99999999999999999999999", 4096},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_thread_count(c.text), c.expect) << (c.text ? c.text : "(null)");
}

TEST(ThreadPool, QuotaTexts) {
  EXPECT_EQ(cpu_max_limit("max 100000\n"), std::nullopt);
  EXPECT_EQ(cpu_max_limit("200000 100000\n"), 2u);
  EXPECT_EQ(cpu_max_limit("150000 100000"), 1u);  // floor
  EXPECT_EQ(cpu_max_limit("50000 100000"), 1u);   // at least one
  EXPECT_EQ(cpu_max_limit("garbage"), std::nullopt);
  EXPECT_EQ(cfs_limit("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(cfs_limit("400000\n", "100000\n"), 4u);
  EXPECT_EQ(cfs_limit("400000", "0"), std::nullopt);
}

TEST(ThreadPool, CgroupWalk) {
  // A v1 cpu controller limiting the parent to 3 CPUs, a v2 group limiting the leaf to 5
  // and its parent unlimited; the tightest wins. A mount with a non-root cgroup root (as
  // inside a namespace) has that prefix removed from the process's path.
  std::map<std::string, std::string> files = {
      {"/sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_quota_us", "300000\n"},
      {"/sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_period_us", "100000\n"},
      {"/sys/fs/cgroup/cpu,cpuacct/a/b/cpu.cfs_quota_us", "-1\n"},
      {"/sys/fs/cgroup/cpu,cpuacct/a/b/cpu.cfs_period_us", "100000\n"},
      {"/sys/fs/cgroup/unified/x/y/cpu.max", "500000 100000\n"},
      {"/sys/fs/cgroup/unified/x/cpu.max", "max 100000\n"},
  };
  const FileReader read = [&](const std::string& path) -> std::optional<std::string> {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
  const std::string cgroups = "12:cpu,cpuacct:/a/b\n0::/x/y\n";
  const std::string mountinfo =
      "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
      "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
  EXPECT_EQ(cgroup_cpu_limit(cgroups, mountinfo, read), 3u);
  EXPECT_EQ(cgroup_cpu_limit("0::/x/y\n", mountinfo, read), 5u);
  EXPECT_EQ(cgroup_cpu_limit("0::/\n", mountinfo, read), std::nullopt);
  const std::string ns_mount = "42 32 0:39 /x /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n";
  files["/sys/fs/cgroup/unified/y/cpu.max"] = "700000 100000";
  EXPECT_EQ(cgroup_cpu_limit("0::/x/y\n", ns_mount, read), 7u);
  // A v1 hierarchy without the cpu controller is not read.
  EXPECT_EQ(cgroup_cpu_limit("5:memory:/a/b\n",
                             "36 32 0:33 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,memory\n", read),
            std::nullopt);
}

TEST(ThreadPool, SizeFollowsTheMachineOrTheSetting) {
  const size_t n = pool_thread_count();
  EXPECT_GE(n, 1u);
  if (auto set = parse_thread_count(std::getenv("QUORVEL_NUM_THREADS"))) {
    EXPECT_EQ(n, *set);
  } else {
    size_t expect = affinity_cpu_count();
    if (auto limit = cgroup_cpu_limit()) expect = std::min(expect, *limit);
    EXPECT_EQ(n, expect);
  }
  EXPECT_EQ(pool_arena().max_concurrency(), static_cast<int>(n));
}

TEST(ThreadPool, ParallelForVisitsEveryIndexOnce) {
  for (size_t count : {0, 1, 7, 1000, 100000}) {
    std::vector<std::atomic<int>> seen(count);
    pool_parallel_for(0, count, [&](size_t i) { seen[i].fetch_add(1); });
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(seen[i].load(), 1) << i;
  }
  std::vector<std::atomic<int>> seen(500);
  pool_parallel_for_ranges(100, 500, 16, [&](size_t b, size_t e) {
    EXPECT_LE(e - b, 16u);
    for (size_t i = b; i < e; ++i) seen[i].fetch_add(1);
  });
  for (size_t i = 0; i < 500; ++i) ASSERT_EQ(seen[i].load(), i >= 100 ? 1 : 0);
}

TEST(ThreadPool, ReduceJoinsInOrder) {
  // Concatenation is not commutative: the result shows the join order.
  const auto joined = pool_parallel_reduce(
      size_t{0}, size_t{2000}, size_t{8}, std::vector<size_t>{},
      [](size_t b, size_t e, std::vector<size_t> acc) {
        for (size_t i = b; i < e; ++i) acc.push_back(i);
        return acc;
      },
      [](std::vector<size_t> l, std::vector<size_t> r) {
        l.insert(l.end(), r.begin(), r.end());
        return l;
      });
  std::vector<size_t> expect(2000);
  std::iota(expect.begin(), expect.end(), size_t{0});
  EXPECT_EQ(joined, expect);
}

TEST(ThreadPool, NestedWork) {
  // A pool thread that waits for nested work takes part in it rather than deadlocking, and
  // work spreads over more than one thread when the pool has several.
  std::atomic<size_t> total{0};
  std::mutex m;
  std::set<std::thread::id> threads;
  pool_parallel_for(0, 64, [&](size_t) {
    pool_parallel_for(0, 100, [&](size_t) { total.fetch_add(1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> g(m);
    threads.insert(std::this_thread::get_id());
  });
  EXPECT_EQ(total.load(), 6400u);
  EXPECT_LE(threads.size(), pool_thread_count());
  if (pool_thread_count() > 1) {
    EXPECT_GT(threads.size(), 1u);
  }
  int a = 0, b = 0;
  pool_fork_join([&] { a = 1; }, [&] { b = 2; });
  EXPECT_EQ(a + b, 3);
}

TEST(ThreadPool, JobsAndFailures) {
  std::vector<std::atomic<int>> ran(12);
  pool_run_jobs(12, [&](size_t k) { ran[k].fetch_add(1); });
  for (auto& r : ran) EXPECT_EQ(r.load(), 1);
  EXPECT_THROW(pool_run_jobs(4,
                             [](size_t k) {
                               if (k == 2) throw std::runtime_error("job failed");
                             }),
               std::runtime_error);
  EXPECT_THROW(pool_parallel_for(0, 100,
                                 [](size_t i) {
                                   if (i == 50) throw std::bad_alloc();
                                 }),
               std::bad_alloc);
  EXPECT_EQ(pool_run([] { return 42; }), 42);
}

TEST(ThreadPool, JobsSeeAStopWhileTheCallerWaits) {
  std::vector<std::atomic<int>> ran(40);
  pool_run_jobs(ran.size(), [&](size_t k) { ran[k].fetch_add(1); }, nullptr);
  for (auto& r : ran) EXPECT_EQ(r.load(), 1);
  if (pool_thread_count() < 2) GTEST_SKIP() << "the pool has one thread";

  // Jobs on the calling thread end soon; the others end only once they see the stop,
  // which only the calling thread's polls can ask for, after it has run out of jobs. A
  // caller that waited without polling would leave them to run out (10 s or more): that
  // they never do is the check, which no slowness of the machine short of that changes.
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> elsewhere{0}, ran_out{0};
  auto yes = [] { return true; };
  Interrupt interrupt(yes);
  auto job = [&](size_t) {
    if (std::this_thread::get_id() == caller) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return;
    }
    elsewhere.fetch_add(1);
    for (int i = 0; i < 10000; ++i) {
      interrupt.check();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ran_out.fetch_add(1);
  };
  try {
    pool_run_jobs(2 * pool_thread_count(), job, &interrupt);
    EXPECT_EQ(elsewhere.load(), 0) << "jobs on other threads end only by the stop";
    GTEST_SKIP() << "the calling thread ran every job";
  } catch (const Interrupted&) {
  }
  EXPECT_GT(elsewhere.load(), 0);
  EXPECT_EQ(ran_out.load(), 0);
}

TEST(ThreadPool, JobsStopStartingAfterAFailure) {
  if (pool_thread_count() < 2) GTEST_SKIP() << "the pool has one thread";
  // The first job on another thread fails; the calling thread, busy meanwhile, takes no
  // job after it. Counted from the failure on, not from the call's start: pool threads
  // that a loaded machine starts late leave the caller more jobs before it, all allowed.
  const std::thread::id caller = std::this_thread::get_id();
  auto no = [] { return false; };
  Interrupt quiet(no);
  for (const bool polled : {false, true}) {
    std::atomic<bool> failed{false};
    std::atomic<size_t> after{0};
    EXPECT_THROW(pool_run_jobs(
                     1000,
                     [&](size_t) {
                       if (failed.load()) after.fetch_add(1);
                       if (std::this_thread::get_id() != caller) {
                         failed.store(true);
                         throw std::runtime_error("job failed");
                       }
                       std::this_thread::sleep_for(std::chrono::milliseconds(1));
                     },
                     polled ? &quiet : nullptr),
                 std::runtime_error);
    EXPECT_TRUE(failed.load());
    // The jobs taken while the failure is on its way to the call (a millisecond's sleep
    // each on the caller) are few; without the stop, the rest of the thousand start.
    EXPECT_LT(after.load(), 100u) << polled;
  }
}

// Another thread's call that holds every thread of the pool until it is released.
class BusyPool {
 public:
  BusyPool() : occupier_([this] {
      const size_t n = pool_thread_count();
      pool_run_jobs(n, [&](size_t) {
        busy_.fetch_add(1);
        while (!released_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
    }) {
    for (int i = 0; i < 10000 && !busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~BusyPool() {
    release();
    occupier_.join();
  }
  // Whether the call got every thread of the pool.
  bool busy() const { return busy_.load() == pool_thread_count(); }
  bool released() const { return released_.load(); }
  void release() { released_.store(true); }

 private:
  std::atomic<bool> released_{false};
  std::atomic<size_t> busy_{0};
  std::thread occupier_;
};

TEST(ThreadPool, JobsOfACallWhileThePoolIsBusy) {
  const size_t n = pool_thread_count();
  if (n < 2) GTEST_SKIP() << "the pool has one thread";
  BusyPool pool;
  if (!pool.busy()) GTEST_SKIP() << "the pool did not give every thread to one call";
  // The other call ends when the test releases it, or after 20 s if a call below waits
  // for it: whether the calls returned while it still held the pool is the check (not a
  // time, which a loaded machine stretches).
  std::atomic<bool> done{false};
  std::thread releaser([&] {
    for (int i = 0; i < 20000 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pool.release();
  });
  // A call made meanwhile runs its jobs on its own thread at once (it once waited for a
  // place in the pool, unable to poll, until the other call ended), and polls its
  // interrupt while it waits.
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<size_t> mine{0}, ran{0};
  pool_run_jobs(3 * n, [&](size_t) {
    ran.fetch_add(1);
    if (std::this_thread::get_id() == caller) mine.fetch_add(1);
  });
  EXPECT_FALSE(pool.released()) << "the call waited for the other call to end";
  EXPECT_EQ(ran.load(), 3 * n);
  EXPECT_EQ(mine.load(), 3 * n);
  auto yes = [] { return true; };
  Interrupt interrupt(yes);
  std::this_thread::sleep_for(Interrupt::POLL_INTERVAL);
  EXPECT_THROW(pool_run_jobs(
                   n, [&](size_t) { interrupt.check(); }, &interrupt),
               Interrupted);
  EXPECT_FALSE(pool.released()) << "the stopped call waited for the other call to end";
  done.store(true);
  releaser.join();
}

// Waits until done() or ten seconds have passed; whether done().
template <class Done>
bool wait_until(Done&& done) {
  for (int i = 0; i < 10000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

// A call whose jobs each wait until every thread of the pool has taken one: once it has
// returned, every pool thread has come back for work, past whatever was queued before.
void every_thread_takes_a_job() {
  const size_t n = pool_thread_count();
  std::atomic<size_t> arrived{0};
  pool_run_jobs(n, [&](size_t) {
    arrived.fetch_add(1);
    wait_until([&] { return arrived.load() == n; });
  });
}

struct CallerFailed {};
struct HelperFailed {};

TEST(ThreadPool, RulesOfACall) {
  // The rules of pool_run_jobs that callers build on. Each case makes one call of 4 x
  // threads jobs, each counting itself when it has run:
  // - made from a job of another call (on a pool thread, which waits in the arena), it runs
  //   every job once and returns only when all have ended;
  // - when job 0, the calling thread's, fails after a helper's job failed, the calling
  //   thread's exception is the one rethrown (from outside the pool, and nested);
  // - made while another caller holds every pool thread, the calling thread runs every job
  //   itself, and the helpers it queued, which start once the pool is released, run none
  //   (the jobs are counted again after every pool thread has come back for work).
  const size_t n = pool_thread_count();
  if (n < 2) GTEST_SKIP() << "the pool has one thread";
  struct Case {
    const char* name;
    bool nested, busy, failing;
  } cases[] = {
      {"from another call's job", true, false, false},
      {"the calling thread's exception wins", false, false, true},
      {"the calling thread's exception wins, nested", true, false, true},
      {"behind a busy pool", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A nested call's helpers need a pool thread besides the one calling.
    if (c.nested && c.failing && n < 3) continue;
    const size_t count = 4 * n;
    std::atomic<size_t> ran{0};
    std::atomic<bool> helper_failed{false};
    auto job = [&](size_t k) {
      if (c.failing) {
        if (k != 0) {
          helper_failed.store(true);
          throw HelperFailed{};
        }
        wait_until([&] { return helper_failed.load(); });
        throw CallerFailed{};
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));  // jobs overlap and spread
      ran.fetch_add(1);
    };
    std::string outcome;
    size_t ran_at_return = 0;
    bool from_pool_thread = false;
    std::thread::id caller;
    auto call = [&] {
      caller = std::this_thread::get_id();
      try {
        pool_run_jobs(count, job);
        outcome = "returned";
      } catch (const CallerFailed&) {
        outcome = "the calling thread's exception";
      } catch (const HelperFailed&) {
        outcome = "a helper's exception";
      }
      ran_at_return = ran.load();
    };
    if (c.nested) {
      // Job 0 of the outer call waits on the test's thread, so job 1 goes to a pool thread.
      const std::thread::id test_thread = std::this_thread::get_id();
      std::atomic<bool> done{false};
      pool_run_jobs(2, [&](size_t k) {
        if (k == 0) {
          wait_until([&] { return done.load(); });
          return;
        }
        call();
        from_pool_thread = in_arena();
        done.store(true);
      });
      EXPECT_NE(caller, test_thread);
      EXPECT_TRUE(from_pool_thread);
    } else if (c.busy) {
      BusyPool pool;
      if (!pool.busy()) {
        ADD_FAILURE() << "the pool did not give every thread to one call";
        continue;
      }
      call();
    } else {
      call();
    }
    every_thread_takes_a_job();
    if (c.failing) {
      EXPECT_TRUE(helper_failed.load()) << "no helper's job failed first";
      EXPECT_EQ(outcome, "the calling thread's exception");
    } else {
      EXPECT_EQ(outcome, "returned");
      EXPECT_EQ(ran_at_return, count) << "jobs had not run when the call returned";
      EXPECT_EQ(ran.load(), ran_at_return) << "jobs ran after the call returned";
    }
  }
}

TEST(ThreadPool, ThreadsThatStartUnderAnAddressLimit) {
  // A process under an address-space limit that leaves room for six threads, each with its
  // stack and holding its room, and `extra` bytes more: six start, and the error tells what
  // the seventh lacked. A second look finds the same, the first having given back what its
  // threads held. The process is this test run afresh, so that no stack of an ended thread
  // is cached (glibc serves a thread a cached stack of up to four times its size).
  if (std::getenv("QUORVEL_SANITIZED")) GTEST_SKIP() << "the sanitizers map more for each thread";
  constexpr size_t MiB = size_t{1} << 20;
  constexpr size_t stack = MiB, room = 8 * MiB;
  if (const char* extra = std::getenv("QUORVEL_TEST_EXTRA_ROOM")) {
    size_t pages = 0;
    {
      std::ifstream statm("/proc/self/statm");
      statm >> pages;
    }
    const rlimit limit{pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + 6 * (stack + room) + std::stoul(extra),
                       RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(1);
    const ThreadStarts first = startable_threads(16, stack, room);
    const ThreadStarts second = startable_threads(16, stack, room);
    std::printf("probe: %zu %d %zu %d\n", first.threads, first.error, second.threads, second.error);
    std::fflush(stdout);
    _exit(0);
  }
  struct Case {
    const char* name;
    size_t extra;
    int error;
  } cases[] = {
      {"no room for a stack more", stack / 2, EAGAIN},
      {"room for a stack more, not for what it holds", stack + room / 2, ENOMEM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::Finished run = test::run_afresh("ThreadPool.ThreadsThatStartUnderAnAddressLimit",
                                                "QUORVEL_TEST_EXTRA_ROOM", std::to_string(c.extra));
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
    const std::string e = std::to_string(c.error);
    EXPECT_NE(run.output.find("probe: 6 " + e + " 6 " + e + "\n"), std::string::npos) << run.output;
  }
}

TEST(ThreadPool, APoolAskedForWhileTheProcessExits) {
  // A thread that the exit does not wait for (a Python daemon thread's call) asks for the
  // pool once exit() has destroyed oneTBB's globals: it must not make one (oneTBB then
  // called a pure virtual method and the process aborted) but wait for the end, which comes
  // with the status that exit() was given. The process is this test run afresh, with no
  // pool made yet.
  const test::Finished run = test::run_afresh_exiting_with_late_thread(
      "ThreadPool.APoolAskedForWhileTheProcessExits",
      [] {
        std::printf("threads: %zu\n", pool_thread_count());  // never printed: the thread waits
        std::fflush(stdout);
      },
      3, std::chrono::milliseconds(300));
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 3) << run.status << "\n" << run.output;
  EXPECT_EQ(run.output.find("threads:"), std::string::npos) << run.output;
}

TEST(ThreadPool, ShortfallTexts) {
  // What the module's warning says: the room kept for the work, or the error of the thread
  // that could not start (a limit of processes).
  EXPECT_EQ(describe_pool_shortfall({16, 3, 0}),
            "the worker pool has 3 of the 16 threads asked: more would not leave room for the work under the "
            "address-space limit");
  EXPECT_EQ(describe_pool_shortfall({8, 5, EAGAIN}),
            "the worker pool has 5 of the 8 threads asked: another could not start (Resource temporarily unavailable)");
}

TEST(ThreadPool, DetachedJobRuns) {
  std::atomic<int> done{0};
  pool_enqueue([] { throw std::runtime_error("swallowed"); });
  pool_enqueue([&] { done.store(1); });
  for (int i = 0; i < 1000 && done.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(done.load(), 1);
}

TEST(ThreadPool, HelpersBesideTheCaller) {
  const size_t n = pool_thread_count();
  if (n < 2) GTEST_SKIP() << "the pool has one thread";
  auto wait_for = [](auto&& done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  };

  // An idle pool runs every helper once, numbered from 1.
  std::vector<std::atomic<int>> ran(n);
  std::atomic<size_t> started{0};
  auto count_run = [&](size_t k) {
    ran[k].fetch_add(1);
    started.fetch_add(1);
  };
  {
    PoolHelpers helpers(n - 1, count_run);
    EXPECT_TRUE(wait_for([&] { return started.load() == n - 1; }));
  }
  EXPECT_EQ(ran[0].load(), 0);
  for (size_t k = 1; k < n; ++k) EXPECT_EQ(ran[k].load(), 1) << k;

  // On a pool busy with other work, close() returns at once and the helpers that start
  // afterwards never call the job.
  std::atomic<int> calls{0};
  auto count_call = [&](size_t) { calls.fetch_add(1); };
  {
    BusyPool pool;
    if (!pool.busy()) GTEST_SKIP() << "the pool did not give every thread to one call";
    {
      PoolHelpers helpers(n - 1, count_call);
      helpers.close();
      EXPECT_FALSE(pool.released());
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls.load(), 0);
}
