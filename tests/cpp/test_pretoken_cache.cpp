// Record packing, both hash forms, and the cache's slots, probing, growth and values.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bpe/pretoken_cache.hpp"
#include "pretokenize/pretoken_record.hpp"
#include "bpe/tokenizer.hpp"
#include "util/internal_error.hpp"

using namespace quorvel;

namespace {

// Checks the packed form of a short pretoken and the slot table keyed by it. pack turns text into
// two 64-bit words, pretoken_hash derives a hash from them, and a probe with words and hash yields
// a slot index and a found flag. The same hash must go to the probe, the insert and the promotion,
// because it selects the home pair where the search begins. An index from a probe holds only until
// the table grows or its entries move.
PackedKey pack(const char* s) {
  // Pack from a heap copy of exactly the bytes, so reading past them would be caught.
  const size_t n = std::strlen(s);
  std::unique_ptr<uint8_t[]> buf(new uint8_t[n]);
  std::memcpy(buf.get(), s, n);
  return pack_key(buf.get(), n);
}

// lo holds the first eight bytes, lowest byte first; hi holds up to seven more, with the length in
// its top byte. "hello world!" has 12 bytes, so hi is 0x0C at the top and 0x21646C72 ("rld!") at
// the bottom.
TEST(PretokenRecord, PackingAndHashes) {
  struct Case {
    const char* text;
    uint64_t lo, hi;
  } cases[] = {
      {"a", 0x61, 0x0100000000000000},
      {"abc", 0x636261, 0x0300000000000000},
      {"hello world!", 0x6F77206F6C6C6568, 0x0C00000021646C72},
      {"0123456789abcde", 0x3736353433323130, 0x0F65646362613938},
  };
  for (const auto& c : cases) {
    const PackedKey k = pack(c.text);
    EXPECT_EQ(k.lo, c.lo) << c.text;
    EXPECT_EQ(k.hi, c.hi) << c.text;
  }
  const PackedKey abc = pack("abc");
  EXPECT_EQ(pretoken_hash_mul(abc.lo, abc.hi), 0x814A15F1BB921804ull);
  if (cpu::has_sse42()) {
    EXPECT_EQ(pretoken_hash_crc(abc.lo, abc.hi), 0x11784B0Aull);
  }
  // The process-wide form is one of the two, chosen by the CPU word.
  EXPECT_EQ(pretoken_hash(abc.lo, abc.hi), cpu::has_sse42() ? 0x11784B0Aull : 0x814A15F1BB921804ull);
}

TEST(PretokenCache, SlotArraysAlignedAndZeroed) {
  struct Case {
    // The alignment follows the array's size, at 32 bytes a slot, up to 2 MiB: 1024 slots give
    // 32768, while 131072 slots take 4 MiB and still align to 2 MiB.
    uint64_t slots, align;
  } cases[] = {{2, 64}, {4, 128}, {1024, 32768}, {65536, 2u << 20}, {131072, 2u << 20}};
  for (const auto& c : cases) {
    CacheSlot* s = alloc_cache_slots(c.slots);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(s) % c.align, 0u) << c.slots;
    bool zero = true;
    for (uint64_t i = 0; i < c.slots; ++i) zero = zero && (s[i].key_lo | s[i].key_hi | s[i].value0 | s[i].value1) == 0;
    EXPECT_TRUE(zero) << c.slots;
    free_cache_slots(s, c.slots);
  }
  // 2^59 slots of 32 bytes need 2^64 bytes, one more than a 64-bit size can hold, so the request
  // must fail instead of wrapping to 0.
  for (uint64_t impossible : {uint64_t{1} << 59, uint64_t{1} << 63}) {
    try {
      (void)alloc_cache_slots(impossible);
      ADD_FAILURE() << "no error for " << impossible;
    } catch (const InternalError& e) {
      EXPECT_STREQ(e.what(), "table layout overflow");
    }
  }
}

// Up to four ids fit in the two value words if the first is below 2^24; otherwise they go to the
// pool and v0 holds their offset and count. 16777215 stays inline, 16777216 spills, and five small
// ids spill by count alone.
TEST(PretokenCache, CachedIdsForms) {
  struct Case {
    std::vector<uint32_t> ids;
    bool spilled;
  } cases[] = {
      {{16777215}, false},
      {{16777216}, true},
      {{5, 0xFFFFFFF0, 0xFFFFFFF1, 0xFFFFFFF2}, false},  // only id0 is limited to 24 bits
      {{1, 2, 3, 4, 5}, true},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, true},
      {{0}, false},
  };
  IdBuffer pool;
  pool.push_back(77);  // spilled offsets are not 0
  for (const auto& c : cases) {
    uint64_t v0 = 0, v1 = 0;
    ASSERT_TRUE(make_cached_value(pool, ID_POOL_LIMIT, c.ids.data(), c.ids.size(), v0, v1));
    EXPECT_EQ(cached_is_spilled(v0), c.spilled);
    ASSERT_EQ(cached_count(v0), c.ids.size());
    std::vector<uint32_t> got;
    if (c.spilled) {
      EXPECT_EQ(v1, 0u);
      got.assign(pool.data() + cached_offset(v0), pool.data() + cached_offset(v0) + cached_count(v0));
    } else {
      uint32_t four[4];
      cached_inline_ids(v0, v1, four);
      got.assign(four, four + cached_count(v0));
    }
    EXPECT_EQ(got, c.ids);
  }
}

