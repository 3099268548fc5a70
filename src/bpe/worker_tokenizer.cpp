// Per-worker copies: model tables shared, mutable state new and sized for the input.
#include "bpe/worker_tokenizer.hpp"

#include <bit>
#include <cmath>

#include "bpe/seeding.hpp"

namespace quorvel {

WorkerSizing worker_sizing(uint64_t n) {
  WorkerSizing s;
  s.id_pool_capacity = n < 256 ? 0 : std::min<uint64_t>(n >> 8, 16777216);
  s.long_cache_capacity = std::min<uint64_t>(n >> 13, 1048576);
  // Distinct short pretokens grow sublinearly with the input; the request follows n^0.62,
  // with 4/3 for the three-quarter fill rule and 1.4 of headroom.
  const double t = std::pow(static_cast<double>(n), 0.62) * 3.45 * 1.3333333333333333 * 1.4;
  uint64_t ti;
  if (!(t > 0)) {
    ti = 0;
  } else if (t >= 18446744073709551616.0) {
    ti = ~uint64_t{0};
  } else {
    ti = static_cast<uint64_t>(t);
  }
  const uint64_t clamped = std::min<uint64_t>(std::max<uint64_t>(ti, 65536), 4194304);
  s.requested_slots = std::bit_ceil(clamped);
  return s;
}

Tokenizer new_worker_tokenizer(const Tokenizer& source, uint64_t expected_bytes) {
  const WorkerSizing sizing = worker_sizing(expected_bytes);
  Tokenizer tok;
  tok.id_pool_limit = source.id_pool_limit;
  if (sizing.id_pool_capacity) tok.id_pool.reserve_exact(sizing.id_pool_capacity);
  tok.pretoken_cache = build_pretoken_cache(*source.vocab, source.remap(), source.pair_ranks.get(), *source.merges,
                                            source.ignore_merges, *source.token_id_map, tok.id_pool,
                                            sizing.requested_slots, tok.id_pool_limit, source.to_token());
  seed_added_tokens(source.added_tokens, *source.token_id_map, tok.pretoken_cache, tok.id_pool, tok.id_pool_limit);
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
