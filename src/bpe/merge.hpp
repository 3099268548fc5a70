// The merge loops of byte-level BPE and the short-piece encoder built on them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bpe/pair_ranks.hpp"
#include "bpe/tokenizer.hpp"

namespace quorvel {

class Interrupt;

// Merge symbols[0, n) in place (lowest merged id first, leftmost on ties); returns the
// number of ids left.
size_t apply_merges(const MergeMap& merges, uint32_t* symbols, size_t n, MergeScratch& scratch);
size_t apply_merges_with_pair_ranks(const PairRanks& pair_ranks, uint32_t* symbols, size_t n, MergeScratch& scratch);
// Vector forms: resize to the merged length.
void apply_merges(const MergeMap& merges, std::vector<uint32_t>& symbols, MergeScratch& scratch);
// The same, stopping early (Interrupted) when `interrupt` asks: a loader's token may be
// megabytes long.
void apply_merges(const MergeMap& merges, std::vector<uint32_t>& symbols, MergeScratch& scratch, Interrupt* interrupt);
void apply_merges_with_pair_ranks(const PairRanks& pair_ranks, std::vector<uint32_t>& symbols, MergeScratch& scratch);
// Ids of a piece of 0..16 bytes: remap (or byte = id), then merge on 16-entry arrays.
// PairRanks answers pair lookups when given, the map otherwise. Returns the id count.
size_t encode_short_piece(const uint32_t* byte_remapping, const PairRanks* pair_ranks, const MergeMap& merges,
                          const uint8_t* piece, size_t len, uint32_t out[16]);
// The same for a piece of 1..15 bytes given by its packed key (pretoken_record.hpp);
// writes up to 16 places of out.
size_t encode_short_key(const uint32_t* byte_remapping, const PairRanks* pair_ranks, const MergeMap& merges,
                        uint64_t key_lo, uint64_t key_hi, size_t len, uint32_t out[16]);
// Merge-loop ids -> token ids in place (no table: nothing to do).
inline void to_token_ids(const uint32_t* internal_to_token, uint32_t* ids, size_t n) {
  if (!internal_to_token) return;
  for (size_t i = 0; i < n; ++i) ids[i] = internal_to_token[ids[i]];
}
// The same with the tokenizer's own tables; the ids are token ids.
inline size_t encode_short_piece(const Tokenizer& tok, const uint8_t* piece, size_t len, uint32_t out[16]) {
  const size_t n = encode_short_piece(tok.remap(), tok.pair_ranks.get(), *tok.merges, piece, len, out);
  to_token_ids(tok.to_token(), out, n);
  return n;
}
inline size_t encode_short_key(const Tokenizer& tok, uint64_t key_lo, uint64_t key_hi, size_t len, uint32_t out[16]) {
  const size_t n = encode_short_key(tok.remap(), tok.pair_ranks.get(), *tok.merges, key_lo, key_hi, len, out);
  to_token_ids(tok.to_token(), out, n);
  return n;
}

}  // namespace quorvel
