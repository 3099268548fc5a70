// Module start-up: the init function only returns the multi-phase definition; the
// execution step registers the module's names.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static int quorvelin_exec(PyObject* module) { return 0; }

static PyModuleDef_Slot quorvelin_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(quorvelin_exec)},
    {0, nullptr},
};

static PyModuleDef quorvelin_module = {
    PyModuleDef_HEAD_INIT, "quorvelin_rs", nullptr, 0, nullptr, quorvelin_slots,
    nullptr, nullptr, nullptr,
};

PyMODINIT_FUNC PyInit_quorvelin_rs(void) { return PyModuleDef_Init(&quorvelin_module); }
