// The modules the bindings import on first use (NumPy's C API, awkward), and the calls
// into them. Only an ImportError means "not installed"; any other exception of such an
// import (a KeyboardInterrupt that arrived during it, say) propagates unchanged and the
// next call tries again.
//
// These imports, and the calls into awkward and NumPy (which import submodules on their
// own first use), run inside a ForeignCode section; os.fork() waits until no other thread
// is inside one, so a child never inherits a module lock held by a thread it does not
// have.
#pragma once
#include "bindings/python.hpp"

namespace quorvel::py {

// Marks the calling thread as running code of other modules; the interpreter lock is
// held when it begins and ends.
class ForeignCode {
 public:
  ForeignCode();
  ~ForeignCode();
  ForeignCode(const ForeignCode&) = delete;
  ForeignCode& operator=(const ForeignCode&) = delete;
};

// Imports `name` (or returns it from sys.modules) as a first-use import of the bindings.
// Null with the exception set on failure.
PyObject* import_on_first_use(const char* name);

// The awkward module (a borrowed reference, kept for the process), or null when awkward
// is not installed. Looked up once per process; raises what the import raised, other
// than ImportError.
PyObject* awkward_module();

// Whether awkward has been imported by anyone, without importing it nor waiting for an
// import in progress. An awkward array can exist only once it has.
bool awkward_imported();

// Registers the fork hook (at module execution, once per process).
void register_fork_hook();

}  // namespace quorvel::py
