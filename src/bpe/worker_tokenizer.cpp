// Per-worker copies: model tables shared, mutable state new (the id pool sized for the input).
#include "bpe/worker_tokenizer.hpp"

#include <algorithm>

namespace quorvel {
namespace {

// Slots of a new copy's cache, which grows on demand. It holds the pieces its worker meets
// and the ones the other workers of its batch list, not the seeds: 8 workers on big.txt in
// 4 KB documents (cl100k) end with about 45K entries each after 6.5 MB and 52K after
// 200 MB, a third and two fifths of 2^17. At 2^16 the 6.5 MB batch filled the tables to
// 69% and displaced pieces left the hot loop's one probe: warm at 8 threads, medians of 10
// alternating runs, 1310 MB/s against 1480 with seeded copies (2^17: 1882 against 1894).
// At 2^18 the peak extra memory of the 200 MB batch is 1.48 times its ids, at 2^17 1.30.
constexpr uint64_t WORKER_CACHE_SLOTS = uint64_t{1} << 17;

}  // namespace

WorkerSizing worker_sizing(uint64_t n) {
  WorkerSizing s;
  s.id_pool_capacity = n < 256 ? 0 : std::min<uint64_t>(n >> 8, 16777216);
  s.long_cache_capacity = std::min<uint64_t>(n >> 13, 1048576);
  return s;
}

Tokenizer new_worker_tokenizer(const Tokenizer& source, uint64_t expected_bytes) {
  const WorkerSizing sizing = worker_sizing(expected_bytes);
  Tokenizer tok;
#if QUORVEL_TEST_HOOKS
  tok.id_pool_limit = source.id_pool_limit;
  tok.cache_entry_limit = source.cache_entry_limit;
  tok.cache_pool_limit = source.cache_pool_limit;
#endif
  if (sizing.id_pool_capacity) tok.id_pool.reserve_exact(sizing.id_pool_capacity);
  tok.pretoken_cache = new_pretoken_cache(WORKER_CACHE_SLOTS);
  // Seeds, added tokens among them, are read from the tokenizer that holds them.
  tok.seed_source = source.seed_source ? source.seed_source : &source;
  tok.merges = source.merges;
  tok.vocab = source.vocab;
  tok.token_id_map = source.token_id_map;
  tok.pair_ranks = source.pair_ranks;
  tok.byte_remapping = source.byte_remapping;
  tok.internal_to_token = source.internal_to_token;
  tok.added_tokens = source.added_tokens;  // entries share their bytes
  tok.added_raw = source.added_raw;
  tok.added_normalized = source.added_normalized;
  tok.long_pretoken_cache.reserve(sizing.long_cache_capacity);
  tok.nfc = source.nfc;
  tok.ignore_merges = source.ignore_merges;
  tok.pretokenizer_kind = source.pretokenizer_kind;
  return tok;
}

}  // namespace quorvel
