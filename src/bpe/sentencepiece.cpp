#include "bpe/sentencepiece.hpp"

#include <immintrin.h>

#include <cstring>
#include <new>

#include "bpe/added_token_matcher.hpp"
#include "bpe/ranked_merge.hpp"
#include "platform/cpu_features.hpp"
#include "platform/memory.hpp"
#include "util/internal_error.hpp"
#include "util/utf8.hpp"

namespace quorvel {

namespace {

constexpr std::string_view METASPACE = "\xE2\x96\x81";

bool starts_with_metaspace(const uint8_t* p, size_t left) {
  return left >= 3 && p[0] == 0xE2 && p[1] == 0x96 && p[2] == 0x81;
}

uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
uint32_t load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Bytes 0..len-1 of the key, zero-padded, length in the top byte. Whole-word loads that may
// overlap (never outside the key): assembling the key in a stack buffer first would stall
// on store forwarding.
PackedKey pack_word_key(std::string_view key) {
  const char* p = key.data();
  const size_t len = key.size();
  PackedKey k;
  if (len >= 8) {
    k.lo = load64(p);
    if (len > 8) k.hi = load64(p + len - 8) >> (8 * (16 - len));
  } else if (len >= 4) {
    k.lo = load32(p) | (uint64_t{load32(p + len - 4)} << (8 * (len - 4)));
  } else if (len > 0) {
    const auto* u = reinterpret_cast<const uint8_t*>(p);
    k.lo = u[0] | (uint64_t{u[len / 2]} << (8 * (len / 2))) | (uint64_t{u[len - 1]} << (8 * (len - 1)));
  }
  k.hi |= uint64_t{len} << 56;
  return k;
}

// Words whose slots are prefetched ahead of the one being encoded. CPU ms per encode_batch
// of 26 MB of 4 KB documents (Mistral-7B, medians of interleaved runs): at 8 threads no
// prefetch 381, 8 words 310, 16 words 283; at one thread 236, 207 and 268. Eight gains on
// both.
constexpr size_t WORD_PREFETCH = 8;

size_t word_slot(const PackedKey& k) {
  return static_cast<size_t>(((k.lo ^ k.hi) * 0x9E3779B97F4A7C15ull) >> (64 - WORD_SLOT_BITS));
}

// The front of the word cache, all slots empty. Huge pages: lookups land anywhere in it.
void make_word_slots(SentencePieceScratch& scratch) {
  constexpr size_t bytes = WORD_SLOTS * sizeof(WordSlot);
  void* p = huge_block_alloc(bytes);
  std::memset(p, 0, bytes);
  scratch.slots.reset(static_cast<WordSlot*>(p));
}

// Appends a slot's word: ids kept in the slot are copied as a fixed-size block.
void append_slot(const SentencePieceScratch& scratch, const WordSlot& slot, IdBuffer& out) {
  if (slot.count <= 3) {
    out.make_room(3);
    std::memcpy(out.data() + out.size(), slot.ids, sizeof(slot.ids));
    out.set_size(out.size() + slot.count);
  } else {
    out.append(scratch.id_pool.data() + slot.ids[0], slot.count);
  }
}

void fill_slot(const SentencePieceScratch& scratch, WordSlot& slot, const PackedKey& key, WordEntry e) {
  slot.key = key;
  slot.count = e.count;
  if (e.count <= 3) {
    for (uint32_t i = 0; i < e.count; ++i) slot.ids[i] = scratch.id_pool[e.offset + i];
  } else {
    slot.ids[0] = e.offset;
  }
}

void append_pool(const SentencePieceScratch& scratch, WordEntry e, IdBuffer& out) {
  out.append(scratch.id_pool.data() + e.offset, e.count);
}

// Merges `symbols` (already holding the word's initial ids) and stores the result in the
// pool; the entry it gets.
WordEntry store_symbols(SentencePieceScratch& scratch) {
  const uint64_t offset = scratch.id_pool.size();
  if (offset + scratch.symbols.size() > UINT32_MAX) throw std::bad_alloc();
  scratch.id_pool.insert(scratch.id_pool.end(), scratch.symbols.begin(), scratch.symbols.end());
  return WordEntry{static_cast<uint32_t>(offset), static_cast<uint32_t>(scratch.symbols.size())};
}

// Length of the UTF-8 character at p (1 for a byte that starts none), never past `left`.
size_t char_len(const uint8_t* p, size_t left) {
  const uint8_t b = p[0];
  size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (b >= 0x80 && b < 0xC0) n = 1;
  return n <= left ? n : left;
}

// The word split shared by encode_words and encode_no_normalize: calls emit(start, end,
// first_word) for each word in order.
// The bytes at which a word may be cut: the lead of "▁", the split bytes and, with mapped
// spaces, the space.
struct Candidates {
  uint8_t bytes[10];
  int count = 0;
  bool table[256] = {};
  void add(uint8_t b) {
    if (table[b]) return;
    table[b] = true;
    bytes[count++] = b;
  }
};

// visit(g) for every candidate position g in increasing order: 32-byte blocks give a mask
// of candidates each (AVX2), the rest goes byte by byte.
template <class Visit>
__attribute__((target("avx2,bmi"))) void scan_candidates_avx2(const uint8_t* s, size_t len, const Candidates& c,
                                                              Visit&& visit) {
  __m256i want[10];
  for (int k = 0; k < c.count; ++k) want[k] = _mm256_set1_epi8(static_cast<char>(c.bytes[k]));
  size_t b = 0;
  for (; len - b >= 32; b += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + b));
    __m256i hit = _mm256_cmpeq_epi8(v, want[0]);
    for (int k = 1; k < c.count; ++k) hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(v, want[k]));
    uint32_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(hit));
    while (mask) {
      visit(b + static_cast<size_t>(_tzcnt_u32(mask)));
      mask &= mask - 1;
    }
  }
  for (; b < len; ++b) {
    if (c.table[s[b]]) visit(b);
  }
}

