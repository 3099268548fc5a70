// The interpreter lock as the module sees it: a per-thread depth of entries into the
// module, a queue of reference decrements requested while the lock was released, and the
// window in which a body lets other Python threads run.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>

#include "platform/interrupt.hpp"

namespace quorvel::py {

// True while the current thread is inside a released-lock window of ours.
bool in_released_window();

// At interpreter exit, a thread other than the exiting one that asks for the lock (inside
// any call into Python, or at the end of a released window) is ended with pthread_exit,
// whose unwinding must reach the thread's start: a `catch (...)` that swallows it aborts
// the process ("exception not rethrown"), and so does a `noexcept` frame it meets. Code
// that catches everything rethrows it; a destructor, which cannot pass it on, parks the
// thread with `wait_for_exit`.
//
// No Python code runs inside a C++ handler (a `catch` block), not even indirectly: adding a
// note to an exception, clearing or setting one (which allocates, and an allocation may
// collect garbage and run finalizers), a decrement. A thread ended there starts its
// unwinding inside the handler, and the C++ runtime ends the process ("terminate called
// after throwing ..."). A handler keeps what it needs as plain C++ values and ends; the
// Python work comes after it (tools/check_handlers.py holds every handler to that).
//
// Inside a handler: whether the exception is that unwinding. It is foreign to C++, so
// std::current_exception cannot hold it (and catching it as abi::__forced_unwind& binds a
// reference to null, which UBSan reports).
inline bool ending_the_thread() { return !std::current_exception(); }
// Whether this thread can no longer hold the lock: the interpreter is being finalized by
// another thread. Cleanup on such a thread (an unwinding, or a window's end) touches no
// Python object; what it held is left to the exit.
bool lock_lost_for_good();
// Parks the calling thread until the process exits, which is under way.
[[noreturn]] void wait_for_exit();

// In a child of fork(), with the lock held: the calling thread, the one that forked, is now
// the one that runs signal handlers (and polls for them in released windows).
void main_thread_forked();
// Queues a decrement for the next time a thread holds the lock.
void decref_later(PyObject* obj);

// Applies the queued decrements; the caller holds the lock.
void apply_pending_decrefs();

// Raised on entry into the module, lowered on exit (entry.hpp). A negative depth means
// the interpreter forbids entering the module now; that is fatal.
int enter_lock_depth();
void leave_lock_depth();

// Releases the interpreter lock for its lifetime. Inside the window no Python object may
// be touched; the lock is taken back (and pending decrements applied) on every exit path,
// exceptions included. Not nestable.
class ReleasedLock {
 public:
  ReleasedLock();
  ~ReleasedLock();
  ReleasedLock(const ReleasedLock&) = delete;
  ReleasedLock& operator=(const ReleasedLock&) = delete;

 private:
  friend bool signal_raised_in_released_window();
  PyThreadState* state_;
  int saved_depth_;
};

// Runs `fn` with the lock released and returns its result.
template <class F>
decltype(auto) without_lock(F&& fn) {
  ReleasedLock window;
  return fn();
}

// Inside a released-lock window of the main thread: takes the lock back for a moment to
// run the Python signal handlers (Ctrl-C), and returns true when one raised (the
// exception stays set for the caller to report once the window closes). Elsewhere false:
// only the main thread runs signal handlers, and a thread that is not the main one could
// be ended while it waits for the lock at interpreter exit.
bool signal_raised_in_released_window();

// Raises the error a signal handler set (KeyboardInterrupt, if none is set).
[[noreturn]] void raise_interrupted();

// With the lock held: runs the signal handlers and raises what one of them raised
// (KeyboardInterrupt on Ctrl-C).
void check_signals();
// The same at every CHECK_STRIDE-th `step`, for loops that make Python objects with the
// lock held (lists of results), so that Ctrl-C stops them. With nothing pending a look took
// 5 ns (3.11), 2-4% of making a row of ids or a (bytes, count) pair (120-250 ns each), so
// every 4,096 of them (0.5-1 ms apart) it costs nothing measurable.
inline void check_signals_at(uint64_t step) {
  if (step % CHECK_STRIDE == 0) check_signals();
}

// Runs `fn` (which takes an Interrupt*) with the lock released, stopping it early when a
// signal handler raises (KeyboardInterrupt on Ctrl-C), which is then raised here.
template <class F>
decltype(auto) without_lock_interruptible(F&& fn) {
  auto poll = [] { return signal_raised_in_released_window(); };
  Interrupt interrupt(poll);
  try {
    return without_lock([&]() -> decltype(auto) { return fn(&interrupt); });
  } catch (const Interrupted&) {
  }
  raise_interrupted();  // after the handler: it sets an exception
}

}  // namespace quorvel::py
