// Helpers shared by the batch and file tests.
#pragma once
#include <cstddef>
#include <cstdint>

#include "bpe/id_buffer.hpp"
#include "bpe/tokenizer.hpp"

namespace quorvel::batch_test {

inline constexpr uint64_t MiB = 1048576;

// One id per byte: an encoder for which any cut is invisible, like a real one at split
// points.
inline void byte_ids(Tokenizer&, const uint8_t* text, size_t len, IdBuffer& out) {
  out.make_room(len);
  for (size_t i = 0; i < len; ++i) out.data()[out.size() + i] = text[i];
  out.set_size(out.size() + len);
}

}  // namespace quorvel::batch_test
