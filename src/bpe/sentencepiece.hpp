// The SentencePiece backend: byte-fallback BPE whose merges are ordered by their rank in
// tokenizer.json, with added tokens, normalizers, Metaspace, word splitting and a
// per-worker word cache. The model is read-only and shared; all mutable state lives in a
// SentencePieceScratch owned by one thread at a time.
#pragma once
#include <absl/container/flat_hash_map.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bpe/id_buffer.hpp"
#include "bpe/sentencepiece_normalize.hpp"
#include "bpe/tokenizer.hpp"
#include "platform/memory.hpp"
#include "util/aho_corasick.hpp"

namespace quorvel {

struct RankedMerge {
  uint32_t merged;
  uint32_t rank;  // position in the merges list: lower merges first
};
// (left << 32 | right) -> merge.
using RankedMergeMap = absl::flat_hash_map<uint64_t, RankedMerge, absl::Hash<uint64_t>, std::equal_to<uint64_t>,
                                           HugePageAllocator<std::pair<const uint64_t, RankedMerge>>>;

struct AddedTokenRule {
  std::string content;
  uint32_t id = 0;
  bool lstrip = false;
  bool rstrip = false;
  bool single_word = false;  // taken only where no word character touches it
};

// How a text may be cut into words: before a space or "▁" but keeping runs of "▁"
// together; before every one; or never (some token holds "▁" after another character).
enum class SplitMode : uint8_t { WhereSafe = 0, BeforeEveryMetaspace = 1, Whole = 2 };

// 255: run the normalizers and Metaspace in full. 0..3: their effect is "every space is
// '▁'" plus a prefix rule: 0 none, 1 always, 2 unless the piece starts with a space or
// "▁", 3 as 2 on the document's first piece only.
inline constexpr uint8_t FAST_NORMALIZER_GENERAL = 255;

struct FoundId {
  uint32_t found = 0;
  uint32_t id = 0;
};

using ByteMask = std::array<uint64_t, 4>;  // a set of byte values
inline bool mask_has(const ByteMask& m, uint8_t b) { return (m[b >> 6] >> (b & 63)) & 1; }

struct SentencePieceBPE {
  Vocab vocab;  // id -> bytes (byte tokens as their byte); its length is the vocab size
  std::vector<AddedTokenRule> raw_added_tokens;
  std::vector<AddedTokenRule> normalized_added_tokens;  // contents normalised
  std::vector<Normalizer> normalizers;
  std::vector<uint32_t> space_ids;
  std::array<ByteMask, 256> split_masks{};
  std::array<FoundId, 256> byte_tokens{};
  std::array<FoundId, 128> ascii_tokens{};
  FoundId unk{};  // the vocabulary's unk token, if any
  bool fuse_unk = false;
  // "▁" has neither a token nor a byte token for each of its bytes: words that start with
  // one or map spaces to it take the unk road.
  bool space_needs_unk = false;
  // Normalised added tokens decode as their normalised content, as the reference does.
  absl::flat_hash_map<uint32_t, std::string> decode_texts;
  // Over the non-empty raw added tokens; pattern k is rule automaton_rules[k].
  std::shared_ptr<const AhoCorasick> added_token_automaton;
  std::vector<uint32_t> automaton_rules;
  // The same over the non-empty normalised added tokens: leftmost-longest, equal contents
  // by the earlier rule, is exactly the choice among their first occurrences.
  std::shared_ptr<const AhoCorasick> normalized_automaton;
  std::vector<uint32_t> normalized_rules;
  RankedMergeMap merges;
  absl::flat_hash_map<std::string, uint32_t, BytesHash, BytesEq> token_id_map;
  std::array<uint8_t, 8> split_bytes{};
  std::optional<MetaspaceConfig> metaspace;
  SplitMode split_mode = SplitMode::WhereSafe;
  uint8_t fast_normalizer_mode = FAST_NORMALIZER_GENERAL;
};

// "SentencePieceBPE { vocab_size: {}, merges_count: {} }"
std::string describe_sentencepiece(const SentencePieceBPE& model);

struct WordEntry {
  uint32_t offset;  // into id_pool
  uint32_t count;
};

struct PackedKey {
  uint64_t lo = 0;
  uint64_t hi = 0;
  friend bool operator==(const PackedKey& a, const PackedKey& b) { return a.lo == b.lo && a.hi == b.hi; }
  template <class H>
  friend H AbslHashValue(H h, const PackedKey& k) {
    return H::combine(std::move(h), k.lo, k.hi);
  }
};

struct AlignedBlockDeleter {
  void operator()(void* p) const { aligned_block_free(p); }
};

// Slots of the direct-mapped front of the word cache: 2^19 slots, 16 MiB. CPU ms per
// encode_batch of 26 MB of 4 KB documents (Mistral-7B, about 120k distinct short words;
// medians of interleaved runs) at 8 threads: 2^20 291, 2^19 300, 2^18 316; at one thread
// 226, 209, 222. Half the memory of 2^20 for no cost that shows.
inline constexpr int WORD_SLOT_BITS = 19;
inline constexpr size_t WORD_SLOTS = size_t{1} << WORD_SLOT_BITS;

// A slot of the front: the key and, for a word of at most three ids, the ids themselves,
// so that a hit reads one cache line and nothing else. An all-zero slot holds the empty
// key, whose word has no ids.
struct alignas(32) WordSlot {
  PackedKey key;
  uint32_t count;   // ids of the word
  uint32_t ids[3];  // the ids; with more than three, ids[0] is the offset in id_pool
};

// A long run over text of ever new words would otherwise grow each worker's word cache
// without end (3.6 million distinct words: 350 MB, and on); the bounds are those of
// BPETokenizer's caches, far above the shared corpora's distinct words.
inline constexpr uint64_t WORD_CACHE_LIMIT = uint64_t{1} << 20;
inline constexpr uint64_t WORD_POOL_LIMIT = uint64_t{1} << 24;

// The mutable state of one SentencePiece encoder: the word cache (a direct-mapped front of
// WORD_SLOTS slots over two maps that keep every word) and work buffers.
struct SentencePieceScratch {
  // The word cache's tables in huge pages, as the front's: in the calls where eight
  // workers still learn words that one thread cached on its first call, their lookups
  // and inserts land anywhere in several MiB. CPU ms per encode_batch of 26 MB of 4 KB
  // documents (Mistral-7B, calls 2-6 at 8 threads, 20 interleaved pairs against 4 KiB
  // pages, loaded host): 313 against 331, lower in 16 of 20 pairs; one thread level.
  std::vector<uint32_t, HugePageAllocator<uint32_t>> id_pool;
  // Made on the first cached word and written through at once: a page that a lookup first
  // maps as the shared zero page costs, when a word is then stored in it, a fault and a
  // TLB flush on every thread of the process.
  std::unique_ptr<WordSlot[], AlignedBlockDeleter> slots;
  std::vector<uint32_t> symbols;
  std::string word_buffer;
  absl::flat_hash_map<PackedKey, WordEntry, absl::Hash<PackedKey>, std::equal_to<PackedKey>,
                      HugePageAllocator<std::pair<const PackedKey, WordEntry>>>
      short_word_map;
  absl::flat_hash_map<std::string, WordEntry, BytesHash, BytesEq,
                      HugePageAllocator<std::pair<const std::string, WordEntry>>>
      long_word_map;
  // Normalised text and Metaspace output of the general path.
  std::string normalized;
  std::string metaspaced;
  // Bounds on the word cache (words of both maps, ids of id_pool): past them a new word
  // is still encoded, only not kept, as in BPETokenizer's caches. Fields that tests lower
  // only in test builds.
#if QUORVEL_TEST_HOOKS
  uint64_t word_limit = WORD_CACHE_LIMIT;
  uint64_t word_pool_limit = WORD_POOL_LIMIT;
#else
  static constexpr uint64_t word_limit = WORD_CACHE_LIMIT;
  static constexpr uint64_t word_pool_limit = WORD_POOL_LIMIT;
#endif
};

// A fresh scratch, its word cache empty. Throws std::bad_alloc.
SentencePieceScratch new_sentencepiece_scratch();

// Character tokens of the text with byte fallback, appended to `out`, after those of a
// "▁" when `prefix`. A character with neither a token nor a byte token for each of its
// bytes becomes the unk token (a run of them one unk when the model fuses them).
void initial_symbols(const SentencePieceBPE& model, std::string_view text, bool prefix, bool map_spaces,
                     std::vector<uint32_t>& out);

void encode_with_added_tokens(const SentencePieceBPE& model, SentencePieceScratch& scratch, std::string_view text,
                              IdBuffer& out);
void encode_segment(const SentencePieceBPE& model, SentencePieceScratch& scratch, std::string_view text, bool first,
                    IdBuffer& out);
void encode_words(const SentencePieceBPE& model, SentencePieceScratch& scratch, std::string_view text, bool prefix,
                  bool map_spaces, IdBuffer& out);
void encode_word(const SentencePieceBPE& model, SentencePieceScratch& scratch, std::string_view word, bool prefix,
                 bool map_spaces, IdBuffer& out);
void encode_whole_piece(const SentencePieceBPE& model, SentencePieceScratch& scratch, std::string_view piece,
                        IdBuffer& out);
// The text as it stands: no added tokens, normalizers or Metaspace, only the word split.
void encode_no_normalize(const SentencePieceBPE& model, SentencePieceScratch& scratch, std::string_view text,
                         IdBuffer& out);

// The bytes of the ids (ids outside the vocabulary skipped), read as lossy UTF-8, "▁" as
// a space, and one leading space removed when the model prepends one.
std::string decode_sentencepiece(const SentencePieceBPE& model, const uint32_t* ids, size_t n);

}  // namespace quorvel