template <class Visit>
void scan_candidates(const uint8_t* s, size_t len, const Candidates& c, Visit&& visit) {
  if (len >= 32 && cpu::has_avx2_tier()) {
    scan_candidates_avx2(s, len, c, visit);
    return;
  }
  for (size_t b = 0; b < len; ++b) {
    if (c.table[s[b]]) visit(b);
  }
}

// The word split shared by encode_words and encode_no_normalize: calls emit(start, end,
// first_word) for each word in order.
template <class Emit>
void split_words(const SentencePieceBPE& model, std::string_view text, bool map_spaces, Emit&& emit) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t len = text.size();
  if (len == 0) return;
  Candidates candidates;
  candidates.add(0xE2);
  for (uint8_t b : model.split_bytes) {
    if (b) candidates.add(b);
  }
  if (map_spaces) candidates.add(0x20);
  const bool every = model.split_mode == SplitMode::BeforeEveryMetaspace;
  size_t pos = 0;
  size_t h = SIZE_MAX;
  bool first_word = true;
  auto cut = [&](size_t g) {
    emit(pos, g, first_word);
    pos = g;
    first_word = false;
  };
  scan_candidates(s, len, candidates, [&](size_t g) {
    const uint8_t b = s[g];
    size_t c = 0;
    if (b == 0x20 && map_spaces) {
      c = 1;
    } else if (b == 0xE2) {
      if (!starts_with_metaspace(s + g, len - g)) return;
      c = 3;
    }
    if (c) {
      if (g != pos && (every || g != h)) cut(g);
      h = g + c;
      return;
    }
    if (g == pos) return;
    uint8_t p = s[g - 1];
    if (map_spaces && p == 0x20) p = 0x81;
    if (mask_has(model.split_masks[b], p)) cut(g);
  });
  if (pos < len) emit(pos, len, first_word);
}

// Whether a word character touches the match (at `base` + its offsets in `text`).
bool touches_word(std::string_view text, size_t base, const AcMatch& m) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  return word_char_before(p, base + m.start) || word_char_at(p, base + m.end, text.size());
}

// Merges and caches one word (key = the word, or a space and the word with a prefix);
// `known` is the packed key when the caller has it already.
void encode_key(const SentencePieceBPE& model, SentencePieceScratch& scratch, std::string_view key,
                std::string_view word, bool prefix, bool map_spaces, bool cacheable, const PackedKey* known,
                IdBuffer& out) {
  PackedKey packed;
  size_t slot = 0;
  const bool is_short = key.size() <= 15;
  if (cacheable) {
    if (is_short) {
      if (!scratch.slots) make_word_slots(scratch);
      packed = known ? *known : pack_word_key(key);
      slot = word_slot(packed);
      const WordSlot& front = scratch.slots[slot];
      if (front.key == packed) {
        append_slot(scratch, front, out);
        return;
      }
      auto it = scratch.short_word_map.find(packed);
      if (it != scratch.short_word_map.end()) {
        fill_slot(scratch, scratch.slots[slot], packed, it->second);
        append_pool(scratch, it->second, out);
        return;
      }
    } else {
      auto it = scratch.long_word_map.find(key);
      if (it != scratch.long_word_map.end()) {
        append_pool(scratch, it->second, out);
        return;
      }
    }
  }
  scratch.symbols.clear();
  initial_symbols(model, word, prefix, map_spaces, scratch.symbols);
  apply_ranked_merges(model.merges, scratch.symbols);
  const bool room = scratch.short_word_map.size() + scratch.long_word_map.size() < scratch.word_limit &&
                    scratch.id_pool.size() < scratch.word_pool_limit;
  if (cacheable && room) {
    const WordEntry e = store_symbols(scratch);
    if (is_short) {
      scratch.short_word_map.insert_or_assign(packed, e);
      fill_slot(scratch, scratch.slots[slot], packed, e);
    } else {
      scratch.long_word_map.emplace(std::string(key), e);
    }
  }
  out.append(scratch.symbols.data(), scratch.symbols.size());
}

}  // namespace

