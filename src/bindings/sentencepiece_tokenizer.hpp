// The SentencePieceTokenizer class: construction around a loaded SentencePiece model.
#pragma once
#include "bindings/python.hpp"
#include "bpe/sentencepiece.hpp"

namespace quorvel::py {

// A new SentencePieceTokenizer owning `model` and a fresh scratch.
Ref new_sentencepiece_tokenizer(SentencePieceBPE&& model);

}  // namespace quorvel::py
