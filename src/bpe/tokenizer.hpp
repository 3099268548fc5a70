// The byte-level BPE encoder record: read-only model tables shared by reference count
// between a tokenizer and its per-worker copies, plus the mutable state of one encoding
// thread (pretoken cache, id pool, scratch); building it and its id pool.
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
#include "bpe/shared_pretokens.hpp"
#include "platform/interrupt.hpp"
#include "platform/memory.hpp"
#include "pretokenize/kind.hpp"
#include "util/error_report.hpp"

namespace quorvel {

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
  bool operator()(const A& a, const B& b) const {
    return v(a) == v(b);
  }
};

using Vocab = std::vector<SharedBytes>;  // id -> bytes; an empty entry is a hole
using TokenIdMap = absl::flat_hash_map<SharedBytes, uint32_t, BytesHash, BytesEq>;
using ByteRemapping = std::array<uint32_t, 256>;  // byte value -> id of its single-byte token
using InternalIds = std::vector<uint32_t>;        // merge-loop id -> token id

struct LongPretokenEntry {
  uint32_t offset;  // into id_pool
  uint32_t count;
};
// Pretokens of 16 bytes or more -> their ids in id_pool. The keys' bytes are copied into
// blocks that never move, so a new piece costs no allocation of its own.
class LongPretokenCache {
 public:
  using Map = absl::flat_hash_map<std::string_view, LongPretokenEntry, BytesHash, BytesEq>;

  Map::const_iterator find(std::string_view bytes) const { return map_.find(bytes); }
  Map::const_iterator end() const { return map_.end(); }
  bool contains(std::string_view bytes) const { return map_.contains(bytes); }
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  void reserve(size_t n) { map_.reserve(n); }
  // Keeps a copy of `bytes` with its entry, unless it is already there.
  void emplace(std::string_view bytes, LongPretokenEntry entry);
  void clear();

 private:
  std::string_view keep(std::string_view bytes);

  Map map_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;  // the unused end of the last block
  size_t room_ = 0;
};

struct AddedTokenEntry {
  SharedBytes bytes;  // never empty
  uint32_t id;
  // The White_Space before / after an occurrence belongs to it (tokenizer.json's lstrip /
  // rstrip): it is encoded as the token's id alone.
  bool lstrip = false;
  bool rstrip = false;
  // Matched only where no word character (regex \w) touches either end.
  bool single_word = false;
  // Matched after the normalizer, in the text between the other added tokens; `bytes` are
  // then the token's normalized form.
  bool normalized = false;
  // Its text is an entry of the model's own vocabulary (and `id` that entry's id).
  bool in_vocab = false;
};

// Leftmost-longest matcher over the added tokens' bytes.
class AhoCorasick;
using AddedTokenMatcher = AhoCorasick;

// The added tokens of one matching pass: those matched on the text as given, or the
// normalized ones, matched afterwards on the normalized text between them.
struct AddedTokenPass {
  std::shared_ptr<const AddedTokenMatcher> matcher;  // null when the pass has no tokens
  std::vector<uint32_t> entries;                     // pattern -> index into added_tokens
};

// Scratch of the long-piece regimes of the merge loops; capacity carries over between calls.
struct MergeScratch {
  std::vector<uint32_t> next;
  std::vector<uint32_t> prev;
  std::vector<uint64_t> heap;
  std::vector<MergeNode, HugePageAllocator<MergeNode>> nodes;
  RankQueue queue;
};

// Largest id_pool length: offsets into it are 32-bit. Past it, new results are still
// returned correctly but no longer cached.
inline constexpr uint64_t ID_POOL_LIMIT = 0xFFFFFFFFull;
// What the caches keep of the pieces that calls meet (seeding is not bound): past either
// bound a new piece is still encoded, only not kept, so that a long run over text with
// ever new pieces (numbers, names, code, encoded data) does not grow the process without
// end; before, 3.6 million distinct words grew it by 430 MB and went on. At 2^20 entries
// the table holds 2^21 slots (64 MiB); the shared corpora have at most about 90,000
// distinct pieces (the 5 MB multilingual text), so no benchmark comes near either bound.
inline constexpr uint64_t CACHE_ENTRY_LIMIT = uint64_t{1} << 20;
inline constexpr uint64_t CACHE_POOL_LIMIT = uint64_t{1} << 24;  // ids, 64 MiB

