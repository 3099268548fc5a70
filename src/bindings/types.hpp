// Class type objects: one per class and per process, built from a static class record
// on first request (heap types from PyType_Spec) and kept for the life of the process.
// Each class's getter is declared in the header of the file that defines the class.
#pragma once
#include "bindings/python.hpp"

namespace quorvel::py {

struct ClassRecord {
  const char* full_name;  // "builtins.Name": every class reports __module__ "builtins"
  const char* doc;        // "" leaves out the doc slot
  int basic_size;
  bool subclassable;
  bool constructible;  // false: Py_TPFLAGS_DISALLOW_INSTANTIATION
  destructor dealloc;
  const PyType_Slot* own_slots;  // the class's own slots, {0, nullptr} terminated
  PyMethodDef* methods;          // nullptr or terminated table
  PyGetSetDef* getset;           // nullptr or terminated table
  PyTypeObject* (*base)();       // nullptr: object
};

// Builds the type; NULL with the Python error set on failure.
PyTypeObject* build_class(const ClassRecord& record);

// For callers that create instances or check argument types: a type that cannot be built
// is an internal error "failed to create type object for `{name}`".
PyTypeObject* require_type(PyTypeObject* (*getter)(), const char* class_name);

// Deallocation shared by the module's classes: `destroy` drops the instance contents,
// then the object is freed and the reference to its heap type released.
template <class Obj>
void dealloc_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<Obj*>(self)->destroy();
  type->tp_free(self);
  Py_DECREF(type);
}

// Allocates an instance of `type` (contents zeroed). Throws ErrorAlreadySet.
template <class Obj>
Obj* allocate_instance(PyTypeObject* type) {
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) throw_error_set();
  return reinterpret_cast<Obj*>(obj);
}

}  // namespace quorvel::py
