// The modules the bindings import on first use (NumPy's C API, awkward), and the calls
// into them. For NumPy, only "No module named" the package itself means "not installed";
// any other exception of its import propagates unchanged and the next call tries again.
// That includes an ImportError: a Ctrl-C inside NumPy's import can surface as one (a C
// extension turns it into "could not import module"), and after it NumPy refuses to load
// its core again ("cannot load module more than once per process"), which is what
// Python's own `import numpy` says too. awkward is optional: an ImportError of its import
// means results fall back to NumPy arrays; any other exception (a KeyboardInterrupt)
// propagates and the next call tries again.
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

// Whether the exception set is a ModuleNotFoundError for `module` itself (what importing
// a package that is not installed raises), not for some module its import needed. Leaves
// the exception set.
bool module_missing(const char* module);

// The awkward module (a borrowed reference, kept for the process), or null when awkward
// cannot be imported (an ImportError). Looked up once per process; raises what the import
// raised when it failed otherwise.
PyObject* awkward_module();

// Whether awkward has been imported by anyone, without importing it nor waiting for an
// import in progress. An awkward array can exist only once it has.
bool awkward_imported();

// Registers the fork hook (at module execution, once per process).
void register_fork_hook();

}  // namespace quorvel::py
