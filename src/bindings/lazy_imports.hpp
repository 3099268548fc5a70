// The modules the bindings import on first use (NumPy's C API, awkward), and the calls
// into them. For NumPy, only "No module named" the package itself means "not installed".
// awkward is optional: an ImportError of its import means results fall back to NumPy arrays.
// Any other failure of either import raises an ImportError that names the module the call
// needed, says what helps, and keeps what the import raised as its cause: its own words
// ("can't register atexit after shutdown", from a thread whose first call came after the
// main thread ended; "cannot load module more than once per process", from NumPy after an
// interrupted import) named neither the module nor the way out, and the cause keeps what
// Python's own `import` says, with its traceback. A KeyboardInterrupt (or any exception
// that is not an Exception) propagates unchanged: Ctrl-C stays Ctrl-C. A failure that is
// raised is not kept: the next call tries again.
//
// These imports, and the calls into awkward and NumPy, run inside a ForeignCode section.
// os.fork() never waits for one: other libraries' before-fork handlers run before ours and
// may hold a lock the import needs (logging's, which awkward's import takes), so a wait hung
// the fork for ever. The child is made safe instead: in a child forked while another thread
// was inside a section, that thread is gone and the module locks its import held stay held,
// so an import there of a module that is not whole in sys.modules would wait for ever. Such
// an import raises ImportError (its text says why) and is not tried; what was whole before
// the fork is used as usual, and calls that need neither module are not concerned.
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

// Raises the error of an import_on_first_use of a module of `package` that failed, which the
// caller has not taken as "not installed" or as awkward's fallback: the ImportError that
// names `package` (above), or what is set unchanged when it is not an Exception or it is the
// refusal of a child that cannot import.
[[noreturn]] void raise_import_failure(const char* package);

// Whether the exception set is a ModuleNotFoundError for `module` itself (what importing
// a package that is not installed raises), not for some module its import needed. Leaves
// the exception set.
bool module_missing(const char* module);

// The awkward module (a borrowed reference, kept for the process), or null when awkward
// cannot be imported (an ImportError). Looked up once per process; raises as
// raise_import_failure when the import failed otherwise, and the ImportError of a child that
// cannot import it.
PyObject* awkward_module();

// Whether `name` is whole in sys.modules: there, and its import has finished. A plain look,
// which neither imports nor waits for an import in progress (PyImport_GetModule would).
// An array of NumPy or awkward can exist only once its module is whole.
bool module_whole(const char* name);

// Whether awkward has been imported whole, by anyone.
bool awkward_imported();

// Registers the fork hook (at module execution, once per process).
void register_fork_hook();

}  // namespace quorvel::py
