#include "bindings/gil.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <unistd.h>

#include "bindings/python.hpp"
#include "platform/fork.hpp"

namespace quorvel::py {

namespace {

thread_local int t_lock_depth = 0;
thread_local bool t_released = false;
thread_local ReleasedLock* t_window = nullptr;

// The thread that runs Python's signal handlers: threading's main thread, or in a child of
// fork() the thread that forked. Plain values set with the lock held, not a static made on
// first use: a thread that forks while another one is inside such a static's making (it
// calls into Python) leaves it half-made in the child, which then waits on it for ever.
unsigned long g_main_ident = 0;
bool g_main_known = false;

unsigned long main_thread_ident() {
  if (g_main_known) return g_main_ident;
  unsigned long id = 0;
  if (PyObject* threading = PyImport_ImportModule("threading")) {
    if (PyObject* main = PyObject_CallMethod(threading, "main_thread", nullptr)) {
      if (PyObject* value = PyObject_GetAttrString(main, "ident")) {
        id = PyLong_AsUnsignedLong(value);
        Py_DECREF(value);
      }
      Py_DECREF(main);
    }
    Py_DECREF(threading);
  }
  if (PyErr_Occurred()) PyErr_Clear();  // no polls then: the call runs to its end
  g_main_ident = id;
  g_main_known = true;
  return id;
}

ForkGuardedMutex g_pending_mutex;  // pool threads queue while another thread forks
std::vector<PyObject*> g_pending;
// Read without the mutex as a cheap "anything queued?" test; a stale answer only delays
// the decrements to the next entry.
std::atomic<bool> g_has_pending{false};

}  // namespace

bool in_released_window() { return t_released; }

bool lock_lost_for_good() {
#if PY_VERSION_HEX >= 0x030D0000
  if (!Py_IsFinalizing()) return false;
#else
  if (!_Py_IsFinalizing()) return false;
#endif
  // The finalizing thread holds the lock; a thread being ended never gets it back.
  return !PyGILState_Check();
}

void wait_for_exit() {
  for (;;) pause();
}

void main_thread_forked() {
  g_main_ident = PyThread_get_thread_ident();
  g_main_known = true;
}

void decref_later(PyObject* obj) {
  std::lock_guard<ForkGuardedMutex> lock(g_pending_mutex);
  g_pending.push_back(obj);
  g_has_pending.store(true, std::memory_order_release);
}

void apply_pending_decrefs() {
  if (!g_has_pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> drained;
  {
    std::lock_guard<ForkGuardedMutex> lock(g_pending_mutex);
    drained.swap(g_pending);
    g_has_pending.store(false, std::memory_order_release);
  }
  for (PyObject* obj : drained) Py_DECREF(obj);
}

int enter_lock_depth() {
  int before = t_lock_depth;
  if (before < 0) {
    std::fputs("quorvelin_rs: entered while the interpreter lock is not available\n", stderr);
    std::abort();
  }
  t_lock_depth = before + 1;
  return before;
}

void leave_lock_depth() { --t_lock_depth; }

ReleasedLock::ReleasedLock() : saved_depth_(t_lock_depth) {
  const bool main = PyThread_get_thread_ident() == main_thread_ident();
  t_lock_depth = 0;
  t_released = true;
  t_window = main ? this : nullptr;
  state_ = PyEval_SaveThread();
}

ReleasedLock::~ReleasedLock() {
  // A thread that comes back for the lock while the interpreter exits is ended with
  // pthread_exit, here or in a finalizer that a queued decrement runs (the only exception
  // either can throw), whose unwinding cannot leave a destructor: it waits for the exit here.
  try {
    PyEval_RestoreThread(state_);
    t_released = false;
    t_window = nullptr;
    t_lock_depth = saved_depth_;
    apply_pending_decrefs();
  } catch (...) {
    wait_for_exit();
  }
}

bool signal_raised_in_released_window() {
  ReleasedLock* window = t_window;
  if (!window) return false;
  // While the lock is held, the thread is as it was before the window: a handler may
  // call into the module like any Python code.
  PyEval_RestoreThread(window->state_);
  t_window = nullptr;
  t_released = false;
  t_lock_depth = window->saved_depth_;
  const bool raised = PyErr_CheckSignals() != 0;
  t_lock_depth = 0;
  t_released = true;
  t_window = window;
  window->state_ = PyEval_SaveThread();
  return raised;
}

void check_signals() {
  if (PyErr_CheckSignals() != 0) throw_error_set();
}

void raise_interrupted() {
  if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
  throw_error_set();
}

}  // namespace quorvel::py
