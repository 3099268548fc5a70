// The byte-level BPE encoder record: read-only model tables shared by reference count
// between a tokenizer and its per-worker copies, plus the mutable state of one encoding
// thread (pretoken cache, id pool, scratch).
#pragma once
#include <absl/container/flat_hash_map.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bpe/id_buffer.hpp"
#include "bpe/pair_ranks.hpp"
#include "bpe/pretoken_cache.hpp"
#include "bpe/rank_queue.hpp"
#include "util/error_report.hpp"

namespace quorvel {

// Which chunk filler splits text into pretokens.
enum class PretokenizerKind : uint8_t {
  R50k = 0,
  Cl100k = 1,
  Cl100kSingleDigit = 2,
  Cl100kLetterMark = 3,
  Cl100kNewlineRun = 4,
  CjkSequence = 5,
  O200k = 6,
  O200kSingleDigit = 7,
};

// Immutable reference-counted byte string; copies share the bytes. Empty needs no block.
class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::string_view bytes)
      : p_(bytes.empty() ? nullptr : std::make_shared<const std::string>(bytes)) {}
  std::string_view view() const { return p_ ? std::string_view(*p_) : std::string_view(); }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(view().data()); }
  size_t size() const { return p_ ? p_->size() : 0; }
  bool empty() const { return size() == 0; }
  long use_count() const { return p_.use_count(); }
  friend bool operator==(const SharedBytes& a, const SharedBytes& b) { return a.view() == b.view(); }

 private:
  std::shared_ptr<const std::string> p_;
};

// Unseeded hash of byte strings, of the same family as the merge map's FxHash.
struct BytesHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const {
    constexpr uint64_t K = 0xf1357aea2e62a9c5ull;
    uint64_t h = 0;
    const char* p = s.data();
    size_t n = s.size();
    for (; n >= 8; p += 8, n -= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      h = (h + w) * K;
    }
    if (n > 0) {
      uint64_t w = 0;
      std::memcpy(&w, p, n);
      h = (h + w) * K;
    }
    h = (h + s.size()) * K;
    return (h << 26) | (h >> 38);
  }
  size_t operator()(const SharedBytes& s) const { return (*this)(s.view()); }
  size_t operator()(const std::string& s) const { return (*this)(std::string_view(s)); }
};
struct BytesEq {
  using is_transparent = void;
  static std::string_view v(std::string_view s) { return s; }
  static std::string_view v(const SharedBytes& s) { return s.view(); }
  static std::string_view v(const std::string& s) { return s; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const { return v(a) == v(b); }
};

using Vocab = std::vector<SharedBytes>;  // id -> bytes; an empty entry is a hole
using TokenIdMap = absl::flat_hash_map<SharedBytes, uint32_t, BytesHash, BytesEq>;
using ByteRemapping = std::array<uint32_t, 256>;  // byte value -> id of its single-byte token
using InternalIds = std::vector<uint32_t>;         // merge-loop id -> token id

struct LongPretokenEntry {
  uint32_t offset;  // into id_pool
  uint32_t count;
};
// Pretokens of 16 bytes or more -> their ids in id_pool; looked up by std::string_view.
using LongPretokenCache = absl::flat_hash_map<std::string, LongPretokenEntry, BytesHash, BytesEq>;

struct AddedTokenEntry {
  SharedBytes bytes;  // never empty
  uint32_t id;
};

// Leftmost-longest matcher over the added tokens' bytes (pattern i = added_tokens[i]).
class AhoCorasick;
using AddedTokenMatcher = AhoCorasick;
struct AddedTokenMatch {
  uint32_t pattern;  // index into added_tokens
  size_t start;      // match is text[start, end)
  size_t end;
};
// Leftmost-longest match in text[0, len), or nullopt.
std::optional<AddedTokenMatch> find_added_token(const AddedTokenMatcher& matcher,
                                                const uint8_t* text, size_t len);

// Scratch of the long-piece regimes of the merge loops; capacity carries over between calls.
struct MergeScratch {
  std::vector<uint32_t> next;
  std::vector<uint32_t> prev;
  std::vector<uint64_t> heap;
  std::vector<MergeNode> nodes;
  RankQueue queue;
};

// Largest id_pool length: offsets into it are 32-bit. Past it, new results are still
// returned correctly but no longer cached.
inline constexpr uint64_t ID_POOL_LIMIT = 0xFFFFFFFFull;

struct Tokenizer {
  IdBuffer id_pool;
  MergeScratch merge_scratch;
  std::vector<uint32_t> symbols;
  std::vector<AddedTokenEntry> added_tokens;  // longest first
  std::optional<ByteRemapping> byte_remapping;  // absent = identity
  std::shared_ptr<const AddedTokenMatcher> added_token_automaton;  // null when no added tokens
  std::shared_ptr<const MergeMap> merges;
  std::shared_ptr<const Vocab> vocab;
  std::shared_ptr<const TokenIdMap> token_id_map;
  PretokenCache pretoken_cache;
  LongPretokenCache long_pretoken_cache;
  std::shared_ptr<const PairRanks> pair_ranks;  // null when its build conditions fail
  // Merge-loop id -> token id, one entry per id; null when they are the same. Present when
  // a merge list's order disagrees with its merged ids: the merge map, PairRanks and the
  // byte remapping then number merged tokens by merge rank, so that "lowest merged id
  // first" means "earliest merge first", and every merge result is translated back
  // before it is cached or emitted.
  std::shared_ptr<const InternalIds> internal_to_token;
  bool nfc = false;
  bool ignore_merges = false;
  PretokenizerKind pretokenizer_kind = PretokenizerKind::R50k;
  // Most ids id_pool may hold (ID_POOL_LIMIT; tests lower it).
  uint64_t id_pool_limit = ID_POOL_LIMIT;

