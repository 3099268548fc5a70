// Placeholders for classes whose engines are not merged yet.
#include "bindings/args.hpp"
#include "bindings/entry.hpp"
#include "bindings/module_functions.hpp"
#include "bindings/types.hpp"

namespace quorvel::py {
namespace {
// Instances hold just the object header, so destroy() has nothing to release.
struct Dummy {
  PyObject_HEAD
  void destroy() {}
};
const PyType_Slot g_none[] = {{0, nullptr}};
PyObject* pretok(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
  // The return type is spelled out because the body only raises; deduction would give void instead
  // of Ref.
  return guarded_object([&]() -> Ref { raise(PyExc_NotImplementedError, "pending"); });
}
PyMethodDef g_def = {"pretokenizer", as_cfunction(pretok), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
                     "pretokenizer(text)\n--\n\n"};
}  // namespace
PyTypeObject* pretokenizer_iter_type() {
  static PyTypeObject* t = nullptr;
  static const ClassRecord r{"builtins.PretokenizerIter", "", sizeof(Dummy), false, false, dealloc_instance<Dummy>, g_none, nullptr, nullptr, nullptr};
  // The static pointer caches the class; if build_class throws, it stays null and the next call
  // builds again.
  if (!t) t = build_class(r);
  return t;
}
PyMethodDef* pretokenizer_def() { return &g_def; }
}  // namespace quorvel::py
