// Worker pool: slot creation, checkout and reuse, poisoning, and progress under contention.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>

#include "bpe/worker_pool.hpp"
#include "bpe_fixtures.hpp"
#include "platform/thread_pool.hpp"
#include "util/internal_error.hpp"

using namespace quorvel;
using namespace quorvel::test;

namespace {

// Whether nobody holds the slot (it is left free again).
bool slot_free(WorkerSlot<Tokenizer>& s) {
  if (s.lock.try_lock() == SlotLock::Taken::No) return false;
  s.lock.unlock();
  return true;
}

void mark(Tokenizer& t, const char* s, uint32_t id) {
  const PackedKey k = pack_key(reinterpret_cast<const uint8_t*>(s), std::strlen(s));
  pretoken_cache_insert(t.pretoken_cache, k.lo, k.hi, pretoken_hash(k.lo, k.hi), (uint64_t(id) << 8) | 1, 0);
}

TEST(WorkerPool, SlotsAreCreatedOnce) {
  WorkerPool<Tokenizer> pool;
  EXPECT_FALSE(pool.initialized());
  EXPECT_EQ(pool.slot_count(), 0u);
  init_worker_pool(pool, 3);
  init_worker_pool(pool, 5);  // the first count stays
  EXPECT_EQ(pool.slot_count(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(slot_free(pool.slots()[i]));
    EXPECT_FALSE(pool.slots()[i].poisoned);
    EXPECT_FALSE(pool.slots()[i].state);
  }
  WorkerPool<Tokenizer> lazy;
  const Tokenizer src = small_tokenizer({"ab"});
  run_on_pooled_worker(lazy, src, 0, [](Tokenizer&) {});
  EXPECT_EQ(lazy.slot_count(), pool_thread_count());
}

TEST(WorkerPool, CheckoutBuildsThenReuses) {
  const Tokenizer src = small_tokenizer({"ab"});
  WorkerPool<Tokenizer> pool;
  init_worker_pool(pool, 2);
  Tokenizer* first = run_on_pooled_worker(pool, src, 10 << 20, [](Tokenizer& t) {
    EXPECT_GE(t.id_pool.capacity(), 40960u);  // sized from the hint
    EXPECT_EQ(cached_ids(t, "zzz"), std::nullopt);
    mark(t, "zzz", 42);
    return &t;
  });
  // Free slots are scanned in order, so the same slot and its learned cache come back.
  Tokenizer* second = run_on_pooled_worker(pool, src, 0, [](Tokenizer& t) {
    EXPECT_EQ(cached_ids(t, "zzz"), ids({42}));
    return &t;
  });
  EXPECT_EQ(first, second);
  EXPECT_TRUE(slot_free(pool.slots()[0]));
  EXPECT_FALSE(pool.slots()[1].state);
  EXPECT_EQ(cached_ids(src, "zzz"), std::nullopt);  // the source is only read
}

TEST(WorkerPool, FailurePoisonsTheSlotForGood) {
  const Tokenizer src = small_tokenizer({"ab"});
  WorkerPool<Tokenizer> pool;
  init_worker_pool(pool, 2);
  // Hold slot 0 while slot 1 learns something, so both slots have a copy.
  run_on_pooled_worker(pool, src, 0, [&](Tokenizer& t0) {
    mark(t0, "zero", 1);
    run_on_pooled_worker(pool, src, 0, [](Tokenizer& t1) { mark(t1, "one", 2); });
  });
  struct Case {
    const char* what;
    std::function<void()> fail;
  } failures[] = {
      {"internal error", [] { internal_error("boom"); }},
      {"allocation failure", [] { throw std::bad_alloc(); }},
  };
  for (const auto& c : failures) {
    EXPECT_ANY_THROW(run_on_pooled_worker(pool, src, 0, [&](Tokenizer& t) {
      mark(t, "learned", 3);
      c.fail();
    })) << c.what;
    EXPECT_TRUE(pool.slots()[0].poisoned) << c.what;
    EXPECT_TRUE(slot_free(pool.slots()[0])) << c.what;  // released on the way out
    // Every later checkout of slot 0 starts fresh; slot 1 keeps its copy.
    for (int again = 0; again < 2; ++again) {
      run_on_pooled_worker(pool, src, 0, [&](Tokenizer& t) {
        EXPECT_EQ(cached_ids(t, "learned"), std::nullopt);
        EXPECT_EQ(cached_ids(t, "zero"), std::nullopt);
        mark(t, "learned", 3);
        run_on_pooled_worker(pool, src, 0, [](Tokenizer& t1) { EXPECT_EQ(cached_ids(t1, "one"), ids({2})); });
      });
    }
  }
  EXPECT_FALSE(pool.slots()[1].poisoned);
}

TEST(WorkerPool, ReleaseFreesOnlyTheIdleStates) {
  const Tokenizer src = small_tokenizer({"ab"});
  WorkerPool<Tokenizer> pool;
  init_worker_pool(pool, 3);
  release_idle_worker_states(pool);  // nothing built yet
  run_on_pooled_worker(pool, src, 0, [&](Tokenizer& t0) {
    mark(t0, "zero", 1);
    run_on_pooled_worker(pool, src, 0, [](Tokenizer& t1) { mark(t1, "one", 2); });
    // Slot 0 is held here: its copy stays, slot 1's goes.
    release_idle_worker_states(pool);
    EXPECT_EQ(cached_ids(t0, "zero"), ids({1}));
    EXPECT_FALSE(pool.slots()[1].state);
  });
  EXPECT_TRUE(pool.slots()[0].state);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(slot_free(pool.slots()[i])) << i;
  release_idle_worker_states(pool);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(pool.slots()[i].state) << i;
    EXPECT_FALSE(pool.slots()[i].poisoned) << i;
  }
  // The next checkout builds a fresh copy.
  run_on_pooled_worker(pool, src, 0, [](Tokenizer& t) { EXPECT_EQ(cached_ids(t, "zero"), std::nullopt); });
  EXPECT_TRUE(pool.slots()[0].state);
}

TEST(WorkerPool, NoSlotsRunsOnATemporaryCopy) {
  const Tokenizer src = small_tokenizer({"ab"});
  WorkerPool<Tokenizer> pool;
  init_worker_pool(pool, 0);
  for (int i = 0; i < 2; ++i) {
    const int got = run_on_pooled_worker(pool, src, 0, [](Tokenizer& t) {
      EXPECT_EQ(cached_ids(t, "zzz"), std::nullopt);
      mark(t, "zzz", 9);
      return 7;
    });
    EXPECT_EQ(got, 7);
  }
}

// More threads than slots, each holding its slot for a while and some failing: every
// call finishes, no Tokenizer is ever used by two threads at once, no slot holds more
// than one copy at a time, and a poisoned slot always hands out a fresh copy.
TEST(WorkerPool, ContendedCheckoutsMakeProgress) {
  const Tokenizer src = small_tokenizer({"ab"});
  for (size_t slots : {1u, 3u}) {
    WorkerPool<Tokenizer> pool;
    init_worker_pool(pool, slots);
    std::mutex mu;
    std::set<Tokenizer*> in_use, seen;
    std::atomic<int> done{0}, failed{0}, overlaps{0}, stale{0};
    std::vector<std::thread> threads;
    for (int th = 0; th < 8; ++th) {
      threads.emplace_back([&, th] {
        for (int i = 0; i < 25; ++i) {
          try {
            run_on_pooled_worker(pool, src, 0, [&](Tokenizer& t) {
              {
                std::lock_guard<std::mutex> g(mu);
                if (!in_use.insert(&t).second) overlaps++;
                seen.insert(&t);
              }
              // The holder alone touches its slot's flag, so it tells how t was made. The
              // slot is found by where t lies: other slots' states change under their
              // holders and are not read.
              const auto at = reinterpret_cast<uintptr_t>(&t);
              for (size_t k = 0; k < slots; ++k) {
                WorkerSlot<Tokenizer>& slot = pool.slots()[k];
                if (at < reinterpret_cast<uintptr_t>(&slot) || at >= reinterpret_cast<uintptr_t>(&slot + 1)) continue;
                if (slot.poisoned && cached_ids(t, "learned")) stale++;
              }
              mark(t, "learned", 1);
              // Long enough that waiting threads run out of rescans and block.
              if ((th + i) % 5 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
              {
                std::lock_guard<std::mutex> g(mu);
                in_use.erase(&t);
              }
              if ((th * 25 + i) % 17 == 0) internal_error("chunk failed");
            });
          } catch (const InternalError&) {
            failed++;
          }
          done++;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(done.load(), 200);
    EXPECT_EQ(failed.load(), 12);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(stale.load(), 0);
    EXPECT_LE(seen.size(), slots);
    size_t poisoned = 0;
    for (size_t i = 0; i < slots; ++i) {
      EXPECT_TRUE(slot_free(pool.slots()[i]));
      poisoned += pool.slots()[i].poisoned;
    }
    EXPECT_GE(poisoned, 1u);
  }
}

// The real road: chunk jobs on the process-wide pool, one slot per pool thread.
TEST(WorkerPool, PoolThreadsShareTheSlots) {
  const Tokenizer src = small_tokenizer({"ab"});
  WorkerPool<Tokenizer> pool;
  std::mutex mu;
  std::set<Tokenizer*> seen;
  std::atomic<int> done{0};
  pool_parallel_for(0, 256, [&](size_t i) {
    run_on_pooled_worker(pool, src, 1 << 20, [&](Tokenizer& t) {
      mark(t, "chunk", static_cast<uint32_t>(i));
      std::lock_guard<std::mutex> g(mu);
      seen.insert(&t);
    });
    done++;
  });
  EXPECT_EQ(done.load(), 256);
  EXPECT_EQ(pool.slot_count(), pool_thread_count());
  EXPECT_LE(seen.size(), pool.slot_count());
}

}  // namespace
