// The batch and file methods of both tokenizer classes: one body each, reading their
// arguments (the documents, the row or padding options, `parallel`), the forbidden-pattern
// scan, the encode on the object's batch workers with the lock released, and turning the
// encoded batch into the method's result form. A class supplies only a BatchClass.
#pragma once
#include "batch/batch.hpp"
#include "batch/batch_output.hpp"
#include "bindings/args.hpp"
#include "bindings/borrow.hpp"
#include "bindings/entry.hpp"
#include "bindings/inputs.hpp"
#include "bindings/padding.hpp"
#include "bindings/python.hpp"
#include "bindings/wrap.hpp"

namespace quorvel::py {

enum class BatchForm { Awkward, List, Compat, Padded };

struct BatchCall {
  BatchInputs inputs;
  Ref options_holder;  // keeps a _WrapTruncate alive while `wrap` points into it
  const WrapOptions* wrap = nullptr;
  PadOptions pad;
  bool parallel = true;
};

// `parallel` as given (also a NumPy bool), true when absent.
bool parallel_flag(PyObject* arg);

// The bound arguments `a` of a batch method of signature `sig` (inputs, then options for
// the Compat and Padded forms, then `parallel`).
BatchCall read_batch_call(const Signature& sig, BatchForm form, PyObject* const* a);

// Scans the documents for the forbidden patterns of the options, with the lock released;
// raises SpecialTokenFound on any hit.
void scan_forbidden(const BatchCall& call);

// The result of the method: an awkward array, lists of rows, or the padded matrix (built
// with the lock released). Releases the documents' objects first. `id_bound` is the
// vocabulary size.
Ref batch_result(BatchForm form, BatchCall& call, BatchOutput&& batch, uint32_t id_bound);

// What the batch and file methods need of a tokenizer class.
struct BatchClass {
  BorrowFlag& (*borrow)(PyObject* self);
  // The object's batch workers and its vocabulary size; called with a shared borrow held.
  BatchTarget& (*target)(PyObject* self);
  uint32_t (*id_bound)(PyObject* self);
};

// encode_batch and its list, compat and padded forms.
Ref batch_method(const BatchClass& cls, const Signature& sig, BatchForm form, PyObject* self, PyObject* const* args,
                 Py_ssize_t nargs, PyObject* kwnames);
// encode_files(source, *, parallel=True).
Ref files_method(const BatchClass& cls, const Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames);

template <const BatchClass* Class, const Signature* Sig, BatchForm Form>
PyObject* batch_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_object([&] { return batch_method(*Class, *Sig, Form, self, args, nargs, kwnames); });
}

template <const BatchClass* Class, const Signature* Sig>
PyObject* files_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_object([&] { return files_method(*Class, *Sig, self, args, nargs, kwnames); });
}

}  // namespace quorvel::py
