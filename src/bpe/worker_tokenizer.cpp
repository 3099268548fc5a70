// Per-worker copies: model tables and the seeded cache shared, mutable state new and sized
// for the input.
#include "bpe/worker_tokenizer.hpp"

#include <algorithm>

namespace quorvel {

WorkerSizing worker_sizing(uint64_t n) {
  WorkerSizing s;
  s.id_pool_capacity = n < 256 ? 0 : std::min<uint64_t>(n >> 8, 16777216);
  s.long_cache_capacity = std::min<uint64_t>(n >> 13, 1048576);
  return s;
}

Tokenizer new_worker_tokenizer(const Tokenizer& source, uint64_t expected_bytes) {
  const WorkerSizing sizing = worker_sizing(expected_bytes);
  Tokenizer tok;
  tok.id_pool_limit = source.id_pool_limit;
  if (sizing.id_pool_capacity) tok.id_pool.reserve_exact(sizing.id_pool_capacity);
  tok.seeded = source.seeded;
  tok.pretoken_cache = new_pretoken_cache(LEARNED_CACHE_SLOTS);
  tok.merges = source.merges;
  tok.vocab = source.vocab;
  tok.token_id_map = source.token_id_map;
  tok.pair_ranks = source.pair_ranks;
  tok.byte_remapping = source.byte_remapping;
  tok.internal_to_token = source.internal_to_token;
  tok.added_tokens = source.added_tokens;  // entries share their bytes
  tok.added_token_automaton = source.added_token_automaton;
  tok.long_pretoken_cache.reserve(sizing.long_cache_capacity);
  tok.nfc = source.nfc;
  tok.ignore_merges = source.ignore_merges;
  tok.pretokenizer_kind = source.pretokenizer_kind;
  return tok;
}

}  // namespace quorvel
