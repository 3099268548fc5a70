// The per-document encoder and split-point finder of BPETokenizer batches and files.
#pragma once
#include "batch/chunk.hpp"
#include "bpe/encode.hpp"
#include "pretokenize/split_points.hpp"

namespace quorvel {

inline EncodeHooks bpe_encode_hooks() { return EncodeHooks{encode_text, find_split_points}; }

}  // namespace quorvel
