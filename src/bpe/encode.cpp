#include "bpe/encode.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "bpe/nfc.hpp"
#include "bpe/added_token_matcher.hpp"
#include "bpe/key_utf8.hpp"
#include "bpe/merge.hpp"
#include "bpe/sentencepiece_normalize.hpp"
#include "pretokenize/kind.hpp"
#include "pretokenize/pretoken_record.hpp"
#include "pretokenize/pretokenize.hpp"
#include "util/internal_error.hpp"
#include "util/utf8.hpp"

namespace quorvel {

namespace {

std::string_view as_chars(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// Records between a home-slot prefetch and its probe. Median warm MB/s of 7 paired runs
// (one thread, machine loaded, spread about 20%), distance 4 / 8 / 16 / 32: r50k big.txt
// 185 / 197 / 206 / 187, o200k multilingual 125 / 113 / 118 / 106. No value is clearly
// better than 16 within the noise, which is kept.
constexpr size_t PREFETCH_DISTANCE = 16;
// Records between that prefetch and the look at the fetched home pair that decides whether
// the source's home pair (which a miss reads next) is fetched as well: half the distance,
// so both lines have time to arrive. With the share below, against no such fetch: first
// call of a fresh worker, o200k, one thread, CPU time of 8 fresh tokenizers a process,
// medians of the ratios of 8-10 alternating pairs on a loaded machine: multilingual/1KB
// 1.15 and 1.04, big.txt/4KB 0.96 and 1.04; warm calls 1.01 (a profile of such a first call
// had 20% of its time on that miss). Neither constant was tuned further.
constexpr size_t SOURCE_PREFETCH_DISTANCE = PREFETCH_DISTANCE / 2;
// The source's slots are fetched ahead while more than one short piece in this many of the
// last chunk missed the worker's own cache; a warm worker runs the loop without the look.
constexpr uint64_t SOURCE_PREFETCH_MISS_SHARE = 16;
// Entries of the other workers' list in flight while a worker copies them into its own
// cache: the copies of a first call land all over a cache larger than the second-level
// one, one miss each, which a profile of such a call at eight threads showed as a fifth of
// its time. First o200k call at eight threads against no look-ahead, medians of the ratios
// of 8 and 10 alternating pairs: big.txt/4KB wall 0.63 and 0.91, CPU 0.74 and 0.98;
// multilingual/1KB wall 0.94 and 0.98, CPU 0.95 and 0.95; warm calls 0.90-1.02. Not tuned.
constexpr size_t SHARED_TAKE_AHEAD = 8;
// Capacity of the NFC copy kept between calls. Reusing it spares each call the page faults
// of a fresh copy (about 1,200 for the 5 MB multilingual text, whose Hindi part changes);
// past 64 MiB a copy costs little against encoding it, and is not worth pinning.
constexpr size_t NFC_SCRATCH_KEEP = size_t{64} << 20;
// Records per filler call plus the ones that only the look-ahead prefetch reads.
constexpr size_t RECORD_BUFFER = PRETOKEN_CHUNK + PREFETCH_DISTANCE;
// Every slow-path call leaves this many spare id places: more than the four per record
// the rest of a chunk can write unconditionally.
constexpr size_t SLOW_PATH_ROOM = 1024;

// Whether a new pretoken's ids are kept. Pretokens that are not valid UTF-8 come from
// binary or broken input, where they seldom come back: caching them only grows the tables
// and clears their fresh pages. One cold pass over random bytes with r50k, medians of 7 / 5
// alternating runs (load 7): 1 MB 23.5 -> 35.5 MB/s, 8 MB 19.3 -> 30.9 MB/s.
bool worth_caching(const uint8_t* ptr, size_t len) {
  return is_valid_utf8(as_chars(ptr, len));
}

// Whether the caches may keep one more piece met in a call.
bool keeps_more(const Tokenizer& tok) {
  return tok.pretoken_cache.entry_count + tok.long_pretoken_cache.size() < tok.cache_entry_limit &&
         tok.id_pool.size() < tok.cache_pool_limit;
}

// Ids of a short piece that is not looked up in the cache.
size_t encode_short_ids(Tokenizer& tok, const uint8_t* ptr, size_t len, uint64_t key_lo, uint64_t key_hi,
                        uint32_t ids[16]) {
  if (tok.ignore_merges && tok.token_id_map && !tok.token_id_map->empty()) {
    const auto it = tok.token_id_map->find(as_chars(ptr, len));
    if (it != tok.token_id_map->end()) {
      ids[0] = it->second;
      return 1;
    }
  }
  return encode_short_key(tok, key_lo, key_hi, len, ids);
}

// Lists a short piece just cached (value words v0, v1; its ids) for the other workers.
void publish_short(Tokenizer& tok, const uint8_t* ptr, size_t len, uint64_t key_lo, uint64_t key_hi, uint64_t v0,
                   uint64_t v1, const uint32_t* ids, size_t n) {
  if (!tok.shared_pretokens) return;
  if (!cached_is_spilled(v0)) {
    tok.shared_pretokens->short_pieces.publish(key_lo, key_hi, v0, v1);
  } else {
    tok.shared_pretokens->spelled_pieces.publish(as_chars(ptr, len), ids, static_cast<uint32_t>(n));
  }
}

void encode_uncached_short(Tokenizer& tok, const uint8_t* ptr, size_t len, uint64_t key_lo, uint64_t key_hi,
                           uint64_t hash, uint64_t slot, IdBuffer& out) {
  uint32_t ids[16];
  const size_t n = encode_short_ids(tok, ptr, len, key_lo, key_hi, ids);
  uint64_t v0, v1;
  // Past the caches' bounds a result is still returned, only no longer cached.
  if (keeps_more(tok) && make_cached_value(tok.id_pool, tok.id_pool_limit, ids, n, v0, v1)) {
    pretoken_cache_insert_absent(tok.pretoken_cache, key_lo, key_hi, hash, slot, v0, v1);
    publish_short(tok, ptr, len, key_lo, key_hi, v0, v1, ids, n);
  }
  out.append(ids, n);
}

void cache_long(Tokenizer& tok, std::string_view bytes, const uint32_t* ids, size_t n) {
  if (!keeps_more(tok)) return;
  if (const auto offset = id_pool_append(tok, ids, n)) {
    tok.long_pretoken_cache.emplace(bytes, LongPretokenEntry{*offset, static_cast<uint32_t>(n)});
  }
}

void encode_uncached_long(Tokenizer& tok, const uint8_t* ptr, size_t len, IdBuffer& out) {
  const std::string_view bytes = as_chars(ptr, len);
  auto& sym = tok.symbols;
  sym.clear();
  if (tok.ignore_merges && tok.token_id_map && !tok.token_id_map->empty()) {
    const auto it = tok.token_id_map->find(bytes);
    if (it != tok.token_id_map->end()) sym.push_back(it->second);
  }
  if (sym.empty()) {
    sym.resize(len);
    const uint32_t* remap = tok.remap();
    for (size_t i = 0; i < len; ++i) sym[i] = remap ? remap[ptr[i]] : ptr[i];
    sym.resize(tok.pair_ranks ? apply_merges_with_pair_ranks(*tok.pair_ranks, sym.data(), len, tok.merge_scratch)
                              : apply_merges(*tok.merges, sym.data(), len, tok.merge_scratch));
    to_token_ids(tok.to_token(), sym.data(), sym.size());
  }
  if (worth_caching(ptr, len)) {
    cache_long(tok, bytes, sym.data(), sym.size());
    if (tok.shared_pretokens) {
      tok.shared_pretokens->spelled_pieces.publish(bytes, sym.data(), static_cast<uint32_t>(sym.size()));
    }
  }
  out.append(sym.data(), sym.size());
}

// The ids of an occupied slot: in `pool` when spilled, else unpacked into `four`.
const uint32_t* slot_ids(const CacheSlot& s, const IdBuffer& pool, uint32_t four[4]) {
  if (cached_is_spilled(s.value0)) return pool.data() + cached_offset(s.value0);
  cached_inline_ids(s.value0, s.value1, four);
  return four;
}

// A worker's first occurrence of a piece its source holds (every short vocabulary token is
// seeded there): the ids are copied into the worker's own cache (spilled ones into its id
// pool), where the hot loop finds them next time, and listed for the other workers, which
// otherwise each met it afresh for several calls. False when the source lacks the piece.
bool take_from_source(Tokenizer& tok, const uint8_t* ptr, size_t len, uint64_t key_lo, uint64_t key_hi, uint64_t hash,
                      uint64_t slot, IdBuffer& out) {
  const Tokenizer* source = tok.seed_source;
  if (source == nullptr) return false;
  const CacheProbe p = probe_pretoken_cache(source->pretoken_cache, key_lo, key_hi, hash);
  if (!p.found) return false;
  const CacheSlot& s = source->pretoken_cache.slots[p.index];
  uint32_t four[4];
  const uint32_t* ids = slot_ids(s, source->id_pool, four);
  const size_t n = cached_count(s.value0);
  uint64_t v0 = s.value0, v1 = s.value1;
  // Past the caches' bounds the ids are still returned, only no longer cached.
  if (keeps_more(tok) &&
      (!cached_is_spilled(v0) || make_cached_value(tok.id_pool, tok.id_pool_limit, ids, n, v0, v1))) {
    pretoken_cache_insert_absent(tok.pretoken_cache, key_lo, key_hi, hash, slot, v0, v1);
    publish_short(tok, ptr, len, key_lo, key_hi, v0, v1, ids, n);
  }
  out.append(ids, n);
  return true;
}

inline void prefetch_home(const PretokenCache& cache, const PretokenRecord& r) {
  __builtin_prefetch(home_pair(cache, r.hash_or_len), 0, 3);
}

}  // namespace

void take_shared_pretokens(Tokenizer& tok) {
  const SharedPretokenTables* shared = tok.shared_pretokens;
  if (shared == nullptr) return;
  if (tok.shared_taken != shared->short_pieces.published()) {
    PretokenCache& cache = tok.pretoken_cache;
    // Each entry is probed SHARED_TAKE_AHEAD entries after its home pair was requested, in
    // the order listed, so the cache ends as if they were taken one by one.
    struct Taken {
      uint64_t lo, hi, v0, v1, hash;
    };
    Taken ring[SHARED_TAKE_AHEAD];
    uint64_t count = 0;
    const auto insert = [&](const Taken& e) {
      const CacheProbe p = probe_pretoken_cache(cache, e.lo, e.hi, e.hash);
      if (!p.found && keeps_more(tok)) pretoken_cache_insert_absent(cache, e.lo, e.hi, e.hash, p.index, e.v0, e.v1);
    };
    tok.shared_taken =
        shared->short_pieces.take_since(tok.shared_taken, [&](uint64_t lo, uint64_t hi, uint64_t v0, uint64_t v1) {
          const uint64_t hash = pretoken_hash(lo, hi);
          __builtin_prefetch(home_pair(cache, hash), 1, 3);
          Taken& slot = ring[count % SHARED_TAKE_AHEAD];
          if (count >= SHARED_TAKE_AHEAD) insert(slot);
          slot = {lo, hi, v0, v1, hash};
          ++count;
        });
    for (uint64_t k = count > SHARED_TAKE_AHEAD ? count - SHARED_TAKE_AHEAD : 0; k < count; ++k) {
      insert(ring[k % SHARED_TAKE_AHEAD]);
    }
  }
  if (tok.shared_spelled_taken != shared->spelled_pieces.published()) {
    tok.shared_spelled_taken = shared->spelled_pieces.take_since(
        tok.shared_spelled_taken, [&](std::string_view bytes, std::span<const uint32_t> ids) {
          if (bytes.size() > 15) {  // no packed key
            if (!tok.long_pretoken_cache.contains(bytes)) cache_long(tok, bytes, ids.data(), ids.size());
            return;
          }
          const PackedKey k = pack_key(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
          const uint64_t hash = pretoken_hash(k.lo, k.hi);
          const CacheProbe p = probe_pretoken_cache(tok.pretoken_cache, k.lo, k.hi, hash);
          uint64_t v0, v1;
          if (!p.found && keeps_more(tok) &&
              make_cached_value(tok.id_pool, tok.id_pool_limit, ids.data(), ids.size(), v0, v1)) {
            pretoken_cache_insert_absent(tok.pretoken_cache, k.lo, k.hi, hash, p.index, v0, v1);
          }
        });
  }
}

size_t lookup_pretoken(Tokenizer& tok, const uint8_t* ptr, size_t len, uint64_t key_lo, uint64_t key_hi,
                       uint64_t hash_or_len, IdBuffer& out, size_t cur) {
  out.set_size(cur);
  if ((key_lo | key_hi) != 0 && !key_is_utf8(key_lo, key_hi, len)) {
    // Such a piece is never cached (a vocabulary token seeded whatever its bytes has the
    // ids its merge gives), so the probe is skipped: on random bytes its step past a seeded
    // home pair missed memory for most pieces. r50k, 1 MB of random bytes, cold, best of 20
    // alternating runs: 36.6 -> 40.2 MB/s; cold and warm pass 262.8 -> 258.7 M instructions.
    // The ids go straight to the output, with no copy of variable length.
    out.make_room(16);
    out.set_size(cur + encode_short_ids(tok, ptr, len, key_lo, key_hi, out.data() + cur));
  } else if ((key_lo | key_hi) != 0) {
    PretokenCache& cache = tok.pretoken_cache;
    const CacheProbe p = probe_pretoken_cache(cache, key_lo, key_hi, hash_or_len);
    if (p.found) {
      const CacheSlot& s = cache.slots[promote_to_home(cache, p.index, hash_or_len)];
      uint32_t four[4];
      out.append(slot_ids(s, tok.id_pool, four), cached_count(s.value0));
    } else if (!take_from_source(tok, ptr, len, key_lo, key_hi, hash_or_len, p.index, out)) {
      encode_uncached_short(tok, ptr, len, key_lo, key_hi, hash_or_len, p.index, out);
    }
  } else {
    const auto& long_cache = tok.long_pretoken_cache;
    bool hit = false;
    if (!long_cache.empty()) {
      const auto it = long_cache.find(as_chars(ptr, len));
      if (it != long_cache.end()) {
        const LongPretokenEntry e = it->second;
        out.make_room(e.count);
        std::memcpy(out.data() + out.size(), tok.id_pool.data() + e.offset, e.count * sizeof(uint32_t));
        out.set_size(out.size() + e.count);
        hit = true;
      }
    }
    if (!hit) encode_uncached_long(tok, ptr, len, out);
  }
  if (out.capacity() - out.size() < SLOW_PATH_ROOM) out.make_room(SLOW_PATH_ROOM);
  return out.size();
}

namespace {

// The cache's share of one filled chunk: the ids of records [0, n) appended from `cur`,
// the pieces the cache lacks looked up or merged. Returns the new size and counts in
// `misses` the short pieces that missed the home pair. With FETCH_SOURCE, a fresh
// worker's form: it misses its own cache for most new pieces and then probes its source's
// large seeded cache, a miss in memory each time; the look at a record's home pair a few
// records ahead (its line already requested) requests the source's pair too when the own
// one lacks the key. Without it the loop is the warm one, with nothing added.
template <bool FETCH_SOURCE>
size_t encode_records(Tokenizer& tok, const PretokenRecord* recs, size_t n, IdBuffer& out, size_t cur,
                      uint64_t& misses) {
  const CacheSlot* slots = tok.pretoken_cache.slots;
  uint64_t mask = tok.pretoken_cache.index_mask & ~uint64_t{1};
  [[maybe_unused]] const CacheSlot* source_slots = nullptr;
  [[maybe_unused]] uint64_t source_mask = 0;
  if constexpr (FETCH_SOURCE) {
    source_slots = tok.seed_source->pretoken_cache.slots;
    source_mask = tok.seed_source->pretoken_cache.index_mask & ~uint64_t{1};
  }
  uint32_t* data = out.data();
  for (size_t i = 0; i < n; ++i) {
    __builtin_prefetch(slots + (recs[i + PREFETCH_DISTANCE].hash_or_len & mask), 0, 3);
    if constexpr (FETCH_SOURCE) {
      const PretokenRecord& a = recs[i + SOURCE_PREFETCH_DISTANCE];
      const CacheSlot* h = slots + (a.hash_or_len & mask);
      if ((a.key_lo | a.key_hi) != 0 && !(h[0].key_lo == a.key_lo && h[0].key_hi == a.key_hi) &&
          !(h[1].key_lo == a.key_lo && h[1].key_hi == a.key_hi)) {
        __builtin_prefetch(source_slots + (a.hash_or_len & source_mask), 0, 3);
      }
    }
    const PretokenRecord& r = recs[i];
    const CacheSlot* home = slots + (r.hash_or_len & mask);
    const bool even = home[0].key_lo == r.key_lo && home[0].key_hi == r.key_hi;
    const bool odd = home[1].key_lo == r.key_lo && home[1].key_hi == r.key_hi;
    const CacheSlot& s = even ? home[0] : home[1];
    const uint64_t v0 = s.value0, v1 = s.value1;
    // Four ids stored unconditionally; only the first n count.
    data[cur] = static_cast<uint32_t>(v0 >> 8) & INLINE_ID0_MAX;
    data[cur + 1] = static_cast<uint32_t>(v0 >> 32);
    data[cur + 2] = static_cast<uint32_t>(v1);
    data[cur + 3] = static_cast<uint32_t>(v1 >> 32);
    if (__builtin_expect((r.key_lo | r.key_hi) != 0 && (even | odd) && !(v0 & CACHED_SPILLED), 1)) {
      cur += v0 & 0x7F;
      continue;
    }
    // Long pieces (no packed key) always come here and say nothing about the cache.
    misses += (r.key_lo | r.key_hi) != 0;
    const size_t plen = (r.key_lo | r.key_hi) != 0 ? (r.key_hi >> 56) : r.hash_or_len;
    cur = lookup_pretoken(tok, r.text_ptr, plen, r.key_lo, r.key_hi, r.hash_or_len, out, cur);
    data = out.data();
    slots = tok.pretoken_cache.slots;
    mask = tok.pretoken_cache.index_mask & ~uint64_t{1};
  }
  return cur;
}

}  // namespace

void encode_span(ChunkFill fill, IdBuffer& out, Tokenizer& tok, const uint8_t* text, size_t len) {
  if (len == 0) return;
  // The look-ahead prefetch reads up to PREFETCH_DISTANCE records past the last one a
  // fill wrote; those must hold some key. Clearing only them matters for short documents,
  // where clearing the whole buffer cost more than the document.
  PretokenRecord recs[RECORD_BUFFER];
  std::memset(recs + PRETOKEN_CHUNK, 0, PREFETCH_DISTANCE * sizeof(PretokenRecord));
  PretokenScanState state = initial_scan_state();
  for (;;) {
    const uint64_t n = fill(text, len, state, recs, prefetch_target(tok.pretoken_cache));
    if (n == 0) return;
    if (n > PRETOKEN_CHUNK) internal_error("assertion failed: n <= PRETOKEN_CHUNK");
    if (n < PRETOKEN_CHUNK) std::memset(recs + n, 0, PREFETCH_DISTANCE * sizeof(PretokenRecord));
    out.make_room(4 * n);
    for (size_t i = 0; i < n && i < PREFETCH_DISTANCE; ++i) prefetch_home(tok.pretoken_cache, recs[i]);
    uint64_t misses = 0;
    const size_t cur = tok.prefetch_source && tok.seed_source != nullptr
                           ? encode_records<true>(tok, recs, n, out, out.size(), misses)
                           : encode_records<false>(tok, recs, n, out, out.size(), misses);
    out.set_size(cur);
    tok.prefetch_source = misses * SOURCE_PREFETCH_MISS_SHARE > n;
    if (n < PRETOKEN_CHUNK) return;
  }
}

namespace {

// Splits text[0, len) at the pass's tokens as the reference's added vocabulary does: its
// leftmost-longest matches in turn, each dropped when `single_word` finds a word character
// beside it, each widened over the White_Space beside it by lstrip (never back into the
// previous token) and rstrip; the text between goes to `gap`. The next match is looked for
// after the token itself, so one may start in the white space an rstrip took.
template <class Gap>
void split_added_tokens(const Tokenizer& tok, const AddedTokenPass& pass, const uint8_t* text, size_t len,
                        IdBuffer& out, Gap&& gap) {
  size_t taken = 0;  // end of the last token, with its white space
  size_t scan = 0;
  while (scan < len) {
    const std::optional<AddedTokenMatch> m = find_added_token(*pass.matcher, text + scan, len - scan);
    if (!m) break;
    const size_t s = scan + m->start;
    const size_t e = scan + m->end;
    scan = e;
    const AddedTokenEntry& t = tok.added_tokens[pass.entries[m->pattern]];
    if (t.single_word && (word_char_before(text, s) || word_char_at(text, e, len))) continue;
    size_t start = s;
    size_t stop = e;
    if (t.lstrip) start = std::max(trim_end_whitespace(as_chars(text, s)).size(), taken);
    if (t.rstrip) stop = len - trim_start_whitespace(as_chars(text + e, len - e)).size();
    if (taken < start) gap(text + taken, start - taken);
    out.push_back(t.id);
    taken = stop;
  }
  if (taken < len) gap(text + taken, len - taken);
}

}  // namespace

void encode_text(Tokenizer& tok, const uint8_t* text, size_t len, IdBuffer& out) {
  if (len == 0) return;
  const ChunkFill fill = tok.pretokenizer_kind.filler();
  std::string& nfc_scratch = tok.nfc_scratch;
  // A huge document's copy is not kept for the calls after it.
  struct ReleaseHuge {
    std::string& s;
    ~ReleaseHuge() {
      if (s.capacity() > NFC_SCRATCH_KEEP) std::string().swap(s);
    }
  } release_huge{nfc_scratch};
  auto pieces = [&](const uint8_t* span, size_t n) { encode_span(fill, out, tok, span, n); };
  // Text between the raw added tokens: normalized, then split at the normalized ones.
  auto normalized = [&](const uint8_t* span, size_t n) {
    if (tok.nfc && nfc_form(span, n, nfc_scratch)) {
      span = reinterpret_cast<const uint8_t*>(nfc_scratch.data());
      n = nfc_scratch.size();
    }
    if (tok.added_normalized.matcher) {
      split_added_tokens(tok, tok.added_normalized, span, n, out, pieces);
    } else {
      pieces(span, n);
    }
  };
  if (tok.added_raw.matcher) {
    split_added_tokens(tok, tok.added_raw, text, len, out, normalized);
  } else {
    normalized(text, len);
  }
}

}  // namespace quorvel
