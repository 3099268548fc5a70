/*
 * Assembles a slot list and flags from a static class record and has Python make a heap type from
 * them. A builder failure leaves the Python error set for the caller, whereas the requiring helper
 * replaces it with an internal error.
 */
#include "bindings/types.hpp"

#include <string>
#include <vector>

#include "util/internal_error.hpp"

namespace quorvel::py {

PyTypeObject* build_class(const ClassRecord& record) {
  PyObject* base = nullptr;
  if (record.base) {
    // Asking for the base builds it first if needed; its failure is passed on with its error still
    // set.
    PyTypeObject* b = record.base();
    if (!b) return nullptr;
    base = reinterpret_cast<PyObject*>(b);
  }
  std::vector<PyType_Slot> slots;
  if (record.doc && record.doc[0]) slots.push_back({Py_tp_doc, const_cast<char*>(record.doc)});
  if (base) slots.push_back({Py_tp_base, base});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(record.dealloc)});
  for (const PyType_Slot* s = record.own_slots; s && s->slot; ++s) slots.push_back(*s);
  // The finished type keeps pointing into the method and getset tables, so they must outlive it;
  // the slot vector is needed just for the call.
  if (record.methods) slots.push_back({Py_tp_methods, record.methods});
  if (record.getset) slots.push_back({Py_tp_getset, record.getset});
  slots.push_back({0, nullptr});

  unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
  if (record.subclassable) flags |= Py_TPFLAGS_BASETYPE;
  if (!record.constructible) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec spec{record.full_name, record.basic_size, 0, flags, slots.data()};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

PyTypeObject* require_type(PyTypeObject* (*getter)(), const char* class_name) {
  PyTypeObject* type = getter();
  if (!type) {
    PyErr_Clear();
    internal_error(std::string("failed to create type object for `") + class_name + "`");
  }
  return type;
}

}  // namespace quorvel::py
