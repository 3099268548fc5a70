#include "bpe/tokenizer.hpp"

#include <algorithm>
#include <cstdio>

#include "bpe/seeding.hpp"
#include "util/internal_error.hpp"

namespace quorvel {

TokenIdMap build_token_id_map(const Vocab& entries, uint32_t first_id, Interrupt* interrupt) {
  // Builders keep every id below 2^32; a larger table cannot be numbered.
  if (entries.size() > uint64_t{0x100000000} - first_id) internal_error("token ids do not fit in 32 bits");
  TokenIdMap map;
  map.reserve(entries.size());
  for (size_t k = 0; k < entries.size(); ++k) {
    check_interrupt_at(interrupt, k);  // o200k's map took 25-30 ms
    // Insert or replace: duplicate bytes end up with their highest id.
    map.insert_or_assign(entries[k], static_cast<uint32_t>(first_id + k));
  }
  return map;
}

Tokenizer build_tokenizer(MergeMap merges, Vocab vocab, std::optional<ByteRemapping> byte_remapping,
                          std::shared_ptr<const InternalIds> internal_to_token, Interrupt* interrupt) {
  // The merge loops index the table with every id they can produce: all below the
  // vocabulary's length.
  if (internal_to_token && internal_to_token->size() != vocab.size())
    internal_error("internal id table does not cover the vocabulary");
  Tokenizer tok;
  auto id_map = std::make_shared<TokenIdMap>(build_token_id_map(vocab, 0, interrupt));
  check_interrupt(interrupt);
  auto pair_ranks = build_pair_ranks(merges, vocab.size());
  check_interrupt(interrupt);
  const auto merge_map = std::make_shared<const MergeMap>(std::move(merges));
  const auto shared_vocab = std::make_shared<const Vocab>(std::move(vocab));
  tok.byte_remapping = byte_remapping;
  tok.internal_to_token = std::move(internal_to_token);
  tok.pretoken_cache = build_pretoken_cache(*shared_vocab, tok.remap(), pair_ranks.get(), *merge_map, false, *id_map,
                                            tok.id_pool, 0, tok.id_pool_limit, tok.to_token(), interrupt);
  tok.merges = merge_map;
  tok.vocab = shared_vocab;
  tok.token_id_map = std::move(id_map);
  tok.pair_ranks = std::move(pair_ranks);
  return tok;
}

uint64_t vocab_size(const Tokenizer& tok) { return tok.vocab ? tok.vocab->size() : 0; }

uint64_t merges_count(const Tokenizer& tok) { return tok.merges ? tok.merges->size() : 0; }

std::string describe_tokenizer(const Tokenizer& tok) {
  std::string s = "Tokenizer { vocab_size: " + std::to_string(vocab_size(tok)) +
                  ", merges_count: " + std::to_string(merges_count(tok)) +
                  ", pair_ranks: " + (tok.pair_ranks ? "true" : "false") +
                  ", byte_remapping: " + (tok.byte_remapping ? "true" : "false") + " }";
  return s;
}

namespace {
// Bytes that never occur in UTF-8 text need no single-byte token.
bool exempt_byte(unsigned b) { return b == 0xC0 || b == 0xC1 || b >= 0xF5; }
}  // namespace

Result<std::optional<ByteRemapping>> build_byte_remapping(const Vocab& vocab) {
  constexpr uint64_t UNSET = ~uint64_t{0};
  uint64_t entry[256];
  for (auto& e : entry) e = UNSET;
  for (size_t id = 0; id < vocab.size(); ++id) {
    if (vocab[id].size() != 1) continue;
    uint64_t& e = entry[vocab[id].data()[0]];
    if (e == UNSET) e = id;  // lowest id of a byte wins
  }
  ByteRemapping remap;
  bool identity = true;
  for (unsigned b = 0; b < 256; ++b) {
    if (entry[b] == UNSET) {
      if (!exempt_byte(b)) {
        char msg[96];
        std::snprintf(msg, sizeof msg, "Byte remapping failed: no single-byte vocab entry for byte 0x%02x", b);
        return report_from_message(msg);
      }
      entry[b] = 0;
    }
    remap[b] = static_cast<uint32_t>(entry[b]);
    if (remap[b] != b) identity = false;
  }
  if (identity) return std::optional<ByteRemapping>();
  return std::optional<ByteRemapping>(remap);
}

std::optional<uint32_t> id_pool_append(IdBuffer& pool, uint64_t limit, const uint32_t* ids, size_t n) {
  if (limit > ID_POOL_LIMIT) limit = ID_POOL_LIMIT;
  const uint64_t used = pool.size();
  if (used > limit || n > limit - used) return std::nullopt;
  // Past a megabyte the pool grows into whole huge pages: a first call that meets long
  // pieces grows it by megabytes, and in 4 KiB pages each new page is a fault. With the
  // merge loop's symbols and nodes in huge pages too, first call on a fresh r50k tokenizer,
  // medians of 5 alternating runs (loaded machine): 1 MB of spaces 122 -> 183 MB/s, 8 MB
  // 111 -> 172 MB/s; random bytes unchanged (52 MB/s).
  if (pool.capacity() - used < n) {
    const uint64_t want = std::max<uint64_t>(used + n, 2 * pool.capacity());
    if (want * sizeof(uint32_t) >= LARGE_BLOCK_BYTES) {
      const size_t bytes = huge_block_bytes(want * sizeof(uint32_t));
      IdBuffer grown = IdBuffer::adopt(static_cast<uint32_t*>(huge_block_alloc(bytes)), bytes / sizeof(uint32_t));
      grown.append(pool.data(), used);
      pool = std::move(grown);
    }
  }
  pool.append(ids, n);
  return static_cast<uint32_t>(used);
}

// Key bytes per block. Pieces of more than a quarter of it get a block of their own, so
// that little of a block is left unused.
constexpr size_t KEY_BLOCK_BYTES = size_t{64} << 10;

std::string_view LongPretokenCache::keep(std::string_view bytes) {
  const size_t n = bytes.size();
  char* at;
  if (n > KEY_BLOCK_BYTES / 4) {
    auto own = std::make_unique<char[]>(n);
    at = own.get();
    // Before the last block, whose free end small keys go on using.
    blocks_.insert(blocks_.end() - (blocks_.empty() ? 0 : 1), std::move(own));
  } else {
    if (room_ < n) {
      blocks_.push_back(std::make_unique<char[]>(KEY_BLOCK_BYTES));
      free_ = blocks_.back().get();
      room_ = KEY_BLOCK_BYTES;
    }
    at = free_;
    free_ += n;
    room_ -= n;
  }
  std::memcpy(at, bytes.data(), n);
  return {at, n};
}

void LongPretokenCache::emplace(std::string_view bytes, LongPretokenEntry entry) {
  map_.lazy_emplace(bytes, [&](const Map::constructor& make) { make(keep(bytes), entry); });
}

void LongPretokenCache::clear() {
  map_.clear();
  blocks_.clear();
  free_ = nullptr;
  room_ = 0;
}

bool make_cached_value(IdBuffer& pool, uint64_t limit, const uint32_t* ids, size_t n, uint64_t& value0,
                       uint64_t& value1) {
  if (cached_ids_fit_inline(ids, n)) {
    inline_cached_ids(ids, n, value0, value1);
    return true;
  }
  const auto offset = id_pool_append(pool, limit, ids, n);
  if (!offset) return false;
  value0 = spilled_cached_value0(*offset, n);
  value1 = 0;
  return true;
}

}  // namespace quorvel
