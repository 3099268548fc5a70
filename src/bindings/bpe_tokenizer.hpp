// The BPETokenizer class: its instance layout, construction around a loaded Tokenizer,
// and access to an instance's encoder state for the method bodies (bridge.cpp).
#pragma once
#include "bindings/borrow.hpp"
#include "bindings/python.hpp"
#include "batch/serial_worker.hpp"
#include "bpe/tokenizer.hpp"
#include "bpe/worker_pool.hpp"

namespace quorvel::py {

// What a BPETokenizer owns for its whole life: the main Tokenizer (used by encode and the
// source of every worker copy) and the pool of per-worker copies, built on first use.
struct BpeState {
  explicit BpeState(Tokenizer&& tok) : main(std::move(tok)) {}
  Tokenizer main;
  WorkerPool workers;
  SerialWorker serial;  // serial batch and file calls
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

inline BpeTokenizerObject* as_bpe(PyObject* self) {
  return reinterpret_cast<BpeTokenizerObject*>(self);
}

}  // namespace quorvel::py
