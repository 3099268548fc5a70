// Seeding a pretoken cache with the ids of the vocabulary's and the added tokens' short byte strings.
#pragma once
#include <cstdint>
#include <vector>

#include "bpe/id_buffer.hpp"
#include "bpe/pair_ranks.hpp"
#include "bpe/pretoken_cache.hpp"
#include "bpe/tokenizer.hpp"

namespace quorvel {

// A cache of at least max(requested, 65536) slots (power of two), large enough for every
// vocabulary token of 1..15 bytes and a first call's new pieces under the 3/4 rule (see
// FIRST_CALL_PIECES), holding the ids of each such token (lowest id among equal bytes;
// the token_id_map id itself when ignore_merges is set).
// Merge results go through `internal_to_token` when it is given. Stops early
// (Interrupted) when `interrupt` asks.
PretokenCache build_pretoken_cache(const Vocab& vocab, const uint32_t* byte_remapping, const PairRanks* pair_ranks,
                                   const MergeMap& merges, bool ignore_merges, const TokenIdMap& token_id_map,
                                   IdBuffer& pool, uint64_t requested_slots, uint64_t pool_limit = ID_POOL_LIMIT,
                                   const uint32_t* internal_to_token = nullptr, Interrupt* interrupt = nullptr);
// Whether a piece that spells the token can still be met as ordinary text, and must then
// be merged as such: a single-word token with a word character beside it, or, under NFC, a
// token matched before the normalizer, which the normalizer may form from other text.
inline bool ordinary_where_unmatched(const AddedTokenEntry& e, bool nfc) {
  return e.single_word || (nfc && !e.normalized);
}
// Stores, for each entry of 1..15 bytes that is a key of token_id_map (and is not ordinary
// where unmatched), that one id.
void seed_added_tokens(const std::vector<AddedTokenEntry>& entries, const TokenIdMap& token_id_map,
                       PretokenCache& cache, IdBuffer& pool, uint64_t pool_limit, bool nfc);
// Rebuilds the tokenizer's cache (fresh id_pool, long-pretoken map emptied) from its
// vocabulary, flags and added tokens: for builders that change ignore_merges. Stops early
// (Interrupted) when `interrupt` asks, the tokenizer unchanged.
void reseed_pretoken_cache(Tokenizer& tok, Interrupt* interrupt = nullptr);

}  // namespace quorvel
