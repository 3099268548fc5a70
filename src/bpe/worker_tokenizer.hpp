// Per-worker copies of a tokenizer: shared model tables, own cache of what they meet.
#pragma once
#include <cstdint>

#include "bpe/tokenizer.hpp"

namespace quorvel {

struct WorkerSizing {
  uint64_t id_pool_capacity;
  uint64_t long_cache_capacity;
};
// Sizes of a copy expected to encode n input bytes.
WorkerSizing worker_sizing(uint64_t expected_bytes);
// A copy sharing the source's model tables, with its own cache, empty at first: a piece
// missing there is looked up in the source's (seeded) cache before it is merged, and kept.
// The source must outlive the copy and stay unchanged while the copy encodes.
Tokenizer new_worker_tokenizer(const Tokenizer& source, uint64_t expected_bytes);

}  // namespace quorvel
