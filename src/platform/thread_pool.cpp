#include "platform/thread_pool.hpp"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_group.h>
#include <oneapi/tbb/task_scheduler_observer.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fork.hpp"
#include "platform/options.hpp"

namespace quorvel {

namespace pool_detail {

constexpr size_t MAX_THREADS = 4096;

std::optional<size_t> parse_thread_count(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  const std::string_view s(text);
  size_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = std::min(value * 10 + static_cast<size_t>(c - '0'), MAX_THREADS + 1);
  }
  if (value == 0) return std::nullopt;
  return std::min(value, MAX_THREADS);
}

static std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

static std::optional<int64_t> parse_int(std::string_view s) {
  s = trim(s);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// floor(quota / period), at least one CPU.
static std::optional<size_t> quota_cpus(int64_t quota, int64_t period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  return std::max<size_t>(1, static_cast<size_t>(quota / period));
}

std::optional<size_t> cpu_max_limit(std::string_view text) {
  text = trim(text);
  const size_t sp = text.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  const auto quota = parse_int(text.substr(0, sp));  // "max" does not parse: no limit
  const auto period = parse_int(text.substr(sp + 1));
  if (!quota || !period) return std::nullopt;
  return quota_cpus(*quota, *period);
}

std::optional<size_t> cfs_limit(std::string_view quota, std::string_view period) {
  const auto q = parse_int(quota), p = parse_int(period);
  if (!q || !p) return std::nullopt;
  return quota_cpus(*q, *p);
}

size_t affinity_cpu_count() {
  // Grow the set until the kernel's mask fits.
  for (size_t cpus = 1024; cpus <= (size_t{1} << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    if (sched_getaffinity(0, bytes, set) == 0) {
      const int n = CPU_COUNT_S(bytes, set);
      CPU_FREE(set);
      if (n > 0) return static_cast<size_t>(n);
      break;
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;
  }
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<size_t>(n) : 1;
}

static bool read_file(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  *out = ss.str();
  return true;
}

static std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t k = s.find(sep);
    parts.push_back(s.substr(0, k));
    if (k == std::string_view::npos) return parts;
    s.remove_prefix(k + 1);
  }
}

// Mountinfo writes space, tab, newline and backslash as octal escapes.
static std::string unescape_mount_path(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto octal = [&](size_t k) { return s[k] >= '0' && s[k] <= '7'; };
    if (s[i] == '\\' && s.size() - i >= 4 && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      const int v = (s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0');
      out.push_back(static_cast<char>(v));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

static bool has_option(std::string_view list, std::string_view name) {
  for (auto opt : split(list, ','))
    if (opt == name) return true;
  return false;
}

// Minimum limit over the cgroup directory of `cgroup_path` and its ancestors up to the mount.
template <class Read>
static std::optional<size_t> walk_limits(const std::string& mount_point, std::string_view mount_root,
                                         std::string_view cgroup_path, Read&& read_limit) {
  std::string_view rel = cgroup_path;
  if (mount_root != "/") {
    if (!rel.starts_with(mount_root)) return std::nullopt;
    rel.remove_prefix(mount_root.size());
  }
  std::string dir = mount_point;
  if (!rel.empty() && rel != "/") {
    if (rel.front() != '/') dir.push_back('/');
    dir.append(rel);
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::optional<size_t> best;
  for (;;) {
    if (auto v = read_limit(dir)) best = best ? std::min(*best, *v) : *v;
    if (dir.size() <= mount_point.size()) break;
    const size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash < mount_point.size()) break;
    dir.resize(slash);
  }
  return best;
}

std::optional<size_t> cgroup_cpu_limit(std::string_view cgroups, std::string_view mountinfo, const FileReader& read) {
  std::optional<std::string> v2_path, v1_path;
  for (auto line : split(cgroups, '\n')) {
    const size_t a = line.find(':');
    if (a == std::string_view::npos) continue;
    const size_t b = line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    const auto id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    if (id == "0" && controllers.empty()) v2_path = std::string(path);
    else if (has_option(controllers, "cpu")) v1_path = std::string(path);
  }
  std::optional<size_t> best;
  auto take = [&](std::optional<size_t> v) {
    if (v) best = best ? std::min(*best, *v) : *v;
  };
  for (auto line : split(mountinfo, '\n')) {
    const size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const auto head = split(line.substr(0, dash), ' ');
    const auto tail = split(line.substr(dash + 3), ' ');
    if (head.size() < 5 || tail.size() < 3) continue;
    const std::string root = unescape_mount_path(head[3]);
    const std::string point = unescape_mount_path(head[4]);
    if (tail[0] == "cgroup2" && v2_path) {
      take(walk_limits(point, root, *v2_path, [&](const std::string& dir) -> std::optional<size_t> {
        const auto text = read(dir + "/cpu.max");
        return text ? cpu_max_limit(*text) : std::nullopt;
      }));
      v2_path.reset();
    } else if (tail[0] == "cgroup" && v1_path && has_option(tail[2], "cpu")) {
      take(walk_limits(point, root, *v1_path, [&](const std::string& dir) -> std::optional<size_t> {
        const auto q = read(dir + "/cpu.cfs_quota_us");
        const auto p = read(dir + "/cpu.cfs_period_us");
        return q && p ? cfs_limit(*q, *p) : std::nullopt;
      }));
      v1_path.reset();
    }
  }
  return best;
}

std::optional<size_t> cgroup_cpu_limit() {
  const FileReader read = [](const std::string& path) -> std::optional<std::string> {
    std::string text;
    if (!read_file(path, &text)) return std::nullopt;
    return text;
  };
  const auto cgroups = read("/proc/self/cgroup");
  const auto mountinfo = read("/proc/self/mountinfo");
  if (!cgroups || !mountinfo) return std::nullopt;
  return cgroup_cpu_limit(*cgroups, *mountinfo, read);
}

HeldRoom::HeldRoom(size_t bytes) {
  if (bytes == 0) {
    held_ = true;
    return;
  }
  // Reserved as glibc reserves a malloc arena: no access, so no page and no commit charge.
  void* p = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return;
  base_ = p;
  bytes_ = bytes;
  held_ = true;
}

HeldRoom::~HeldRoom() {
  if (base_ != nullptr) munmap(base_, bytes_);
}

namespace {

// What the threads of startable_threads wait for before they end.
struct Release {
  std::mutex m;
  std::condition_variable changed;
  bool given = false;
};

void* probe_thread(void* arg) {
  Release& release = *static_cast<Release*>(arg);
  std::unique_lock<std::mutex> hold(release.m);
  release.changed.wait(hold, [&] { return release.given; });
  return nullptr;
}

}  // namespace

ThreadStarts startable_threads(size_t wanted, size_t stack_bytes, size_t room_bytes) {
  ThreadStarts out;
  if (wanted == 0) return out;
  Release release;
  std::vector<pthread_t> started;
  std::deque<HeldRoom> rooms;
  started.reserve(wanted);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    out.error = ENOMEM;
    return out;
  }
  // The attributes oneTBB gives its threads, so that glibc's cache of the stacks of ended
  // threads serves them.
  if (stack_bytes > 0) pthread_attr_setstacksize(&attr, stack_bytes);
  // The threads take no signal meant for the process.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  // Each thread's room is held beside it, in the order they start, until all end.
  try {
    while (out.threads < wanted) {
      pthread_t thread;
      const int rc = pthread_create(&thread, &attr, probe_thread, &release);
      if (rc != 0) {
        out.error = rc;
        break;
      }
      started.push_back(thread);
      if (!rooms.emplace_back(room_bytes).held()) {
        out.error = ENOMEM;
        break;
      }
      ++out.threads;
    }
  } catch (const std::bad_alloc&) {
    out.error = ENOMEM;  // no memory for the rooms' list: those started are what fit
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  {
    std::lock_guard<std::mutex> hold(release.m);
    release.given = true;
  }
  release.changed.notify_all();
  for (pthread_t thread : started) pthread_join(thread, nullptr);
  return out;
}

}  // namespace pool_detail

namespace {

// Address space that the pool's threads leave free under an address-space limit, for a
// call's own work and for what the process takes after the pool starts. Python with numpy
// and an r50k tokenizer held 436 MiB; then encode_files over a gzip of 20 MB of JSON Lines
// peaked 48 MiB higher at one thread, encode_batch_list of that text 58 MiB, and the
// import of awkward that the first call's rows bring took 198 MiB. Under a 700 MiB limit,
// with this much kept the pool has one thread and every call returns its rows; with half
// as much it had two, and one later call in two or three raised MemoryError.
constexpr size_t KEPT_ROOM = size_t{256} << 20;
// What a pool thread takes beyond its stack: the malloc arena glibc gives a thread on its
// first allocation (64 MiB of address space: twice the largest mmap threshold) and the
// blocks a call's jobs hold on it that malloc maps apart. From 1 to 16 threads over the
// same 20 MB, the peak address space grew per thread by 72-82 MiB, of which 68 are the
// stack (4) and the arena, so 4-7 for encode_files, 11 for encode_batch, 14 for
// encode_batch_list and none for train_bpe. (An arena of an ended thread, or one shared
// once glibc's count of arenas is reached, takes no new room: then this is too much.)
constexpr size_t THREAD_ROOM = size_t{(64 + 16)} << 20;
// How long making the pool waits for oneTBB to start its threads: seven took 0.3-0.7 ms,
// and 6-11 ms with over four busy processes per CPU. One that has not started by then (a
// machine starved of CPU, or a lower limit set on oneTBB elsewhere in the process) starts
// when work asks for it, as oneTBB does by itself.
constexpr std::chrono::seconds WORKERS_START_WAIT{2};

size_t compute_thread_count() {
  if (const auto n = runtime_options().threads) return *n;
  size_t n = pool_detail::affinity_cpu_count();
  if (auto limit = pool_detail::cgroup_cpu_limit()) n = std::min(n, *limit);
  return std::max<size_t>(n, 1);
}

// Threads in the arena now (pool threads, and callers inside pool_run): told by the arena.
thread_local uint32_t t_in_arena = 0;

class ArenaPresence final : public tbb::task_scheduler_observer {
 public:
  explicit ArenaPresence(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) { observe(true); }
  void on_scheduler_entry(bool) override { ++t_in_arena; }
  void on_scheduler_exit(bool) override { --t_in_arena; }
};

// Leaked on purpose: destroying it at exit would join threads that may still be busy.
struct Pool {
  size_t threads;
  tbb::task_arena* arena;
  ArenaPresence* presence;
};

std::atomic<Pool*> g_pool{nullptr};
// Held while the pool is made, its threads' start included (WORKERS_START_WAIT at most): a
// fork waits for it, so no child inherits a pool half-made.
ForkGuardedMutex g_pool_lock;
// The fork generation in which the pool was made; UINT32_MAX while there is none. A
// process of a later generation never uses it (pool_runs_inline).
std::atomic<uint32_t> g_started_in{UINT32_MAX};
// Set with the pool when it has fewer threads than asked; cleared once told.
PoolShortfall g_shortfall;
std::atomic<bool> g_shortfall_untold{false};

// exit() destroys oneTBB's globals after ours (oneTBB was loaded first), while threads that
// the exit does not wait for (a Python daemon thread's call) may still run. A pool made
// after that called into destroyed objects ("pure virtual method called", 3 of 800 exits
// during the first calls); this, destroyed before them, lets a pool being made finish and
// keeps any other from being made. Set with g_pool_lock held.
bool g_exiting = false;
struct ClosedAtExit {
  ~ClosedAtExit() {
    std::lock_guard<ForkGuardedMutex> hold(g_pool_lock);
    g_exiting = true;
  }
} g_closed_at_exit;

// How many threads the pool can have of `asked`, the calling thread included.
pool_detail::ThreadStarts fitting_threads(size_t asked) {
  if (asked <= 1) return {asked, 0};
  pool_detail::ThreadStarts starts;
  {
    const pool_detail::HeldRoom kept(KEPT_ROOM);
    if (!kept.held()) return {1, 0};
    const auto stack = tbb::global_control::active_value(tbb::global_control::thread_stack_size);
    starts = pool_detail::startable_threads(asked - 1, stack, THREAD_ROOM);
  }
  ++starts.threads;
  if (starts.error == ENOMEM) starts.error = 0;  // the room was not there
  return starts;
}

// Has oneTBB start the arena's `workers` threads now, and each take its malloc arena, while
// the room they were found to fit in is free, rather than when a call first asks for them
// and its blocks may have taken it (a thread that cannot start ends the process; one
// without an arena maps a page for each allocation). Each task waits for the others, so
// that each holds a thread of its own.
void start_workers(tbb::task_arena& arena, size_t workers) {
  if (workers == 0) return;
  struct Arrivals {
    std::mutex m;
    std::condition_variable all_in;
    size_t count = 0;
  };
  const auto until = std::chrono::steady_clock::now() + WORKERS_START_WAIT;
  try {
    auto arrivals = std::make_shared<Arrivals>();
    for (size_t k = 0; k < workers; ++k) {
      arena.enqueue([arrivals, workers, until] {
        void* block = std::malloc(64);
        asm volatile("" : : "r"(block) : "memory");  // the allocation must happen
        std::free(block);
        // Asleep, not spinning, while the others start: on a loaded machine they need the CPU.
        std::unique_lock<std::mutex> hold(arrivals->m);
        if (++arrivals->count == workers) arrivals->all_in.notify_all();
        arrivals->all_in.wait_until(hold, until, [&] { return arrivals->count == workers; });
      });
    }
    std::unique_lock<std::mutex> hold(arrivals->m);
    arrivals->all_in.wait_until(hold, until, [&] { return arrivals->count == workers; });
  } catch (...) {
    // Tasks that could not be queued: those threads start when work asks for them.
  }
}

const Pool& the_pool() {
  if (Pool* pool = g_pool.load(std::memory_order_acquire)) return *pool;
  std::lock_guard<ForkGuardedMutex> hold(g_pool_lock);
  if (Pool* pool = g_pool.load(std::memory_order_acquire)) return *pool;
  if (g_exiting) {
    for (;;) pause();  // the process is ending: this thread waits for its end
  }
  const size_t asked = compute_thread_count();
  const pool_detail::ThreadStarts fit = fitting_threads(asked);
  const size_t n = fit.threads;
  if (n < asked || n > static_cast<size_t>(tbb::info::default_concurrency())) {
    // oneTBB caps its threads at the hardware concurrency, which an explicit larger count
    // must raise; and it must start no more threads than were found to start.
    new tbb::global_control(tbb::global_control::max_allowed_parallelism, n);
  }
  auto* arena = new tbb::task_arena(static_cast<int>(n));
  arena->initialize();
  auto* pool = new Pool{n, arena, new ArenaPresence(*arena)};
  start_workers(*arena, n - 1);
  if (n < asked) {
    g_shortfall = {asked, n, fit.error};
    g_shortfall_untold.store(true, std::memory_order_release);
  }
  g_started_in.store(fork_generation(), std::memory_order_relaxed);
  g_pool.store(pool, std::memory_order_release);
  return *pool;
}

}  // namespace

bool pool_runs_inline() {
  const uint32_t started = g_started_in.load(std::memory_order_relaxed);
  return started != UINT32_MAX && fork_generation() != started;
}

size_t pool_thread_count() { return pool_runs_inline() ? 1 : the_pool().threads; }

bool pool_made() { return g_started_in.load(std::memory_order_relaxed) != UINT32_MAX; }

bool pool_sized_by_room() {
  if (pool_made()) return false;
  struct rlimit limit;
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  return compute_thread_count() > 1;
}

std::optional<PoolShortfall> take_pool_shortfall() {
  if (!g_shortfall_untold.load(std::memory_order_relaxed)) return std::nullopt;
  if (!g_shortfall_untold.exchange(false, std::memory_order_acquire)) return std::nullopt;
  return g_shortfall;
}

std::string describe_pool_shortfall(const PoolShortfall& s) {
  std::string text = "the worker pool has " + std::to_string(s.threads) + " of the " + std::to_string(s.asked) +
                     " threads asked: ";
  if (s.error == 0) return text + "more would not leave room for the work under the address-space limit";
  return text + "another could not start (" + std::strerror(s.error) + ")";
}

tbb::task_arena& pool_arena() { return *the_pool().arena; }

void pool_stay_awake(std::chrono::microseconds wait) {
  if (pool_runs_inline() || wait.count() <= 0) return;
  const Pool& pool = the_pool();
  const uint64_t epoch = pool_detail::work_epoch.load(std::memory_order_relaxed);
  const auto until = std::chrono::steady_clock::now() + wait;
  try {
    for (size_t k = 1; k < pool.threads; ++k) {
      pool.arena->enqueue([epoch, until] {
        while (pool_detail::work_epoch.load(std::memory_order_relaxed) == epoch &&
               pool_detail::runs_in_flight.load(std::memory_order_relaxed) == 0 &&
               std::chrono::steady_clock::now() < until) {
          std::this_thread::yield();
        }
      });
    }
  } catch (...) {
    // Nothing depends on the threads staying awake: tasks that cannot be queued are skipped.
  }
}

bool pool_detail::in_arena() { return t_in_arena > 0; }

namespace {

// The indices of one pool_run_jobs call, taken in turn by the threads that run its jobs.
struct JobClaims {
  JobClaims(size_t n, FunctionRef<void(size_t)> j) : count(n), job(j) {}
  const size_t count;
  const FunctionRef<void(size_t)> job;  // called only while the call waits for it
  std::atomic<size_t> next{1};          // index 0 is the calling thread's
  std::atomic<bool> failed{false};      // a job threw: no index starts after
  // Pool threads outside the call's wait: a pool thread counts itself in before it looks
  // at `closed`, and the caller closes before it waits for none to be in, so a job is
  // never called once the caller has left.
  std::atomic<uint32_t> active{0};
  std::atomic<bool> closed{false};
  std::mutex m;
  std::condition_variable idle;
  std::exception_ptr error;  // the first a pool thread's job threw

  // Runs the next indices until none is left or a job failed; rethrows a job's exception.
  void take_jobs() {
    while (!failed.load(std::memory_order_acquire)) {
      const size_t k = next.fetch_add(1, std::memory_order_relaxed);
      if (k >= count) return;
      run(k);
    }
  }
  void run(size_t k) {
    try {
      job(k);
    } catch (...) {
      failed.store(true, std::memory_order_release);
      throw;
    }
  }

  // A pool thread's share, queued in the arena, which may start after the call has ended.
  void help() {
    active.fetch_add(1, std::memory_order_seq_cst);
    if (!closed.load(std::memory_order_seq_cst)) {
      try {
        take_jobs();
      } catch (...) {
        std::lock_guard<std::mutex> g(m);
        if (!error) error = std::current_exception();
      }
    }
    if (active.fetch_sub(1, std::memory_order_seq_cst) == 1) {
      std::lock_guard<std::mutex> g(m);  // the caller is asleep, or has not yet looked
      idle.notify_all();
    }
  }

  // The caller's wait for the pool threads still running a job; whether `interrupt` asked
  // to stop meanwhile.
  bool wait_for_helpers(Interrupt* interrupt) {
    constexpr std::chrono::microseconds QUICK_WAIT{200};
    closed.store(true, std::memory_order_seq_cst);
    bool stop = false;
    auto poll = [&] {
      if (interrupt && !stop) stop = interrupt->should_stop();
    };
    const auto start = std::chrono::steady_clock::now();
    while (active.load(std::memory_order_seq_cst) != 0 && std::chrono::steady_clock::now() - start < QUICK_WAIT) {
      poll();
      std::this_thread::yield();
    }
    std::unique_lock<std::mutex> g(m);
    while (active.load(std::memory_order_seq_cst) != 0) {
      g.unlock();
      poll();
      g.lock();
      idle.wait_for(g, Interrupt::POLL_INTERVAL, [&] { return active.load(std::memory_order_seq_cst) == 0; });
    }
    return stop;
  }
};

}  // namespace

void pool_detail::run_jobs(size_t count, FunctionRef<void(size_t)> job, Interrupt* interrupt) {
  const size_t helpers = std::min(count, pool_thread_count()) - 1;
  if (in_arena()) {
    // A nested call: the thread waits as a pool thread, running this call's tasks alone.
    JobClaims claims(count, job);
    pool_run([&] {
      tbb::task_group group;
      for (size_t h = 0; h < helpers; ++h) group.run([&claims] { claims.take_jobs(); });
      try {
        claims.run(0);
        claims.take_jobs();
      } catch (...) {
        try {
          group.wait();
        } catch (...) {  // the calling thread's exception is the one reported
        }
        throw;
      }
      group.wait();
    });
    return;
  }
  const pool_detail::InFlight in_flight;
  auto claims = std::make_shared<JobClaims>(count, job);
  tbb::task_arena& arena = pool_arena();
  for (size_t h = 0; h < helpers; ++h) {
    try {
      arena.enqueue([claims] { claims->help(); });
    } catch (...) {
      break;  // fewer helpers: the caller's own share grows
    }
  }
  std::exception_ptr failed;
  try {
    claims->run(0);
    claims->take_jobs();
  } catch (...) {
    failed = std::current_exception();
    if (!failed) {
      // Foreign to C++ (a thread being ended), so it cannot be kept: the jobs still use
      // this frame. Such a thread is not the main one, whose polls alone run Python code.
      claims->wait_for_helpers(interrupt);
      throw;
    }
  }
  // After the handler: the wait polls `interrupt`, which on the main thread runs Python's
  // signal handlers, and no Python code may run inside a handler.
  const bool stop = claims->wait_for_helpers(interrupt);
  if (failed) std::rethrow_exception(failed);
  if (claims->error) std::rethrow_exception(claims->error);
  if (stop) throw Interrupted{};
}

PoolHelpers::PoolHelpers(size_t count, FunctionRef<void(size_t)> job) : state_(std::make_shared<State>(job)) {
  // A pool of one thread has none to lend (oneTBB would start one for queued work).
  if (pool_runs_inline() || count == 0 || the_pool().threads == 1) return;
  tbb::task_arena& arena = pool_arena();
  pool_detail::work_epoch.fetch_add(1, std::memory_order_relaxed);
  for (size_t k = 1; k <= count; ++k) {
    try {
      arena.enqueue([s = state_, k] {
        // With close(): each side announces itself before it looks at the other, so either
        // this helper sees `closed` or close() sees it active and waits for it.
        s->active.fetch_add(1, std::memory_order_seq_cst);
        if (!s->closed.load(std::memory_order_seq_cst)) s->job(k);
        s->active.fetch_sub(1, std::memory_order_seq_cst);
        s->active.notify_all();
      });
    } catch (...) {
      break;  // fewer helpers: the caller's own share grows
    }
  }
}

void PoolHelpers::close() {
  if (!state_) return;
  state_->closed.store(true, std::memory_order_seq_cst);
  for (uint32_t a; (a = state_->active.load(std::memory_order_seq_cst)) != 0;) state_->active.wait(a);
  state_.reset();
}

void pool_enqueue(std::function<void()> job) {
  pool_detail::work_epoch.fetch_add(1, std::memory_order_relaxed);
  if (pool_runs_inline() || the_pool().threads == 1) {
    try {
      job();
    } catch (...) {
    }
    return;
  }
  pool_arena().enqueue([job = std::move(job)] {
    try {
      job();
    } catch (...) {
    }
  });
}

}  // namespace quorvel
