// The lists the workers of a batch tokenizer share: entries whole and in order, the
// capacity respected, and many threads publishing and taking at once.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bpe/shared_pretokens.hpp"

namespace quorvel {
namespace {

// Values any publisher of the key would give: value0 never 0, as for real ids.
uint64_t value0_of(uint64_t lo, uint64_t hi) { return ((lo * 0x9E3779B97F4A7C15ull) << 8) | 1; }
uint64_t value1_of(uint64_t lo, uint64_t hi) { return hi ^ (lo >> 3); }

std::vector<uint32_t> ids_of(const std::string& bytes) {
  std::vector<uint32_t> ids(1 + bytes.size() % 7);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<uint32_t>(bytes.size() * 131 + i);
  return ids;
}

TEST(SharedPretokens, ShortEntriesComeBackInOrderUpToTheCapacity) {
  SharedPretokens list(5);
  EXPECT_EQ(list.published(), 0u);
  for (uint64_t k = 1; k <= 8; ++k) list.publish(k, k << 56, value0_of(k, k << 56), value1_of(k, k << 56));
  EXPECT_EQ(list.published(), 5u);
  std::vector<uint64_t> seen;
  auto take = [&](uint64_t lo, uint64_t hi, uint64_t v0, uint64_t v1) {
    EXPECT_EQ(hi, lo << 56);
    EXPECT_EQ(v0, value0_of(lo, hi));
    EXPECT_EQ(v1, value1_of(lo, hi));
    seen.push_back(lo);
  };
  EXPECT_EQ(list.take_since(3, take), 5u);
  EXPECT_EQ(list.take_since(0, take), 5u);
  EXPECT_EQ(seen, (std::vector<uint64_t>{4, 5, 1, 2, 3, 4, 5}));
  EXPECT_THROW(SharedPretokens(0), std::exception);
}

TEST(SharedPretokens, LongEntriesComeBackWholeUntilTheArenaIsFull) {
  struct Case {
    uint64_t arena_words;
    size_t kept;  // of the pieces below, in order
  } cases[] = {{1 << 12, 4}, {2 + 4 + 5 + 2 + 5 + 4, 2}, {3, 0}};
  const std::vector<std::string> pieces = {std::string(16, 'a'), std::string(17, 'b'), std::string(1000, 'c'),
                                           std::string(23, 'd')};
  for (const Case& c : cases) {
    SharedSpelledPretokens list(c.arena_words);
    for (const std::string& p : pieces) {
      const std::vector<uint32_t> ids = ids_of(p);
      list.publish(p, ids.data(), static_cast<uint32_t>(ids.size()));
    }
    std::vector<std::string> seen;
    const uint64_t end = list.take_since(0, [&](std::string_view bytes, std::span<const uint32_t> ids) {
      EXPECT_EQ(std::vector<uint32_t>(ids.begin(), ids.end()), ids_of(std::string(bytes)));
      seen.emplace_back(bytes);
    });
    EXPECT_EQ(seen, std::vector<std::string>(pieces.begin(), pieces.begin() + c.kept)) << c.arena_words;
    // Taking again from where it stopped finds nothing new.
    size_t again = 0;
    list.take_since(end, [&](std::string_view, std::span<const uint32_t>) { ++again; });
    EXPECT_EQ(again, 0u) << c.arena_words;
  }
}

TEST(SharedPretokens, ATakerStopsAtAReservationOnTheArenasLastWord) {
  // An arena of one page, mapped just below a page that faults when read: the hole left by
  // unmapping the lower page of a two-page mapping, which the next mapping of one page
  // takes (checked from where the first entry lies; tried again elsewhere if not).
  constexpr uint64_t words = 1024;
  constexpr size_t page = words * sizeof(uint32_t);
  const std::string first(16, 'a'), second(16, 'e');
  const std::vector<uint32_t> first_ids = ids_of(first);
  // 2 + 4 + 3 words, then 2 + 4 + 1008: the next reservation starts on the last word.
  const std::vector<uint32_t> second_ids(words - 1 - (2 + 4 + first_ids.size()) - (2 + 4), 7);
  std::vector<std::unique_ptr<SharedSpelledPretokens>> misplaced;
  std::vector<void*> guards;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char* span = static_cast<char*>(mmap(nullptr, 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(span, MAP_FAILED);
    munmap(span, page);
    guards.push_back(span + page);
    auto list = std::make_unique<SharedSpelledPretokens>(words);
    list->publish(first, first_ids.data(), static_cast<uint32_t>(first_ids.size()));
    const char* at = nullptr;
    list->take_since(0, [&](std::string_view bytes, std::span<const uint32_t>) { at = bytes.data(); });
    if (at != span + 2 * sizeof(uint32_t)) {
      misplaced.push_back(std::move(list));
      continue;
    }
    list->publish(second, second_ids.data(), static_cast<uint32_t>(second_ids.size()));
    list->publish(first, first_ids.data(), static_cast<uint32_t>(first_ids.size()));  // reserved, never written
    EXPECT_EQ(list->published(), words);
    std::vector<size_t> counts;
    const uint64_t end =
        list->take_since(0, [&](std::string_view, std::span<const uint32_t> ids) { counts.push_back(ids.size()); });
    EXPECT_EQ(end, words - 1);
    EXPECT_EQ(counts, (std::vector<size_t>{first_ids.size(), second_ids.size()}));
    EXPECT_EQ(list->take_since(end, [](std::string_view, std::span<const uint32_t>) { ADD_FAILURE(); }), end);
    for (void* g : guards) munmap(g, page);
    return;
  }
  for (void* g : guards) munmap(g, page);
  GTEST_SKIP() << "no arena was mapped below the guard page";
}

TEST(SharedPretokens, ConcurrentPublishersAndTakersSeeWholeEntries) {
  // Small lists fill while they are read; large ones keep everything.
  for (uint64_t scale : {uint64_t{1}, uint64_t{64}}) {
    SharedPretokenTables shared(1000 * scale, 3000 * scale);
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 8; ++w) {
      threads.emplace_back([&, w] {
        std::mt19937_64 rng(w);
        uint64_t short_at = 0, long_at = 0;
        auto take_short = [&](uint64_t lo, uint64_t hi, uint64_t v0, uint64_t v1) {
          if (v0 != value0_of(lo, hi) || v1 != value1_of(lo, hi)) ADD_FAILURE() << "torn short entry " << lo;
        };
        auto take_long = [&](std::string_view bytes, std::span<const uint32_t> ids) {
          if (std::vector<uint32_t>(ids.begin(), ids.end()) != ids_of(std::string(bytes)))
            ADD_FAILURE() << "torn long entry of " << bytes.size() << " bytes";
        };
        for (int i = 0; i < 4000; ++i) {
          const uint64_t lo = rng() | 1, hi = (rng() >> 8) | (uint64_t{15} << 56);
          shared.short_pieces.publish(lo, hi, value0_of(lo, hi), value1_of(lo, hi));
          if (i % 4 == 0) {
            const std::string piece(16 + rng() % 40, static_cast<char>('a' + w));
            const std::vector<uint32_t> ids = ids_of(piece);
            shared.spelled_pieces.publish(piece, ids.data(), static_cast<uint32_t>(ids.size()));
          }
          if (i % 16 == 0) {
            short_at = shared.short_pieces.take_since(short_at, take_short);
            long_at = shared.spelled_pieces.take_since(long_at, take_long);
          }
        }
        ++done;
        while (done.load() < 8) std::this_thread::yield();
        short_at = shared.short_pieces.take_since(short_at, take_short);
        long_at = shared.spelled_pieces.take_since(long_at, take_long);
        EXPECT_EQ(short_at, shared.short_pieces.published());
        // An entry that did not fit stays unwritten, and a taker stops before it.
        if (scale > 1) {
          EXPECT_EQ(long_at, shared.spelled_pieces.published());
        } else {
          EXPECT_LE(long_at, shared.spelled_pieces.published());
        }
      });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(shared.short_pieces.published(), std::min<uint64_t>(1000 * scale, 8 * 4000)) << scale;
  }
}

}  // namespace
}  // namespace quorvel
