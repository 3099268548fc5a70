#define QUORVEL_NUMPY_DEFINE_API
#include "bindings/numpy_api.hpp"

#include <atomic>
#include <mutex>

#include "bindings/gil.hpp"
#include "util/internal_error.hpp"

namespace quorvel::py {

void ensure_numpy() {
  static std::atomic<bool> ready{false};
  static std::mutex guard;
  if (ready.load(std::memory_order_acquire)) return;
  {
    // Wait at the guard without the lock, so a thread importing NumPy is never blocked
    // by one that waits here while holding the lock.
    ReleasedLock window;
    std::lock_guard<std::mutex> once(guard);
    if (!ready.load(std::memory_order_relaxed)) {
      PyGILState_STATE state = PyGILState_Ensure();
      if (_import_array() >= 0) {
        ready.store(true, std::memory_order_release);
      } else {
        PyErr_Clear();
      }
      PyGILState_Release(state);
    }
  }
  if (!ready.load(std::memory_order_acquire))
    internal_error("Failed to access NumPy array API capsule");
}

bool dtype_equivalent(PyArrayObject* array, int type_num) {
  PyArray_Descr* want = PyArray_DescrFromType(type_num);
  if (!want) throw_error_set();
  bool eq = PyArray_EquivTypes(PyArray_DESCR(array), want);
  Py_DECREF(want);
  return eq;
}

}  // namespace quorvel::py