std::string describe_sentencepiece(const SentencePieceBPE& model) {
  return "SentencePieceBPE { vocab_size: " + std::to_string(model.vocab.size()) +
         ", merges_count: " + std::to_string(model.merges.size()) + " }";
}

SentencePieceScratch new_sentencepiece_scratch() { return SentencePieceScratch{}; }

namespace {

// The common case: every character has a token or byte tokens. False when one needs the
// unk token; `out` then holds a partial result.
bool known_symbols(const SentencePieceBPE& model, std::string_view text, bool map_spaces, std::vector<uint32_t>& out) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t len = text.size();
  const bool have_tokens = !model.token_id_map.empty();
  size_t i = 0;
  while (i < len) {
    const uint8_t b = s[i];
    if (b < 0x80) {
      if (b == 0x20 && map_spaces) {
        out.insert(out.end(), model.space_ids.begin(), model.space_ids.end());
      } else if (model.ascii_tokens[b].found) {
        out.push_back(model.ascii_tokens[b].id);
      } else {
        return false;
      }
      ++i;
      continue;
    }
    const size_t n = char_len(s + i, len - i);
    if (have_tokens) {
      auto it = model.token_id_map.find(text.substr(i, n));
      if (it != model.token_id_map.end()) {
        out.push_back(it->second);
        i += n;
        continue;
      }
    }
    for (size_t k = 0; k < n; ++k) {
      const FoundId& t = model.byte_tokens[s[i + k]];
      if (!t.found) return false;
      out.push_back(t.id);
    }
    i += n;
  }
  return true;
}

// The reference's character loop, unk tokens included. A pending unk is written before
// the next character that has a token of its own, but not before byte-fallback tokens:
// the reference orders them so, and the ids must match it.
void symbols_with_unk(const SentencePieceBPE& model, std::string_view text, bool prefix, bool map_spaces,
                      std::vector<uint32_t>& out) {
  FoundId pending{};
  auto add_char = [&](std::string_view c) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.data());
    auto it = model.token_id_map.find(c);
    // Lone bytes map to their byte token too; that one is byte fallback, not a token.
    const bool byte_token = c.size() == 1 && model.byte_tokens[bytes[0]].found && it != model.token_id_map.end() &&
                            it->second == model.byte_tokens[bytes[0]].id;
    if (it != model.token_id_map.end() && !byte_token) {
      if (pending.found) out.push_back(pending.id);
      pending = FoundId{};
      out.push_back(it->second);
      return;
    }
    bool all_bytes = true;
    for (uint8_t b : c) all_bytes = all_bytes && model.byte_tokens[b].found;
    if (all_bytes) {
      for (uint8_t b : c) out.push_back(model.byte_tokens[b].id);
      return;
    }
    if (pending.found && !model.fuse_unk) out.push_back(pending.id);
    pending = model.unk;
  };
  if (prefix) add_char(METASPACE);
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  for (size_t i = 0; i < text.size();) {
    const size_t n = char_len(s + i, text.size() - i);
    add_char(map_spaces && s[i] == 0x20 ? METASPACE : text.substr(i, n));
    i += n;
  }
  if (pending.found) out.push_back(pending.id);
}

}  // namespace

void initial_symbols(const SentencePieceBPE& model, std::string_view text, bool prefix, bool map_spaces,
                     std::vector<uint32_t>& out) {
  const size_t start = out.size();
  if (!(model.space_needs_unk && (prefix || map_spaces))) {
    if (prefix) out.insert(out.end(), model.space_ids.begin(), model.space_ids.end());
    if (known_symbols(model, text, map_spaces, out)) return;
    out.resize(start);
  }
  symbols_with_unk(model, text, prefix, map_spaces, out);
}

