// Tests that need a process of their own: the current test run afresh in a child (this
// binary, filtered to it), and a thread that outlives the exit's destruction of every
// static object, as a thread that the exit does not wait for (a Python daemon thread's
// call) may.
#pragma once
#include <chrono>
#include <functional>
#include <string>

namespace quorvel::test {

struct Finished {
  int status;          // as waitpid gives it
  std::string output;  // standard output and error
};

// Runs the test named `test` ("Suite.Name") in a new process with the environment
// variable `name` set to `value`, and waits for it.
Finished run_afresh(const char* test, const char* name, const std::string& value);

// Runs the test named `test` afresh (as run_afresh), where it ends at once with
// exit(status), with `late` running on a thread of its own once exit() has destroyed every
// static object; the exit's last step waits for `late` to return, or for `grace` when it
// does not. Returns that run.
Finished run_afresh_exiting_with_late_thread(const char* test, std::function<void()> late, int status,
                                             std::chrono::milliseconds grace);

}  // namespace quorvel::test
