// Small tokenizers and cache reads shared by the core's tests.
#pragma once
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pretokenize/pretoken_record.hpp"
#include "bpe/tokenizer.hpp"
#include "load_tokenizer/tiktoken.hpp"

namespace quorvel::test {

// The 256 single bytes in byte order (or reversed), then `tokens` in order; merges derived.
inline Tokenizer small_tokenizer(const std::vector<std::string>& tokens, bool reversed_bytes = false) {
  Vocab v;
  for (int b = 0; b < 256; ++b) v.emplace_back(std::string(1, static_cast<char>(reversed_bytes ? 255 - b : b)));
  for (const auto& t : tokens) v.emplace_back(t);
  auto tok = tokenizer_from_ranks(std::move(v));
  if (!tok.ok()) {
    ADD_FAILURE() << report_text(tok.error());
    return Tokenizer();
  }
  return std::move(tok.value());
}

// The ids the cache holds for a pretoken of 1..15 bytes, if any.
inline std::optional<std::vector<uint32_t>> cached_ids(const Tokenizer& tok, std::string_view s) {
  const PackedKey k = pack_key(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  const CacheProbe p = probe_pretoken_cache(tok.pretoken_cache, k.lo, k.hi, pretoken_hash(k.lo, k.hi));
  if (!p.found) return std::nullopt;
  const CacheSlot& slot = tok.pretoken_cache.slots[p.index];
  const size_t n = cached_count(slot.value0);
  if (cached_is_spilled(slot.value0)) {
    const uint32_t* ids = tok.id_pool.data() + cached_offset(slot.value0);
    return std::vector<uint32_t>(ids, ids + n);
  }
  uint32_t four[4];
  cached_inline_ids(slot.value0, slot.value1, four);
  return std::vector<uint32_t>(four, four + n);
}

inline std::vector<uint32_t> ids(std::initializer_list<uint32_t> l) { return l; }

}  // namespace quorvel::test
