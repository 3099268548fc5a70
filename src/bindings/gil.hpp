// The interpreter lock as the module sees it: a per-thread depth of entries into the
// module, a queue of reference decrements requested while the lock was released, and the
// window in which a body lets other Python threads run.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quorvel::py {

// True while the current thread is inside a released-lock window of ours.
bool in_released_window();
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
  PyThreadState* state_;
  int saved_depth_;
};

// Runs `fn` with the lock released and returns its result.
template <class F>
decltype(auto) without_lock(F&& fn) {
  ReleasedLock window;
  return fn();
}

}  // namespace quorvel::py