struct Tokenizer {
  IdBuffer id_pool;
  MergeScratch merge_scratch;
  // The bytes of a long piece as it merges: whole huge pages once it passes a megabyte, as
  // id_pool grows (id_pool_append).
  std::vector<uint32_t, HugePageAllocator<uint32_t>> symbols;
  std::vector<AddedTokenEntry> added_tokens;                       // longest first
  std::optional<ByteRemapping> byte_remapping;                     // absent = identity
  AddedTokenPass added_raw;
  AddedTokenPass added_normalized;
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
  std::string nfc_scratch;  // NFC copy of a span that normalisation changed; capacity kept
  bool ignore_merges = false;
  // The kind with its chunk filler for this CPU, picked when the kind is set.
  PickedPretokenizer pretokenizer_kind = PretokenizerKind::R50k;
  // Most ids id_pool may hold, and the bounds on the pieces kept from calls: entries of
  // both caches, ids of id_pool. Test builds make them fields, so that tests can reach
  // them with small inputs; elsewhere they are constants.
#if QUORVEL_TEST_HOOKS
  uint64_t id_pool_limit = ID_POOL_LIMIT;
  uint64_t cache_entry_limit = CACHE_ENTRY_LIMIT;
  uint64_t cache_pool_limit = CACHE_POOL_LIMIT;
#else
  static constexpr uint64_t id_pool_limit = ID_POOL_LIMIT;
  static constexpr uint64_t cache_entry_limit = CACHE_ENTRY_LIMIT;
  static constexpr uint64_t cache_pool_limit = CACHE_POOL_LIMIT;
#endif
  // Set on the workers of a batch tokenizer: the pretokens they merged, listed for each
  // other (owned by the workers' owner). Null for a tokenizer encoding on its own.
  SharedPretokenTables* shared_pretokens = nullptr;
  // Set on worker copies: the tokenizer they were copied from, whose seeded cache they
  // read on a miss in their own (which starts empty). Worker copies encode only in batch
  // and file calls, while nothing changes that tokenizer: its own encode takes its object
  // exclusively. Null for a tokenizer encoding on its own.
  const Tokenizer* seed_source = nullptr;
  // Whether the last chunk of pieces missed this cache often enough that the hot loop
  // fetches the source's slots ahead too (see encode_span). A fresh copy misses at first.
  bool prefetch_source = true;
  uint64_t shared_taken = 0;          // entries of the short list taken so far
  uint64_t shared_spelled_taken = 0;  // arena words of the spelled list taken so far

  Tokenizer() = default;
  Tokenizer(Tokenizer&&) noexcept = default;
  Tokenizer& operator=(Tokenizer&&) noexcept = default;
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  const uint32_t* remap() const { return byte_remapping ? byte_remapping->data() : nullptr; }
  const uint32_t* to_token() const { return internal_to_token ? internal_to_token->data() : nullptr; }
};

// Takes the merge map, the vocabulary (holes as empty strings) and an optional byte
// remapping; builds token_id_map, PairRanks and the seeded pretoken cache. With
// `internal_to_token` (one entry per vocabulary id), the merge map and the byte remapping
// hold merge-loop ids and the table turns them into token ids.
// Stops early (Interrupted) when `interrupt` asks.
Tokenizer build_tokenizer(MergeMap merges, Vocab vocab, std::optional<ByteRemapping> byte_remapping,
                          std::shared_ptr<const InternalIds> internal_to_token = nullptr,
                          Interrupt* interrupt = nullptr);
// entries[k] -> first_id + k, later entries replacing earlier equal bytes (highest id wins).
TokenIdMap build_token_id_map(const Vocab& entries, uint32_t first_id, Interrupt* interrupt = nullptr);
uint64_t vocab_size(const Tokenizer& tok);
uint64_t merges_count(const Tokenizer& tok);
// "Tokenizer { vocab_size: N, merges_count: M, pair_ranks: B, byte_remapping: B }"
std::string describe_tokenizer(const Tokenizer& tok);
// Entry b = lowest id of the single-byte token b; nullopt when that is the identity.
// Fails for the first non-exempt byte without a single-byte token.
Result<std::optional<ByteRemapping>> build_byte_remapping(const Vocab& vocab);

// Id pool and cached values.

// Appends ids to the pool and returns their offset, or nullopt (pool unchanged) when the
// pool would pass `limit` ids.
std::optional<uint32_t> id_pool_append(IdBuffer& pool, uint64_t limit, const uint32_t* ids, size_t n);
inline std::optional<uint32_t> id_pool_append(Tokenizer& tok, const uint32_t* ids, size_t n) {
  return id_pool_append(tok.id_pool, tok.id_pool_limit, ids, n);
}
// CachedIds value words for ids[0, n) (1 <= n), spilling into the pool when they do not
// fit inline. False (nothing written) when spilling would pass the pool limit.
bool make_cached_value(IdBuffer& pool, uint64_t limit, const uint32_t* ids, size_t n, uint64_t& value0,
                       uint64_t& value1);

}  // namespace quorvel
