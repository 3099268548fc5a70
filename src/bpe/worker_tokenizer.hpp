// Per-worker copies of a tokenizer: shared model tables and seeded cache, own table of
// learned pretokens.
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
// A copy sharing the source's model tables and seeded cache, with its own small table of
// learned pretokens and an id pool sized for the expected input.
Tokenizer new_worker_tokenizer(const Tokenizer& source, uint64_t expected_bytes);

}  // namespace quorvel
