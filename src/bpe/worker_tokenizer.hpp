// Per-worker copies of a tokenizer: shared model tables, own cache sized for the work.
#pragma once
#include <cstdint>

#include "bpe/tokenizer.hpp"

namespace quorvel {

struct WorkerSizing {
  uint64_t id_pool_capacity;
  uint64_t long_cache_capacity;
  uint64_t requested_slots;
};
// Sizes of a copy expected to encode n input bytes.
WorkerSizing worker_sizing(uint64_t expected_bytes);
// A copy sharing the source's model tables, with its own cache sized for the expected
// input and seeded from the vocabulary and added tokens.
Tokenizer new_worker_tokenizer(const Tokenizer& source, uint64_t expected_bytes);

}  // namespace quorvel
