// Tokenizer construction, byte remapping, cache seeding, id pool limit and worker copies.
#include <gtest/gtest.h>

#include <cstring>

#include "bpe/added_tokens.hpp"
#include "bpe/encode.hpp"
#include "bpe/seeding.hpp"
#include "bpe/shared_pretokens.hpp"
#include "bpe/worker_tokenizer.hpp"
#include "bpe_fixtures.hpp"

using namespace quorvel;
using namespace quorvel::test;

namespace {

TEST(Tokenizer, TokenIdMapKeepsHighestDuplicate) {
  Vocab v;
  for (int i = 0; i < 12; ++i) v.emplace_back(std::string(1, static_cast<char>('a' + i)));
  v[7] = SharedBytes("dup");
  v[9] = SharedBytes("dup");
  v[3] = SharedBytes();  // holes map too (nothing looks up the empty string)
  const TokenIdMap m = build_token_id_map(v, 0);
  EXPECT_EQ(m.at(SharedBytes("dup")), 9u);
  EXPECT_EQ(m.find(std::string_view("a"))->second, 0u);
  const TokenIdMap shifted = build_token_id_map(v, 100);
  EXPECT_EQ(shifted.find(std::string_view("dup"))->second, 109u);
}

TEST(Tokenizer, BuildAndDescribe) {
  Tokenizer tok = small_tokenizer({"ab", "abc", "  "});
  EXPECT_EQ(vocab_size(tok), 259u);
  EXPECT_EQ(merges_count(tok), 3u);
  EXPECT_FALSE(tok.byte_remapping);  // bytes in order: identity
  EXPECT_TRUE(tok.pair_ranks);
  EXPECT_EQ(describe_tokenizer(tok),
            "Tokenizer { vocab_size: 259, merges_count: 3, pair_ranks: true, byte_remapping: false }");
  EXPECT_EQ(tok.pretoken_cache.slot_count, 2 * MIN_CACHE_SLOTS);  // room for a first call's pieces
  EXPECT_EQ(tok.pretoken_cache.entry_count, 259u);
  EXPECT_EQ(cached_ids(tok, "abc"), ids({257}));
  EXPECT_EQ(cached_ids(tok, "ab"), ids({256}));
  EXPECT_EQ(cached_ids(tok, "abcab"), std::nullopt);  // not a token: never seeded
  EXPECT_FALSE(tok.nfc || tok.ignore_merges);
  EXPECT_EQ(tok.pretokenizer_kind, PretokenizerKind::R50k);
  EXPECT_TRUE(tok.added_tokens.empty() && !tok.added_raw.matcher && tok.long_pretoken_cache.empty());

  Tokenizer rev = small_tokenizer({"ab"}, true);
  ASSERT_TRUE(rev.byte_remapping);
  EXPECT_EQ((*rev.byte_remapping)['a'], 255u - 'a');
  EXPECT_EQ(cached_ids(rev, "ab"), ids({256}));
  EXPECT_EQ(cached_ids(rev, "a"), ids({255 - 'a'}));
}

TEST(Tokenizer, ByteRemapping) {
  Vocab identity, permuted, missing_exempt, missing_41;
  for (int b = 0; b < 256; ++b) {
    identity.emplace_back(std::string(1, static_cast<char>(b)));
    permuted.emplace_back(std::string(1, static_cast<char>((b + 1) % 256)));
    if (b != 0xC0 && b != 0xC1 && b < 0xF5) missing_exempt.emplace_back(std::string(1, static_cast<char>(b)));
    if (b != 0x41) missing_41.emplace_back(std::string(1, static_cast<char>(b)));
  }
  auto r = build_byte_remapping(identity);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value());

  r = build_byte_remapping(permuted);
  ASSERT_TRUE(r.ok() && r.value());
  for (int b = 0; b < 256; ++b) EXPECT_EQ((*r.value())[b], static_cast<uint32_t>((b + 255) % 256));

  r = build_byte_remapping(missing_exempt);
  ASSERT_TRUE(r.ok() && r.value());
  EXPECT_EQ((*r.value())[0xC0], 0u);
  EXPECT_EQ((*r.value())[0xFF], 0u);
  EXPECT_EQ((*r.value())[0xC2], 0xC0u);  // ids shifted down past the two missing bytes

  struct Case {
    Vocab v;
    const char* message;
  } refusals[] = {
      {missing_41, "Byte remapping failed: no single-byte vocab entry for byte 0x41"},
      {Vocab{}, "Byte remapping failed: no single-byte vocab entry for byte 0x00"},
  };
  for (const auto& c : refusals) {
    auto e = build_byte_remapping(c.v);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message, c.message);
  }

  // Duplicate single bytes: the lowest id wins.
  Vocab dup = identity;
  dup.emplace_back("a");
  r = build_byte_remapping(dup);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value());
}