namespace {

// encode_word; `packed_word` is the packed key of the word itself when the caller has it.
void encode_word_packed(const SentencePieceBPE& model, SentencePieceScratch& scratch, std::string_view word,
                        bool prefix, bool map_spaces, const PackedKey* packed_word, IdBuffer& out) {
  std::string_view key = word;
  if (prefix) {
    scratch.word_buffer.clear();
    scratch.word_buffer.push_back(' ');
    scratch.word_buffer.append(word);
    key = scratch.word_buffer;
  }
  // Without mapped spaces a space is its own token; when the same scratch also serves the
  // fast path (where a space means "▁"), such words stay out of the shared cache.
  const bool cacheable =
      map_spaces || model.fast_normalizer_mode == FAST_NORMALIZER_GENERAL || key.find(' ') == std::string_view::npos;
  encode_key(model, scratch, key, word, prefix, map_spaces, cacheable, prefix ? nullptr : packed_word, out);
}

}  // namespace

void encode_word(const SentencePieceBPE& model, SentencePieceScratch& scratch, std::string_view word, bool prefix,
                 bool map_spaces, IdBuffer& out) {
  encode_word_packed(model, scratch, word, prefix, map_spaces, nullptr, out);
}

void encode_words(const SentencePieceBPE& model, SentencePieceScratch& scratch, std::string_view text, bool prefix,
                  bool map_spaces, IdBuffer& out) {
  // Words wait in a short queue while the slots of the ones behind them are prefetched, so
  // the cache misses of several lookups overlap instead of following one another: a
  // lookup that misses is most of the time a word takes.
  struct Pending {
    size_t start;
    size_t end;
    bool prefixed;
    bool short_word;  // `packed` holds the word's key
    PackedKey packed;
  };
  Pending queue[WORD_PREFETCH];
  size_t head = 0;
  size_t queued = 0;
  auto encode_oldest = [&] {
    const Pending& w = queue[head];
    encode_word_packed(model, scratch, text.substr(w.start, w.end - w.start), w.prefixed, map_spaces,
                       w.short_word ? &w.packed : nullptr, out);
    head = (head + 1) % WORD_PREFETCH;
    --queued;
  };
  split_words(model, text, map_spaces, [&](size_t start, size_t end, bool first_word) {
    const bool short_word = end - start <= 15;
    const PackedKey packed = short_word ? pack_word_key(text.substr(start, end - start)) : PackedKey{};
    // The key of the word without a prefix: a prefixed one (a piece's first) is not helped.
    if (short_word && scratch.slots) {
      _mm_prefetch(reinterpret_cast<const char*>(&scratch.slots[word_slot(packed)]), _MM_HINT_T0);
    }
    if (queued == WORD_PREFETCH) encode_oldest();
    queue[(head + queued) % WORD_PREFETCH] = Pending{start, end, prefix && first_word, short_word, packed};
    ++queued;
  });
  while (queued) encode_oldest();
}

void encode_whole_piece(const SentencePieceBPE& model, SentencePieceScratch& scratch, std::string_view piece,
                        IdBuffer& out) {
  scratch.symbols.clear();
  initial_symbols(model, piece, false, false, scratch.symbols);
  apply_ranked_merges(model.merges, scratch.symbols);
  out.append(scratch.symbols.data(), scratch.symbols.size());
}

void encode_no_normalize(const SentencePieceBPE& model, SentencePieceScratch& scratch, std::string_view text,
                         IdBuffer& out) {
  if (model.split_mode == SplitMode::Whole) {
    encode_whole_piece(model, scratch, text, out);
    return;
  }
  encode_words(model, scratch, text, false, false, out);
}

