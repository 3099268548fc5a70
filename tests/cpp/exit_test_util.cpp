/*
 * Runs one test in a child process and collects its output and wait status. For a late thread the
 * same function runs twice: the parent finds the environment variable unset and starts the child,
 * which finds it set, detaches a thread and exits. Atomic flags then pass control from the
 * destructor function to that thread and back.
 */
#include "exit_test_util.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace quorvel::test {
namespace {

// These have trivial destructors, so the late thread can still use them after static destruction.
std::atomic<bool> g_armed{false};
std::atomic<bool> g_statics_gone{false};
std::atomic<bool> g_started{false};
std::atomic<bool> g_done{false};
std::chrono::milliseconds g_grace{0};

void nap() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// The main program's destructors run after every static object is destroyed, the
// libraries' included: the last step of exit().
__attribute__((destructor)) void after_static_objects() {
  if (!g_armed.load()) return;
  g_statics_gone.store(true);
  while (!g_started.load()) nap();
  // The grace period counts from the thread's start, not from the exit.
  const auto until = std::chrono::steady_clock::now() + g_grace;
  while (!g_done.load() && std::chrono::steady_clock::now() < until) nap();
}

}  // namespace

Finished run_afresh(const char* test, const char* name, const std::string& value) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, "pipe failed"};
  const std::string filter = std::string("--gtest_filter=") + test;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    setenv(name, value.c_str(), 1);
    execl("/proc/self/exe", "quorvel_tests", filter.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails; _exit skips the exit handlers copied from the parent.
    _exit(127);
  }
  // While the parent held this write end open, read would never report end of file.
  close(fds[1]);
  Finished done{0, ""};
  char buffer[256];
  for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;) {
    done.output.append(buffer, static_cast<size_t>(got));
  }
  close(fds[0]);
  // Reaped after draining, since a child blocked on a full pipe could not exit.
  waitpid(pid, &done.status, 0);
  return done;
}

namespace {

[[noreturn]] void exit_with_late_thread(std::function<void()> late, int status, std::chrono::milliseconds grace) {
  g_grace = grace;
  g_armed.store(true);
  std::thread([late = std::move(late)] {
    while (!g_statics_gone.load()) nap();
    g_started.store(true);
    late();
    g_done.store(true);
  }).detach();
  std::exit(status);
}

}  // namespace

Finished run_afresh_exiting_with_late_thread(const char* test, std::function<void()> late, int status,
                                             std::chrono::milliseconds grace) {
  if (std::getenv("QUORVEL_TEST_AFRESH")) exit_with_late_thread(std::move(late), status, grace);
  return run_afresh(test, "QUORVEL_TEST_AFRESH", "1");
}

}  // namespace quorvel::test