TEST(Seeding, TableSizeFollowsShortTokens) {
  struct Case {
    uint64_t short_tokens, requested, slots;
  } cases[] = {
      // Seeds and 65536 new pieces fit three quarters: 4 * (32767 + 65536) <= 3 * 131072.
      {0, 0, 131072},        {300, 0, 131072},    {32767, 0, 131072},  {32768, 0, 131072},
      {50126, 0, 262144},  // r50k: seeds fill under half of 131072, but a first call's pieces would not fit
      {65535, 0, 262144},    {65536, 0, 262144},  {100000, 0, 262144},
      {199998, 0, 524288},  // o200k: seeds fill at most half (three quarters of 262144 would be full)
      {10, 300000, 524288},  // the request, to a power of two
  };
  for (const auto& c : cases) {
    Vocab v;
    for (uint64_t i = 0; i < c.short_tokens; ++i) v.emplace_back(std::to_string(i) + "t");
    v.emplace_back(std::string(16, 'x'));  // 16 bytes and more are never seeded
    v.emplace_back();                      // nor holes
    IdBuffer pool;
    const TokenIdMap map = build_token_id_map(v, 0);
    PretokenCache cache = build_pretoken_cache(v, nullptr, nullptr, MergeMap{}, false, map, pool, c.requested);
    EXPECT_EQ(cache.slot_count, c.slots) << c.short_tokens;
    EXPECT_EQ(cache.entry_count, c.short_tokens);
  }
}

TEST(Seeding, DuplicatesSpillsAndWholeTokens) {
  // Ids: 256 "ab" (merged), 257 "ab" again (a hole filled by hand), 258 a 5-byte token
  // that merges to several ids.
  Vocab v;
  for (int b = 0; b < 256; ++b) v.emplace_back(std::string(1, static_cast<char>(b)));
  v.emplace_back("ab");
  v.emplace_back("ab");
  v.emplace_back("xyzzy");
  MergeMap merges;
  merges[pair_key('a', 'b')] = 256;
  const TokenIdMap map = build_token_id_map(v, 0);
  for (bool ignore : {false, true}) {
    IdBuffer pool;
    PretokenCache cache = build_pretoken_cache(v, nullptr, nullptr, merges, ignore, map, pool, 0);
    Tokenizer t;
    t.pretoken_cache = std::move(cache);
    t.id_pool = std::move(pool);
    // Merged once, from the lower id's entry; with ignore_merges the map's (highest) id.
    EXPECT_EQ(cached_ids(t, "ab"), ids({ignore ? 257u : 256u}));
    EXPECT_EQ(cached_ids(t, "xyzzy"), ignore ? ids({258}) : ids({'x', 'y', 'z', 'z', 'y'}));
    EXPECT_EQ(t.id_pool.size(), ignore ? 0u : 5u);  // five ids spill
  }
}

TEST(Seeding, AddedTokens) {
  TokenIdMap map;
  map[SharedBytes("<big>")] = 16777216;
  map[SharedBytes("<edge>")] = 16777215;
  map[SharedBytes(std::string(16, 's'))] = 300;
  std::vector<AddedTokenEntry> entries = {{SharedBytes("<big>"), 16777216},
                                          {SharedBytes("<edge>"), 16777215},
                                          {SharedBytes(std::string(16, 's')), 300},
                                          {SharedBytes("<absent>"), 5}};
  Tokenizer t;
  t.pretoken_cache = new_pretoken_cache(MIN_CACHE_SLOTS);
  t.id_pool.push_back(9);
  seed_added_tokens(entries, map, t.pretoken_cache, t.id_pool, ID_POOL_LIMIT, false);
  EXPECT_EQ(t.pretoken_cache.entry_count, 2u);
  EXPECT_EQ(cached_ids(t, "<big>"), ids({16777216}));
  EXPECT_EQ(cached_ids(t, "<edge>"), ids({16777215}));
  EXPECT_EQ(t.id_pool.size(), 2u);  // only the id past 24 bits spilled
  EXPECT_EQ(cached_ids(t, "<absent>"), std::nullopt);
  // Nothing happens with an empty map.
  Tokenizer e;
  e.pretoken_cache = new_pretoken_cache(MIN_CACHE_SLOTS);
  seed_added_tokens(entries, TokenIdMap{}, e.pretoken_cache, e.id_pool, ID_POOL_LIMIT, false);
  EXPECT_EQ(e.pretoken_cache.entry_count, 0u);
}