void encode_segment(const SentencePieceBPE& model, SentencePieceScratch& scratch, std::string_view text, bool first,
                    IdBuffer& out) {
  if (text.empty()) return;
  const uint8_t mode = model.fast_normalizer_mode;
  if (mode != FAST_NORMALIZER_GENERAL) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const bool needs_prefix = s[0] != 0x20 && !starts_with_metaspace(s, text.size());
    const bool prefix = mode == 1 || (mode == 2 && needs_prefix) || (mode == 3 && needs_prefix && first);
    encode_words(model, scratch, text, prefix, true, out);
    return;
  }
  // The normalised text lives in a local buffer: emitting a piece runs Metaspace into the
  // scratch's own buffer, and encoding reuses the scratch.
  std::string normalized_storage;
  normalized_storage.swap(scratch.normalized);
  // The reference gives the "first" prefix only to a piece that still starts with the
  // document's first character: normalizers that remove it (a Strip, a Replace by nothing)
  // leave the document without one.
  const bool track_lead = first && model.metaspace && model.metaspace->prepend_scheme == PrependScheme::First;
  size_t lead = track_lead ? char_len(reinterpret_cast<const uint8_t*>(text.data()), text.size()) : 0;
  const std::string_view n =
      apply_normalizers(model.normalizers, text, normalized_storage, track_lead ? &lead : nullptr);
  if (track_lead && lead == 0) first = false;
  auto emit = [&](std::string_view piece, bool f) {
    const std::string_view m = apply_metaspace(model.metaspace, piece, f, scratch.metaspaced);
    if (model.split_mode == SplitMode::Whole) {
      encode_whole_piece(model, scratch, m, out);
    } else {
      encode_words(model, scratch, m, false, false, out);
    }
  };
  if (model.normalized_added_tokens.empty()) {
    emit(n, first);
  } else {
    std::string_view rest = n;
    bool f = first;
    size_t from = 0;  // in rest: where the next match may start (past a dropped one)
    while (!rest.empty()) {
      // The earliest occurrence, the longest there, the earlier rule among equals.
      const std::optional<AcMatch> found =
          model.normalized_automaton ? model.normalized_automaton->find(rest, from) : std::nullopt;
      if (!found) {
        emit(rest, f);
        break;
      }
      const AddedTokenRule& rule = model.normalized_added_tokens[model.normalized_rules[found->pattern]];
      if (rule.single_word && touches_word(n, n.size() - rest.size(), *found)) {
        from = found->end;
        continue;
      }
      from = 0;
      std::string_view piece = rest.substr(0, found->start);
      if (rule.lstrip) piece = trim_end_whitespace(piece);
      if (!piece.empty()) emit(piece, f);
      out.push_back(rule.id);
      f = false;
      rest = rest.substr(found->end);
      if (rule.rstrip) rest = trim_start_whitespace(rest);
    }
  }
  normalized_storage.swap(scratch.normalized);
}

void encode_with_added_tokens(const SentencePieceBPE& model, SentencePieceScratch& scratch, std::string_view text,
                              IdBuffer& out) {
  const AhoCorasick* ac = model.added_token_automaton.get();
  if (!ac) {
    encode_segment(model, scratch, text, true, out);
    return;
  }
  size_t cur = 0;
  size_t from = 0;
  bool first = true;
  while (from <= text.size()) {
    std::optional<AcMatch> m = ac->find(text, from);
    if (!m) break;
    from = m->end > m->start ? m->end : m->end + 1;  // patterns are never empty
    if (m->start < cur) continue;                    // inside white space an rstrip removed
    const AddedTokenRule& rule = model.raw_added_tokens[model.automaton_rules[m->pattern]];
    if (rule.single_word && touches_word(text, 0, *m)) continue;
    std::string_view piece = text.substr(cur, m->start - cur);
    if (rule.lstrip) piece = trim_end_whitespace(piece);
    if (!piece.empty()) encode_segment(model, scratch, piece, first, out);
    out.push_back(rule.id);
    first = false;
    cur = m->end;
    if (rule.rstrip) cur = text.size() - trim_start_whitespace(text.substr(cur)).size();
  }
  if (cur < text.size()) encode_segment(model, scratch, text.substr(cur), first, out);
}

std::string decode_sentencepiece(const SentencePieceBPE& model, const uint32_t* ids, size_t n) {
  std::string bytes;
  size_t total = 0;
  auto token_bytes = [&](uint32_t id) -> std::string_view {
    if (!model.decode_texts.empty()) {
      if (auto it = model.decode_texts.find(id); it != model.decode_texts.end()) return it->second;
    }
    return id < model.vocab.size() ? model.vocab[id].view() : std::string_view();
  };
  for (size_t i = 0; i < n; ++i) total += token_bytes(ids[i]).size();
  bytes.reserve(total);
  for (size_t i = 0; i < n; ++i) bytes += token_bytes(ids[i]);
  const std::string text = utf8_lossy(bytes);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  for (;;) {
    const size_t at = text.find(METASPACE, i);
    if (at == std::string::npos) break;
    out.append(text, i, at - i);
    out.push_back(' ');
    i = at + METASPACE.size();
  }
  out.append(text, i, std::string::npos);
  bool prepends = model.metaspace && model.metaspace->prepend_scheme != PrependScheme::Never;
  for (const Normalizer& step : model.normalizers) {
    if (step.kind == Normalizer::Kind::Prepend) prepends = true;
  }
  if (prepends && !out.empty() && out[0] == ' ') out.erase(0, 1);
  return out;
}

}  // namespace quorvel