  Tokenizer() = default;
  Tokenizer(Tokenizer&&) noexcept = default;
  Tokenizer& operator=(Tokenizer&&) noexcept = default;
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  const uint32_t* remap() const { return byte_remapping ? byte_remapping->data() : nullptr; }
  const uint32_t* to_token() const { return internal_to_token ? internal_to_token->data() : nullptr; }
};

// ---- construction (tokenizer.cpp) ----

// Takes the merge map, the vocabulary (holes as empty strings) and an optional byte
// remapping; builds token_id_map, PairRanks and the seeded pretoken cache. With
// `internal_to_token` (one entry per vocabulary id), the merge map and the byte remapping
// hold merge-loop ids and the table turns them into token ids.
Tokenizer build_tokenizer(MergeMap merges, Vocab vocab, std::optional<ByteRemapping> byte_remapping,
                          std::shared_ptr<const InternalIds> internal_to_token = nullptr);
// entries[k] -> first_id + k, later entries replacing earlier equal bytes (highest id wins).
TokenIdMap build_token_id_map(const Vocab& entries, uint32_t first_id);
uint64_t vocab_size(const Tokenizer& tok);
uint64_t merges_count(const Tokenizer& tok);
// "Tokenizer { vocab_size: N, merges_count: M, pair_ranks: B, byte_remapping: B }"
std::string describe_tokenizer(const Tokenizer& tok);
// Entry b = lowest id of the single-byte token b; nullopt when that is the identity.
// Fails for the first non-exempt byte without a single-byte token.
Result<std::optional<ByteRemapping>> build_byte_remapping(const Vocab& vocab);

// ---- merge loops (merge.cpp) ----

// Merge symbols[0, n) in place (lowest merged id first, leftmost on ties); returns the
// number of ids left.
size_t apply_merges(const MergeMap& merges, uint32_t* symbols, size_t n, MergeScratch& scratch);
size_t apply_merges_with_pair_ranks(const PairRanks& pair_ranks, uint32_t* symbols, size_t n,
                                    MergeScratch& scratch);
// Vector forms: resize to the merged length.
void apply_merges(const MergeMap& merges, std::vector<uint32_t>& symbols, MergeScratch& scratch);
void apply_merges_with_pair_ranks(const PairRanks& pair_ranks, std::vector<uint32_t>& symbols,
                                  MergeScratch& scratch);
// Ids of a piece of 0..16 bytes: remap (or byte = id), then merge on 16-entry arrays.
// PairRanks answers pair lookups when given, the map otherwise. Returns the id count.
size_t encode_short_piece(const uint32_t* byte_remapping, const PairRanks* pair_ranks,
                          const MergeMap& merges, const uint8_t* piece, size_t len,
                          uint32_t out[16]);
// Merge-loop ids -> token ids in place (no table: nothing to do).
inline void to_token_ids(const uint32_t* internal_to_token, uint32_t* ids, size_t n) {
  if (!internal_to_token) return;
  for (size_t i = 0; i < n; ++i) ids[i] = internal_to_token[ids[i]];
}
// The same with the tokenizer's own tables; the ids are token ids.
inline size_t encode_short_piece(const Tokenizer& tok, const uint8_t* piece, size_t len,
                                 uint32_t out[16]) {
  const size_t n = encode_short_piece(tok.remap(), tok.pair_ranks.get(), *tok.merges, piece, len, out);
  to_token_ids(tok.to_token(), out, n);
  return n;
}

// ---- id pool and cached values (tokenizer.cpp) ----

// Appends ids to the pool and returns their offset, or nullopt (pool unchanged) when the
// pool would pass `limit` ids.
std::optional<uint32_t> id_pool_append(IdBuffer& pool, uint64_t limit, const uint32_t* ids,
                                       size_t n);
inline std::optional<uint32_t> id_pool_append(Tokenizer& tok, const uint32_t* ids, size_t n) {
  return id_pool_append(tok.id_pool, tok.id_pool_limit, ids, n);
}
// CachedIds value words for ids[0, n) (1 <= n), spilling into the pool when they do not
// fit inline. False (nothing written) when spilling would pass the pool limit.
bool make_cached_value(IdBuffer& pool, uint64_t limit, const uint32_t* ids, size_t n,
                       uint64_t& value0, uint64_t& value1);

// ---- pretoken cache seeding (seeding.cpp) ----

// A cache of at least max(requested, 65536) slots (power of two), large enough for every
// vocabulary token of 1..15 bytes under the 3/4 rule, holding the ids of each such token
// (lowest id among equal bytes; the token_id_map id itself when ignore_merges is set).
// Merge results go through `internal_to_token` when it is given.
PretokenCache build_pretoken_cache(const Vocab& vocab, const uint32_t* byte_remapping,
                                   const PairRanks* pair_ranks, const MergeMap& merges,
                                   bool ignore_merges, const TokenIdMap& token_id_map,
                                   IdBuffer& pool, uint64_t requested_slots,
                                   uint64_t pool_limit = ID_POOL_LIMIT,
                                   const uint32_t* internal_to_token = nullptr);
// Stores, for each entry of 1..15 bytes that is a key of token_id_map, that one id.
void seed_added_tokens(const std::vector<AddedTokenEntry>& entries, const TokenIdMap& token_id_map,
                       PretokenCache& cache, IdBuffer& pool, uint64_t pool_limit = ID_POOL_LIMIT);
// Rebuilds the tokenizer's cache (fresh id_pool, long-pretoken map emptied) from its
// vocabulary, flags and added tokens: for builders that change ignore_merges.
void reseed_pretoken_cache(Tokenizer& tok);

// ---- merge lists out of id order (rank_order.cpp) ----

// `merged_in_order`: the merged id of every merge in merge-list order. When the first
// occurrences of those ids are not increasing, renumbers the merged tokens among
// themselves so that they are (the k-th by rank takes the k-th smallest merged id),
// rewrites `merges` and `byte_remapping` in that numbering and returns its table back to
// token ids (vocab_len entries). Returns null, changing nothing, when the order already
// agrees. Two merges into one token share its rank: that of the first.
std::shared_ptr<const InternalIds> renumber_merges_by_rank(const std::vector<uint32_t>& merged_in_order,
                                                           MergeMap& merges,
                                                           std::optional<ByteRemapping>& byte_remapping,
                                                           size_t vocab_len);

// ---- added tokens (added_tokens.cpp) ----

// Installs a new added-token list (empty byte strings dropped, stable longest-first) and
// its matcher, restores the ordinary cache entries of the old list, seeds the new one.
void set_added_tokens(Tokenizer& tok, std::vector<std::pair<std::string, uint32_t>> tokens);
// Gives id its bytes when that vocabulary entry is a hole (growing the vocabulary as
// needed, copying shared tables first) and appends (bytes, id) to the added tokens.
void add_special_token(Tokenizer& tok, std::string_view bytes, uint32_t id);

// ---- per-worker copies (worker_tokenizer.cpp) ----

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

// ---- tiktoken rank files (load_tokenizer/tiktoken.cpp) ----

// Rank file -> tokenizer with "<|endoftext|>" added just past the last rank.
Result<Tokenizer> load_tiktoken(const std::string& path);
// $HOME (or the password database's home) / "data" / "tokenizers/r50k_base.tiktoken".
Result<std::string> default_vocabulary_path();

}  // namespace quorvel

#include "bpe/worker_pool.hpp"
