/*
 * Builds one Python exception type for the whole process and raises it with a list of indices as
 * its argument. The raiser fetches the type first, so the first call creates it and later ones
 * reuse the stored pointer. Both functions must be entered with the interpreter lock held.
 */
#include "bindings/special_token_found.hpp"

#include <atomic>
#include <mutex>

#include "bindings/gil.hpp"
#include "util/internal_error.hpp"

namespace quorvel::py {

PyObject* create_special_token_found() {
  static std::atomic<PyObject*> type{nullptr};
  static std::mutex guard;
  if (PyObject* t = type.load(std::memory_order_acquire)) return t;
  bool refused = false;
  {
    // Wait at the once-guard without the interpreter lock; take it back inside.
    ReleasedLock window;
    // Creation needs the interpreter lock while holding this mutex, so a thread waiting here with
    // that lock would deadlock against the creator.
    std::lock_guard<std::mutex> once(guard);
    // A thread that waited finds the type already stored; the mutex orders this load, so relaxed
    // is enough.
    if (!type.load(std::memory_order_relaxed)) {
      PyGILState_STATE state = PyGILState_Ensure();
      PyObject* t =
          PyErr_NewExceptionWithDoc("quorvelin_rs.SpecialTokenFound",
                                    "A forbidden pattern was found while encoding; args[0] holds the sorted indices of "
                                    "every matched pattern, for the caller to raise its own error.",
                                    PyExc_Exception, nullptr);
      if (t) {
        type.store(t, std::memory_order_release);
      } else {
        PyErr_Clear();
        // The refusal is thrown after the block, once the mutex is released and the interpreter
        // lock is back; the pointer stays null, so a later call tries again.
        refused = true;
      }
      PyGILState_Release(state);
    }
  }
  if (refused) internal_error("Failed to initialize new exception type.");
  return type.load(std::memory_order_acquire);
}

void raise_special_token_found(const std::vector<uint64_t>& indices) {
  PyObject* type = create_special_token_found();
  Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(indices.size())));
  for (size_t i = 0; i < indices.size(); ++i) {
    PyObject* v = PyLong_FromUnsignedLongLong(indices[i]);
    if (!v) throw_error_set();
    // The list takes over the reference to v, so v is not released here.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
  }
  Ref exc = Ref::check(PyObject_CallOneArg(type, list.get()));
  PyErr_SetObject(type, exc.get());
  throw_error_set();
}

}  // namespace quorvel::py