TEST(PretokenCache, InsertFindAndReplace) {
  PretokenCache c = new_pretoken_cache(MIN_CACHE_SLOTS);
  const PackedKey k = pack("abc");
  const uint64_t h = pretoken_hash(k.lo, k.hi);
  EXPECT_FALSE(probe_pretoken_cache(c, k.lo, k.hi, h).found);
  pretoken_cache_insert(c, k.lo, k.hi, h, 0x101, 0);
  pretoken_cache_insert(c, k.lo, k.hi, h, 0x201, 7);  // replaces, no new entry
  EXPECT_EQ(c.entry_count, 1u);
  const CacheProbe p = probe_pretoken_cache(c, k.lo, k.hi, h);
  ASSERT_TRUE(p.found);
  EXPECT_EQ(c.slots[p.index].value0, 0x201u);
  EXPECT_EQ(c.slots[p.index].value1, 7u);
  // A home is a pair of slots, so the low bit is masked off on both sides. Hash 0x11784B0A under a
  // mask of 0xFFFF gives slots 0x4B0A and 0x4B0B.
  EXPECT_EQ(p.index & ~uint64_t{1}, h & c.index_mask & ~uint64_t{1});
}

// Keys that share a home pair fill it, then spill into the next pair; the last pair wraps
// to pair 0. The hash is given by the caller, so collisions are easy to make.
TEST(PretokenCache, SharedHomePairAndWrapAround) {
  for (const uint64_t home : {uint64_t{10}, MIN_CACHE_SLOTS - 2}) {
    PretokenCache c = new_pretoken_cache(MIN_CACHE_SLOTS);
    const PackedKey keys[] = {pack("x"), pack("yy"), pack("zzz")};
    // Home 10 expects slots 10, 11 and 12. The last pair expects its own two slots and then 0,
    // where the mask wraps the index.
    const uint64_t expect_index[] = {home, home + 1, (home + 2) & c.index_mask};
    for (int i = 0; i < 3; ++i) {
      // A failed probe returns the free slot where the key would go. Keys are stored under home |
      // 1 and looked up under home, and both must lead to the same pair.
      const CacheProbe absent = probe_pretoken_cache(c, keys[i].lo, keys[i].hi, home | 1);
      EXPECT_FALSE(absent.found);
      EXPECT_EQ(absent.index, expect_index[i]) << "key " << i << " home " << home;
      pretoken_cache_insert(c, keys[i].lo, keys[i].hi, home | 1, (uint64_t(i) << 8) | 1, 0);
    }
    for (int i = 0; i < 3; ++i) {
      const CacheProbe p = probe_pretoken_cache(c, keys[i].lo, keys[i].hi, home);
      ASSERT_TRUE(p.found);
      EXPECT_EQ(p.index, expect_index[i]);
      EXPECT_EQ(c.slots[p.index].value0, (uint64_t(i) << 8) | 1);
    }
  }
}

PackedKey numbered_key(uint32_t i) {
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, "k%u", i);
  return pack_key(reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n));
}

TEST(PretokenCache, GrowsAtThreeQuartersAndKeepsEntries) {
  PretokenCache c = new_pretoken_cache(MIN_CACHE_SLOTS);
  // Growth is decided before a new key goes in, when 3 * slots <= 4 * entries. The 49152nd key
  // finds 49151 entries, and 196608 is more than 196604, so the table stays; the next new key
  // finds 196608 on both sides and doubles it.
  for (uint32_t i = 0; i < 49152; ++i) {
    const PackedKey k = numbered_key(i);
    pretoken_cache_insert(c, k.lo, k.hi, pretoken_hash(k.lo, k.hi), (uint64_t(i) << 8) | 1, i);
  }
  EXPECT_EQ(c.slot_count, 65536u);
  EXPECT_EQ(c.entry_count, 49152u);
  // An existing key never grows the table, even when it is full to the threshold.
  const PackedKey k0 = numbered_key(0);
  pretoken_cache_insert(c, k0.lo, k0.hi, pretoken_hash(k0.lo, k0.hi), 1, 0);
  EXPECT_EQ(c.slot_count, 65536u);
  pretoken_cache_insert(c, k0.lo, k0.hi, pretoken_hash(k0.lo, k0.hi), 1, 0);
  const PackedKey kn = numbered_key(49152);
  pretoken_cache_insert(c, kn.lo, kn.hi, pretoken_hash(kn.lo, kn.hi), (uint64_t(49152) << 8) | 1, 49152);
  EXPECT_EQ(c.slot_count, 131072u);
  EXPECT_EQ(c.index_mask, 131071u);
  EXPECT_EQ(c.entry_count, 49153u);
  for (uint32_t i = 0; i <= 49152; ++i) {
    const PackedKey k = numbered_key(i);
    const CacheProbe p = probe_pretoken_cache(c, k.lo, k.hi, pretoken_hash(k.lo, k.hi));
    ASSERT_TRUE(p.found) << i;
    EXPECT_EQ(c.slots[p.index].value1, i);
    EXPECT_EQ(c.slots[p.index].value0, i == 0 ? 1u : (uint64_t(i) << 8) | 1);
  }
}

