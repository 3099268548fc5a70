// What the batch methods of both tokenizer classes share: reading their arguments (the
// documents, the row or padding options, `parallel`), the forbidden-pattern scan, and
// turning the encoded batch into the method's result form.
#pragma once
#include "batch/batch_output.hpp"
#include "bindings/args.hpp"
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

}  // namespace quorvel::py
