// The BPETokenizer class: its instance layout, construction around a loaded Tokenizer,
// and access to an instance's encoder state for the method bodies (bridge.cpp).
#pragma once
#include "bindings/borrow.hpp"
#include "bindings/python.hpp"
#include "batch/bpe_batch.hpp"
#include "bpe/tokenizer.hpp"

namespace quorvel::py {

// What a BPETokenizer owns for its whole life: the main Tokenizer (used by encode and the
// source of every worker copy) and the per-worker copies of batch and file calls, built on
// first use.
struct BpeState {
  explicit BpeState(Tokenizer&& tok) : main(std::move(tok)), batch(main) {}
  Tokenizer main;
  BpeBatchWorkers batch;
};

struct BpeTokenizerObject {
  PyObject_HEAD
  BpeState* state;
  BorrowFlag borrow;

  void destroy() {
    delete state;
    state = nullptr;
  }
};

// A new BPETokenizer around `tok` (the tokenizer is released if allocation fails).
Ref new_bpe_tokenizer(Tokenizer&& tok);

inline BpeTokenizerObject* as_bpe(PyObject* self) { return reinterpret_cast<BpeTokenizerObject*>(self); }

// The BPETokenizer class (built on first request).
PyTypeObject* bpe_tokenizer_type();

}  // namespace quorvel::py