// Promoting a key found past its home pair puts it in that pair and keeps every key of a
// crowded table (clusters that wrap around included) reachable with its own values.
TEST(PretokenCache, PromotedKeysMoveHomeAndNoKeyIsLost) {
  PretokenCache c = new_pretoken_cache(64);
  std::vector<PackedKey> keys;
  // 47 keys are fewer than the 48 that 64 slots take, so the table is crowded but does not double.
  // Each key's value1 equals its index in keys, which the loop below uses to spot mixed-up values.
  for (uint32_t i = 0; keys.size() < 47; ++i) {
    const PackedKey k = numbered_key(i);
    pretoken_cache_insert(c, k.lo, k.hi, pretoken_hash(k.lo, k.hi), (uint64_t(i) << 8) | 1, i);
    keys.push_back(k);
  }
  ASSERT_EQ(c.slot_count, 64u);
  std::mt19937 rng(3);
  size_t moved = 0;
  for (int step = 0; step < 2000; ++step) {
    const size_t i = rng() % keys.size();
    const uint64_t h = pretoken_hash(keys[i].lo, keys[i].hi);
    const CacheProbe p = probe_pretoken_cache(c, keys[i].lo, keys[i].hi, h);
    ASSERT_TRUE(p.found);
    const uint64_t now = promote_to_home(c, p.index, h);
    moved += now != p.index;
    EXPECT_EQ(now & ~uint64_t{1}, h & c.index_mask & ~uint64_t{1});
    EXPECT_EQ(c.slots[now].key_lo, keys[i].lo);
    // A key lands past its home pair when that pair is full, so bringing it home displaces another
    // key. Probing for all keys after each step catches a displaced one that can no longer be
    // reached.
    for (size_t j = 0; j < keys.size(); ++j) {
      const CacheProbe q = probe_pretoken_cache(c, keys[j].lo, keys[j].hi, pretoken_hash(keys[j].lo, keys[j].hi));
      ASSERT_TRUE(q.found) << "key " << j << " lost at step " << step;
      ASSERT_EQ(c.slots[q.index].value1, j);
    }
  }
  // Which keys lie away from home depends on the hash form the CPU selects, so the moves get a
  // lower bound, not an exact count.
  EXPECT_GT(moved, 100u);
}

TEST(PretokenCache, InsertAbsentUsesGivenSlotOrGrows) {
  PretokenCache c = new_pretoken_cache(4);
  const PackedKey keys[] = {pack("a"), pack("b"), pack("c"), pack("d")};
  for (int i = 0; i < 4; ++i) {
    const uint64_t h = pretoken_hash(keys[i].lo, keys[i].hi);
    const CacheProbe p = probe_pretoken_cache(c, keys[i].lo, keys[i].hi, h);
    ASSERT_FALSE(p.found);
    const uint64_t before = c.slot_count;
    pretoken_cache_insert_absent(c, keys[i].lo, keys[i].hi, h, p.index, 1, 0);
    // The probed index belongs to the table before the insert; after a doubling the key is placed
    // anew and p.index no longer applies.
    if (before == c.slot_count) {
      EXPECT_EQ(c.slots[p.index].key_lo, keys[i].lo);
    }
    EXPECT_EQ(c.slot_count, i < 3 ? 4u : 8u) << i;
  }
  // 4 slots take 3 entries (4 * 2 + 4 <= 3 * 4); the fourth doubled the table.
  EXPECT_EQ(c.slot_count, 8u);
  for (const auto& k : keys) EXPECT_TRUE(probe_pretoken_cache(c, k.lo, k.hi, pretoken_hash(k.lo, k.hi)).found);
}

TEST(PretokenCache, MovesOwnership) {
  PretokenCache a = new_pretoken_cache(8);
  CacheSlot* slots = a.slots;
  PretokenCache b = std::move(a);
  EXPECT_EQ(b.slots, slots);
  // The source gives up its pointer, so the array has one owner at a time.
  EXPECT_EQ(a.slots, nullptr);
  a = std::move(b);
  EXPECT_EQ(a.slots, slots);
  EXPECT_EQ(a.slot_count, 8u);
}

}  // namespace
