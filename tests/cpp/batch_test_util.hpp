// Helpers shared by the batch and file tests.
#pragma once
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <span>
#include <string_view>

#include "batch/batch.hpp"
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

inline BatchSettings settings(bool parallel, bool lpt = true) {
  BatchSettings s;
  s.parallel = parallel;
  s.lpt = lpt;
  return s;
}

// batch_encode that must succeed.
inline BatchOutput encode_all(BatchTarget& target, std::span<const std::string_view> docs, bool parallel, bool lpt) {
  InputResult<BatchOutput> r = batch_encode(target, docs, settings(parallel, lpt));
  if (!r) throw std::runtime_error(r.error().message);
  return std::move(r.value());
}

}  // namespace quorvel::batch_test
