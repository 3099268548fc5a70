// The table the workers of a batch tokenizer share: whole entries or none, keys told apart
// by both words, bounded probe runs, and many threads publishing and reading at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "bpe/shared_pretokens.hpp"

namespace quorvel {
namespace {

struct Entry {
  uint64_t lo, hi, hash;
};

// Values any publisher of the key would give: value0 never 0, as for real ids.
uint64_t value0_of(const Entry& e) { return ((e.lo * 0x9E3779B97F4A7C15ull) << 8) | 1; }
uint64_t value1_of(const Entry& e) { return e.hi ^ (e.lo >> 3); }

bool found_with_values(const SharedPretokens& t, const Entry& e) {
  uint64_t v0 = 0, v1 = 0;
  if (!t.find(e.lo, e.hi, e.hash, v0, v1)) return false;
  EXPECT_EQ(v0, value0_of(e));
  EXPECT_EQ(v1, value1_of(e));
  return true;
}

TEST(SharedPretokens, FindsWhatWasPublishedAndTellsKeysApart) {
  SharedPretokens t(64);
  const Entry a{0x61, uint64_t{1} << 56, 5};
  // Same high word and home as `a`: only the low word tells them apart.
  const Entry b{0x62, uint64_t{1} << 56, 5};
  const Entry c{0x61, uint64_t{2} << 56, 6};
  EXPECT_FALSE(found_with_values(t, a));
  t.publish(a.lo, a.hi, a.hash, value0_of(a), value1_of(a));
  EXPECT_TRUE(found_with_values(t, a));
  EXPECT_FALSE(found_with_values(t, b));
  EXPECT_FALSE(found_with_values(t, c));
  t.publish(b.lo, b.hi, b.hash, value0_of(b), value1_of(b));
  t.publish(c.lo, c.hi, c.hash, value0_of(c), value1_of(c));
  // A second offer of a key changes nothing.
  t.publish(a.lo, a.hi, a.hash, value0_of(a) + 256, 7);
  for (const Entry& e : {a, b, c}) EXPECT_TRUE(found_with_values(t, e)) << e.lo;
}

TEST(SharedPretokens, FullProbeRunsDropEntriesAndBoundMisses) {
  // Every key has the same home: the first ones fill the probe run, later ones are dropped,
  // and a miss stops at the run's end even in a table with no empty slot.
  for (uint64_t slots : {uint64_t{2}, uint64_t{8}, uint64_t{1024}}) {
    SharedPretokens t(slots);
    std::vector<Entry> keys;
    for (uint64_t k = 0; k < 40; ++k) keys.push_back({k + 1, uint64_t{3} << 56, 3});
    for (const Entry& e : keys) t.publish(e.lo, e.hi, e.hash, value0_of(e), value1_of(e));
    size_t found = 0;
    for (const Entry& e : keys) found += found_with_values(t, e);
    EXPECT_EQ(found, std::min<uint64_t>(slots, 8)) << slots;
    EXPECT_TRUE(found_with_values(t, keys[0])) << slots;
  }
  EXPECT_THROW(SharedPretokens(3), std::exception);
}

TEST(SharedPretokens, ConcurrentPublishersAndReadersSeeWholeEntries) {
  // Groups of keys share the high word, so a reader that matched on it alone, or saw a
  // claimed slot before its values, would read another key's or no values.
  std::vector<Entry> keys;
  std::mt19937_64 rng(7);
  for (uint64_t k = 0; k < 20000; ++k) {
    const uint64_t hi = (uint64_t{9} << 56) | (k % 64);
    keys.push_back({rng() | 1, hi, rng()});
  }
  for (uint64_t slots : {uint64_t{1} << 12, uint64_t{1} << 16}) {
    SharedPretokens t(slots);
    std::atomic<uint64_t> hits{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 8; ++w) {
      threads.emplace_back([&, w] {
        std::vector<Entry> order = keys;
        std::shuffle(order.begin(), order.end(), std::mt19937_64(w));
        uint64_t mine = 0;
        for (int pass = 0; pass < 2; ++pass) {
          for (const Entry& e : order) {
            uint64_t v0 = 0, v1 = 0;
            if (t.find(e.lo, e.hi, e.hash, v0, v1)) {
              ++mine;
              if (v0 != value0_of(e) || v1 != value1_of(e)) ADD_FAILURE() << "torn or foreign entry " << e.lo;
            } else {
              t.publish(e.lo, e.hi, e.hash, value0_of(e), value1_of(e));
            }
          }
        }
        hits += mine;
      });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_GT(hits.load(), keys.size()) << slots;
    size_t present = 0;
    for (const Entry& e : keys) present += found_with_values(t, e);
    EXPECT_GT(present, std::min<size_t>(keys.size(), slots) / 2) << slots;
  }
}

}  // namespace
}  // namespace quorvel
