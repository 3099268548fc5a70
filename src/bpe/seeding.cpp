// Caches start seeded: every short vocabulary token is a hit from the first encode.
#include "bpe/seeding.hpp"

#include <bit>
#include <new>

#include "bpe/merge.hpp"
#include "pretokenize/pretoken_record.hpp"
#include "platform/cpu_features.hpp"
#include "util/internal_error.hpp"

namespace quorvel {
namespace {

// New short pretokens a first call may bring, beside the seeds, before its table grows.
// r50k's 50,126 seeds took 131,072 slots, and its first call on the multilingual text
// (5 MB, 58K new short pieces) doubled the table halfway: cold / warm 0.47-0.49 against
// 0.47-0.60 (median 0.54) with room for 2^16 (7 alternating pairs; first call 83-88
// against 93-97 MB/s). cl100k and o200k seeds already leave that room.
constexpr uint64_t FIRST_CALL_PIECES = uint64_t{1} << 16;

inline uint64_t hash_key(bool crc, const PackedKey& k) {
  return crc ? pretoken_hash_crc(k.lo, k.hi) : pretoken_hash_mul(k.lo, k.hi);
}

}  // namespace

PretokenCache build_pretoken_cache(const Vocab& vocab, const uint32_t* byte_remapping, const PairRanks* pair_ranks,
                                   const MergeMap& merges, bool ignore_merges, const TokenIdMap& token_id_map,
                                   IdBuffer& pool, uint64_t requested_slots, uint64_t pool_limit,
                                   const uint32_t* internal_to_token, Interrupt* interrupt) {
  uint64_t slots = requested_slots < MIN_CACHE_SLOTS ? MIN_CACHE_SLOTS : requested_slots;
  if (slots > (uint64_t{1} << 58)) internal_error("table layout overflow");
  slots = std::bit_ceil(slots);
  if (!vocab.empty()) {
    uint64_t short_tokens = 0;
    for (const auto& t : vocab) short_tokens += (t.size() >= 1 && t.size() <= 15);
    // Room for all of them under the three-quarter rule and a quarter of the table to
    // spare (seeds fill at most half), so neither seeding nor the first new pretokens of
    // a call grow it. At three quarters, o200k's 199,998 seeds filled 262,144 slots to the
    // brim and its first call began by doubling: 16 MiB cleared and every seed rehashed,
    // 13% of a cold call on the multilingual text. And room for FIRST_CALL_PIECES more
    // beside the seeds, which a small vocabulary's half does not leave: see there.
    while (3 * slots < 4 * short_tokens + 4 + slots || 3 * slots < 4 * (short_tokens + FIRST_CALL_PIECES)) slots *= 2;
  }
  PretokenCache cache = new_pretoken_cache(slots);
  const bool whole_tokens = ignore_merges && !token_id_map.empty();
  const bool crc = cpu::has_sse42();
  uint32_t ids[16];
  uint64_t step = 0;
  for (const auto& token : vocab) {
    check_interrupt_at(interrupt, step++);  // the seeds of a large vocabulary took 0.12-0.16 s
    const size_t len = token.size();
    if (len < 1 || len > 15) continue;
    const PackedKey key = pack_key(token.data(), len);
    const uint64_t h = hash_key(crc, key);
    const CacheProbe probe = probe_pretoken_cache(cache, key.lo, key.hi, h);
    if (probe.found) continue;  // the lowest id among equal bytes keeps the entry
    size_t n = 0;
    if (whole_tokens) {
      auto it = token_id_map.find(token.view());
      if (it != token_id_map.end()) {
        ids[0] = it->second;
        n = 1;
      }
    }
    if (n == 0) {
      n = encode_short_piece(byte_remapping, pair_ranks, merges, token.data(), len, ids);
      to_token_ids(internal_to_token, ids, n);
    }
    uint64_t v0, v1;
    // A full id pool only costs the hit: the pretoken is merged when it shows up.
    if (!make_cached_value(pool, pool_limit, ids, n, v0, v1)) continue;
    pretoken_cache_insert_absent(cache, key.lo, key.hi, h, probe.index, v0, v1);
  }
  return cache;
}

void seed_added_tokens(const std::vector<AddedTokenEntry>& entries, const TokenIdMap& token_id_map,
                       PretokenCache& cache, IdBuffer& pool, uint64_t pool_limit, bool nfc) {
  if (entries.empty() || token_id_map.empty()) return;
  const bool crc = cpu::has_sse42();
  for (const auto& e : entries) {
    const size_t len = e.bytes.size();
    if (len < 1 || len > 15 || ordinary_where_unmatched(e, nfc)) continue;
    auto it = token_id_map.find(e.bytes.view());
    if (it == token_id_map.end()) continue;
    const uint32_t id = it->second;
    uint64_t v0, v1;
    // An added token must never be served a stale merge result, so a pool that cannot
    // take its id is a resource failure, not a skipped entry.
    if (!make_cached_value(pool, pool_limit, &id, 1, v0, v1)) throw std::bad_alloc();
    const PackedKey key = pack_key(e.bytes.data(), len);
    pretoken_cache_insert(cache, key.lo, key.hi, hash_key(crc, key), v0, v1);
  }
}

void reseed_pretoken_cache(Tokenizer& tok, Interrupt* interrupt) {
  IdBuffer pool;
  PretokenCache cache = build_pretoken_cache(*tok.vocab, tok.remap(), tok.pair_ranks.get(), *tok.merges,
                                             tok.ignore_merges, *tok.token_id_map, pool, tok.pretoken_cache.slot_count,
                                             tok.id_pool_limit, tok.to_token(), interrupt);
  seed_added_tokens(tok.added_tokens, *tok.token_id_map, cache, pool, tok.id_pool_limit, tok.nfc);
  tok.pretoken_cache = std::move(cache);
  tok.id_pool = std::move(pool);
  tok.long_pretoken_cache.clear();  // its offsets pointed into the old pool
}

}  // namespace quorvel
