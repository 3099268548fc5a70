// The SentencePieceTokenizer class: construction around a loaded SentencePiece model.
#pragma once
#include "bindings/borrow.hpp"
#include "bindings/python.hpp"
#include "bpe/sentencepiece.hpp"

namespace quorvel::py {

// A new SentencePieceTokenizer owning `model` and a fresh scratch.
Ref new_sentencepiece_tokenizer(SentencePieceBPE&& model);

// The borrow flag of an instance (for the test hooks).
BorrowFlag& sentencepiece_borrow_flag(PyObject* obj);

// The SentencePieceTokenizer class (built on first request).
PyTypeObject* sentencepiece_tokenizer_type();

}  // namespace quorvel::py
