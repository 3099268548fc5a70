// Registration of the training functions. Their engines (pretoken counting, the merge
// loop) are not part of this build yet: the calls bind their arguments and then report
// that training is unavailable.
#include "bindings/args.hpp"
#include "bindings/entry.hpp"
#include "bindings/module_functions.hpp"

namespace quorvel::py {

namespace {

const char* const kTrainParams[] = {"in_data", "vocab_size", "special_tokens", "tie_breaking",
                                    "separator"};
const Signature kTrainSignature{"train_bpe", nullptr, kTrainParams, 5, 3};

PyObject* train_bpe(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_object([&]() -> Ref {
    PyObject* a[5];
    bind_fastcall(kTrainSignature, args, nargs, kwnames, a);
    raise(PyExc_NotImplementedError, "train_bpe is not available in this build yet");
  });
}

const char* const kCountParams[] = {"text", "separator"};
const Signature kCountSignature{"pretokenized_counts", nullptr, kCountParams, 2, 1};

PyObject* pretokenized_counts(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return guarded_object([&]() -> Ref {
    PyObject* a[2];
    bind_fastcall(kCountSignature, args, nargs, kwnames, a);
    raise(PyExc_NotImplementedError, "pretokenized_counts is not available in this build yet");
  });
}

PyMethodDef g_train_def = {
    "train_bpe", as_cfunction(train_bpe), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
    "train_bpe(in_data, vocab_size, special_tokens, tie_breaking=\"huggingface\", "
    "separator=None)\n--\n\n"};
PyMethodDef g_count_def = {"pretokenized_counts", as_cfunction(pretokenized_counts),
                           METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
                           "pretokenized_counts(text, separator=None)\n--\n\n"};

}  // namespace

PyMethodDef* train_bpe_def() { return &g_train_def; }
PyMethodDef* pretokenized_counts_def() { return &g_count_def; }

}  // namespace quorvel::py