// Offsets into the id pool are 32-bit: past the limit results stay correct but are not
// cached. The limit is lowered here to show it.
TEST(IdPool, LimitStopsCachingNotResults) {
  IdBuffer pool;
  const uint32_t five[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(id_pool_append(pool, 12, five, 5), std::optional<uint32_t>(0));
  EXPECT_EQ(id_pool_append(pool, 12, five, 5), std::optional<uint32_t>(5));
  EXPECT_EQ(id_pool_append(pool, 12, five, 5), std::nullopt);
  EXPECT_EQ(pool.size(), 10u);
  uint64_t v0, v1;
  EXPECT_FALSE(make_cached_value(pool, 12, five, 5, v0, v1));
  EXPECT_TRUE(make_cached_value(pool, 12, five, 2, v0, v1));  // inline needs no pool

  // Seeding with a full pool leaves out what would spill; everything else is seeded.
  Vocab v;
  for (int b = 0; b < 256; ++b) v.emplace_back(std::string(1, static_cast<char>(b)));
  v.emplace_back("hello");
  v.emplace_back("world");
  const TokenIdMap map = build_token_id_map(v, 0);
  IdBuffer small;
  PretokenCache cache = build_pretoken_cache(v, nullptr, nullptr, MergeMap{}, false, map, small, 0, 7);
  EXPECT_EQ(cache.entry_count, 257u);  // "hello" spilled 5 ids, "world" found no room
  EXPECT_EQ(small.size(), 5u);
}

// Long pieces' keys live in the cache's own blocks: pieces that fill several blocks, and
// pieces large enough for a block of their own between them, are all found, with their
// entries, after the cache (and so the tokenizer holding it) has moved.
TEST(LongPretokenCache, KeysOutliveTheirBlocksAndMoves) {
  LongPretokenCache cache;
  std::vector<std::string> pieces;
  for (uint32_t i = 0; i < 3000; ++i) {
    const size_t len = i % 500 == 499 ? 20000 + i : 16 + i % 61;
    std::string p(len, static_cast<char>('a' + i % 26));
    std::memcpy(p.data(), &i, sizeof i);
    pieces.push_back(std::move(p));
    cache.emplace(pieces.back(), LongPretokenEntry{i, i + 1});
  }
  cache.emplace(pieces[7], LongPretokenEntry{999999, 0});  // present: kept as it was
  LongPretokenCache moved = std::move(cache);
  ASSERT_EQ(moved.size(), pieces.size());
  for (uint32_t i = 0; i < pieces.size(); ++i) {
    const auto it = moved.find(pieces[i]);
    ASSERT_NE(it, moved.end()) << i;
    EXPECT_EQ(it->second.offset, i);
    EXPECT_EQ(it->second.count, i + 1);
    EXPECT_EQ(it->first, pieces[i]);
    EXPECT_NE(it->first.data(), pieces[i].data());  // a copy of its own
  }
  EXPECT_FALSE(moved.contains(std::string(16, 'z')));
  moved.clear();
  EXPECT_TRUE(moved.empty());
  moved.emplace(pieces[3], LongPretokenEntry{5, 6});
  EXPECT_EQ(moved.find(pieces[3])->second.offset, 5u);
  EXPECT_FALSE(moved.contains(pieces[4]));
}

TEST(WorkerCopy, Sizing) {
  struct Case {
    uint64_t n, pool, map;
  } cases[] = {
      {0, 0, 0},
      {255, 0, 0},
      {256, 1, 0},
      {1 << 20, 4096, 128},
      {2909859, 11366, 355},
      {2909860, 11366, 355},
      {10 << 20, 40960, 1280},
      {100 << 20, 409600, 12800},
      {uint64_t{1} << 30, 4194304, 131072},
      {778974035, 3042867, 95089},
      {uint64_t{4} << 30, 16777216, 524288},
      {uint64_t{8} << 30, 16777216, 1048576},
      {~uint64_t{0}, 16777216, 1048576},
  };
  for (const auto& c : cases) {
    const WorkerSizing s = worker_sizing(c.n);
    EXPECT_EQ(s.id_pool_capacity, c.pool) << c.n;
    EXPECT_EQ(s.long_cache_capacity, c.map) << c.n;
  }
}

TEST(WorkerCopy, SharesModelAndStartsEmpty) {
  Tokenizer src = small_tokenizer({"ab", "abc"}, true);
  src.nfc = true;
  src.pretokenizer_kind = PretokenizerKind::O200k;
  add_special_token(src, "<|endoftext|>", 258);
  src.long_pretoken_cache.emplace(std::string(20, 'q'), LongPretokenEntry{0, 0});

  const Tokenizer copy = new_worker_tokenizer(src, 10 << 20);
  EXPECT_EQ(copy.vocab, src.vocab);
  EXPECT_EQ(copy.merges, src.merges);
  EXPECT_EQ(copy.token_id_map, src.token_id_map);
  EXPECT_EQ(copy.pair_ranks, src.pair_ranks);
  EXPECT_EQ(copy.added_raw.matcher, src.added_raw.matcher);
  ASSERT_EQ(copy.added_tokens.size(), 1u);
  EXPECT_EQ(copy.added_tokens[0].bytes.data(), src.added_tokens[0].bytes.data());  // bytes shared
  EXPECT_EQ(copy.byte_remapping, src.byte_remapping);
  EXPECT_NE(&*copy.byte_remapping, &*src.byte_remapping);
  EXPECT_TRUE(copy.nfc);
  EXPECT_EQ(copy.pretokenizer_kind, PretokenizerKind::O200k);
  // The seeds stay with the source, which the copy (and a copy of the copy) reads.
  EXPECT_EQ(copy.pretoken_cache.slot_count, 131072u);
  EXPECT_EQ(copy.pretoken_cache.entry_count, 0u);
  EXPECT_EQ(copy.seed_source, &src);
  EXPECT_EQ(new_worker_tokenizer(copy, 0).seed_source, &src);
  EXPECT_EQ(src.seed_source, nullptr);
  EXPECT_TRUE(copy.long_pretoken_cache.empty());
  EXPECT_GE(copy.id_pool.capacity(), 40960u);
}

// A piece missing from a copy's cache is taken from its source's (a spilled one into the
// copy's own id pool) or merged, and then found in the copy's cache; the source is only read.
TEST(WorkerCopy, TakesWhatItsSourceHolds) {
  Tokenizer src = small_tokenizer({"ab", "abc"});
  // Learned by the source: five ids, spilled to its pool.
  IdBuffer learned;
  encode_text(src, reinterpret_cast<const uint8_t*>("xyzzy"), 5, learned);
  // A planted value: the copy must take it as it stands, never merge the piece again.
  const PackedKey planted = pack_key(reinterpret_cast<const uint8_t*>("qq"), 2);
  pretoken_cache_insert(src.pretoken_cache, planted.lo, planted.hi, pretoken_hash(planted.lo, planted.hi),
                        (7u << 8) | 1, 0);
  const uint64_t src_entries = src.pretoken_cache.entry_count;
  const uint64_t src_pool = src.id_pool.size();
  Tokenizer copy = new_worker_tokenizer(src, 0);
  // Another worker of the same batch, which learns from what the copy lists.
  SharedPretokenTables shared;
  Tokenizer other = new_worker_tokenizer(src, 0);
  copy.shared_pretokens = other.shared_pretokens = &shared;
  struct Case {
    const char* piece;
    std::vector<uint32_t> ids;
    size_t pool_after;  // ids in the copy's pool once the piece is taken
  } cases[] = {
      {"abc", {257}, 0},                        // seeded in the source, inline
      {"xyzzy", {'x', 'y', 'z', 'z', 'y'}, 5},  // learned by the source, spilled
      {"qq", {7}, 5},                           // taken, not merged
      {"zab", {'z', 256}, 5},                   // in neither: merged by the copy
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cached_ids(copy, c.piece), std::nullopt) << c.piece;
    for (int round = 0; round < 2; ++round) {  // taken, then found in the copy's own cache
      IdBuffer out;
      encode_text(copy, reinterpret_cast<const uint8_t*>(c.piece), std::strlen(c.piece), out);
      EXPECT_EQ(std::vector<uint32_t>(out.begin(), out.end()), c.ids) << c.piece;
      EXPECT_EQ(cached_ids(copy, c.piece), c.ids) << c.piece;
      EXPECT_EQ(copy.id_pool.size(), c.pool_after) << c.piece;
    }
  }
  EXPECT_EQ(copy.pretoken_cache.entry_count, 4u);
  EXPECT_EQ(src.pretoken_cache.entry_count, src_entries);
  EXPECT_EQ(src.id_pool.size(), src_pool);
  // Taken and merged pieces alike are listed: the other worker holds them all without
  // meeting them.
  take_shared_pretokens(other);
  for (const auto& c : cases) EXPECT_EQ(cached_ids(other, c.piece), c.ids) << c.piece;

  // A copy whose pool cannot take the spilled ids still returns them, uncached.
  Tokenizer tight = new_worker_tokenizer(src, 0);
  tight.id_pool_limit = 4;
  IdBuffer out;
  encode_text(tight, reinterpret_cast<const uint8_t*>("xyzzy"), 5, out);
  EXPECT_EQ(std::vector<uint32_t>(out.begin(), out.end()), (std::vector<uint32_t>{'x', 'y', 'z', 'z', 'y'}));
  EXPECT_EQ(cached_ids(tight, "xyzzy"), std::nullopt);
  EXPECT_EQ(tight.id_pool.size(), 0u);
}

}  // namespace
