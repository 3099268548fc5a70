// The parallel chunk engine and the batch doors, with stand-in per-document encoders:
// parallel, serial and one-document-at-a-time give the same ids and counts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "batch/batch.hpp"
#include "batch/bpe_batch.hpp"
#include "batch/encode_chunks.hpp"
#include "batch/plan.hpp"
#include "batch_test_util.hpp"
#include "bpe/id_block_cache.hpp"
#include "platform/kept_blocks.hpp"
#include "bpe/worker_pool.hpp"
#include "mapping_test_util.hpp"
#include "platform/thread_pool.hpp"
#include "util/capacity.hpp"
#include "util/internal_error.hpp"

using namespace quorvel;

namespace {

using batch_test::byte_ids;
using batch_test::MiB;

// Three ids for every 'X': more ids than input bytes.
void expanding_ids(Tokenizer& t, const uint8_t* text, size_t len, IdBuffer& out) {
  // "aXb" becomes 97, 88, 1000, 1001, 98. The two extra ids lie above all byte values, so they
  // cannot be mistaken for text.
  for (size_t i = 0; i < len; ++i) {
    out.push_back(text[i]);
    if (text[i] == 'X') {
      out.push_back(1000);
      out.push_back(1001);
    }
  }
}

// Documents starting with 'S' finish late, so later chunks complete first.
void slow_start_ids(Tokenizer& t, const uint8_t* text, size_t len, IdBuffer& out) {
  // The length is tested first because an empty document has no first byte to read.
  if (len && text[0] == 'S') std::this_thread::sleep_for(std::chrono::milliseconds(200));
  byte_ids(t, text, len, out);
}

// Documents starting with '!' fail, late: by then the workers of the later chunks are done
// and wait for those chunks' places in the shared buffer, which the failure must end.
void throwing_ids(Tokenizer& t, const uint8_t* text, size_t len, IdBuffer& out) {
  if (len && text[0] == '!') {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    throw InternalError("stand-in failure");
  }
  byte_ids(t, text, len, out);
}

// The pieces are contiguous and cover the whole text, and a cut falls before a space, so the space
// opens the next piece. With target 3, "aa bb cc" gives {0, 5} and {5, 8}. An empty text gives the
// single piece {0, 0}.
std::vector<std::pair<uint64_t, uint64_t>> cut_at_spaces(const uint8_t* text, uint64_t len, uint64_t target,
                                                         std::span<const std::string_view>) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  uint64_t c = 0;
  // A target of 0 becomes 1, since a step of 0 would make the jump after a cut go backwards.
  const uint64_t step = target ? target : 1;
  // The last byte is not tested as a cut point, so a trailing space does not become a piece of its
  // own.
  for (uint64_t g = step; g + 1 < len; ++g) {
    if (text[g] == ' ' && g - c >= step) {
      out.push_back({c, g});
      c = g;
      // Together with the loop's increment this lands on `c + step`, the first position far enough
      // from the last cut.
      g += step - 1;
    }
  }
  out.push_back({c, len});
  return out;
}

Tokenizer byte_tokenizer() {
  Vocab vocab;
  for (int b = 0; b < 256; ++b) vocab.emplace_back(std::string(1, static_cast<char>(b)));
  return build_tokenizer(MergeMap{}, std::move(vocab), std::nullopt);
}

struct Engine {
  explicit Engine(EncodeTextFn f = byte_ids) : workers(main, f, cut_at_spaces) {}
  // Must stay declared before `workers`: members are constructed in declaration order, and
  // `workers` is built from `main`.
  Tokenizer main = byte_tokenizer();
  BpeBatchWorkers workers;

  BatchOutput encode(std::span<const std::string_view> docs, bool parallel, bool lpt) {
    return batch_test::encode_all(workers, docs, parallel, lpt);
  }
};

// What encoding each document alone gives.
BatchOutput one_by_one(EncodeTextFn f, std::span<const std::string_view> docs) {
  // One tokenizer serves the documents in turn, without the engine. A count is the growth of `ids`
  // during one document, so the counts add up to ids.size() and an empty document can have count
  // 0.
  Tokenizer tok = byte_tokenizer();
  BatchOutput out;
  for (std::string_view d : docs) {
    const size_t before = out.ids.size();
    f(tok, reinterpret_cast<const uint8_t*>(d.data()), d.size(), out.ids);
    out.counts.push_back(out.ids.size() - before);
  }
  return out;
}

std::vector<uint32_t> ids_of(const BatchOutput& b) { return {b.ids.begin(), b.ids.end()}; }

void expect_same(const BatchOutput& got, const BatchOutput& want, const std::string& what) {
  EXPECT_EQ(got.counts, want.counts) << what;
  ASSERT_EQ(got.ids.size(), want.ids.size()) << what;
  // Compared as a plain bool, so a mismatch reports `what` and not the ids. The size assertion
  // before it leaves only this helper, and the calling test goes on.
  EXPECT_TRUE(ids_of(got) == ids_of(want)) << what;
}

std::string words(std::mt19937_64& rng, size_t n) {
  static const char* const w[] = {"alpha", "be", "gamma", "delta", "x", "epsilon", "zeta"};
  std::string s;
  while (s.size() < n) {
    s += w[rng() % 7];
    s += ' ';
  }
  // Cuts the last word or space so that the length is exactly `n`, also for `n` = 0.
  s.resize(n);
  return s;
}

}  // namespace

TEST(BatchEncode, SerialParallelAndOneByOneAgree) {
  std::mt19937_64 rng(7);
  struct Case {
    const char* name;
    std::vector<std::string> docs;
  };
  std::vector<Case> cases;
  cases.push_back({"empty batch", {}});
  cases.push_back({"empty documents", {"", "", ""}});
  {
    Case c{"many tiny documents", {}};
    for (int i = 0; i < 20000; ++i) c.docs.push_back(words(rng, rng() % 300));
    cases.push_back(std::move(c));
  }
  {
    Case c{"1 MB documents", {}};
    // Each document has a different length, so two documents exchanged in the output would also
    // show in the counts.
    for (int i = 0; i < 24; ++i) c.docs.push_back(words(rng, 1000000 + i));
    cases.push_back(std::move(c));
  }
  {
    Case c{"long documents between short ones", {}};
    c.docs = {"a", words(rng, 9 * MiB), "", words(rng, 3 * MiB + 5), words(rng, 100), words(rng, 5 * MiB)};
    cases.push_back(std::move(c));
  }
  cases.push_back({"one 64 MB document", {words(rng, 64 * MiB + 17)}});

  Engine e;
  for (const Case& c : cases) {
    // The views borrow from `c.docs`, which stays unchanged while the encodings below run.
    const std::vector<std::string_view> docs(c.docs.begin(), c.docs.end());
    const BatchOutput want = one_by_one(byte_ids, docs);
    // The `lpt` setting may change how the work is scheduled but not the output, so both values
    // are held to the same expected result.
    for (bool lpt : {true, false}) {
      expect_same(e.encode(docs, true, lpt), want, std::string(c.name) + " parallel");
    }
    expect_same(e.encode(docs, false, true), want, std::string(c.name) + " serial");
  }
}

TEST(BatchEncode, MoreIdsThanBytesFallsBackToConcatenation) {
  // Every chunk yields three times its bytes: the shared buffer overflows and the outputs
  // are concatenated instead, with the same result.
  std::vector<std::string> texts;
  // Odd documents give 1,800,000 ids each and even ones 600,000. Together that is 48,000,000 ids
  // from 24,000,000 bytes, twice as many ids as bytes.
  for (int i = 0; i < 40; ++i) texts.push_back(std::string(600000, i % 2 ? 'X' : 'y'));
  const std::vector<std::string_view> docs(texts.begin(), texts.end());
  Engine e(expanding_ids);
  const BatchOutput want = one_by_one(expanding_ids, docs);
  expect_same(e.encode(docs, true, true), want, "parallel");
  expect_same(e.encode(docs, false, true), want, "serial");
}

TEST(BatchEncode, LateFirstChunkStillInOrder) {
  std::vector<std::string> texts;
  // Only this document starts with 'S' and sleeps. The others use letters from 'b' on, so
  // neighbours differ and a chunk written out of order changes the ids.
  texts.push_back("S" + std::string(3 * MiB, 'a'));
  for (int i = 0; i < 30; ++i) texts.push_back(std::string(MiB, static_cast<char>('b' + i % 20)));
  const std::vector<std::string_view> docs(texts.begin(), texts.end());
  Engine e(slow_start_ids);
  // The expected output can come from `byte_ids`, because `slow_start_ids` adds a delay and then
  // gives the same ids.
  expect_same(e.encode(docs, true, true), one_by_one(byte_ids, docs), "late first");
}

TEST(BatchEncode, WorkerFailurePoisonsItsSlotAndTheCallFails) {
  std::vector<std::string> texts(20, std::string(MiB, 'a'));
  texts[13] = "!" + std::string(MiB, 'a');
  const std::vector<std::string_view> docs(texts.begin(), texts.end());
  Engine e(throwing_ids);
  EXPECT_THROW(e.encode(docs, true, true), InternalError);
  EXPECT_THROW(e.encode(docs, false, true), InternalError);
  // The serial call marks its own slot, apart from the pool's. Only document 13 fails, so exactly
  // one pool slot may be marked by the parallel call.
  EXPECT_TRUE(e.workers.serial.poisoned);
  int poisoned = 0;
  for (size_t i = 0; i < e.workers.pool.slot_count(); ++i) poisoned += e.workers.pool.slots()[i].poisoned;
  EXPECT_EQ(poisoned, 1);
  // The object stays usable.
  texts[13][0] = 'a';
  // Changing one character in place does not move the string, so the views in `docs` are still
  // valid and now read 'a'. Both doors must work again even though their slots were poisoned.
  expect_same(e.encode(docs, true, true), one_by_one(byte_ids, docs), "after failure");
  expect_same(e.encode(docs, false, true), one_by_one(byte_ids, docs), "serial after");
}

TEST(BatchEncode, AnInterruptStopsTheCallAndLeavesTheWorkersInUse) {
  std::mt19937_64 rng(11);
  std::vector<std::string> texts;
  for (int i = 0; i < 400; ++i) texts.push_back(words(rng, 40000));
  const std::vector<std::string_view> docs(texts.begin(), texts.end());
  Engine e;
  const BatchOutput want = one_by_one(byte_ids, docs);
  for (bool parallel : {true, false}) {
    // The first poll (on this thread, once the interval has passed) asks to stop.
    int polls = 0;
    // Counts the call and asks to stop from the first poll on, so a count of 1 afterwards shows
    // that nothing polled again once the stop was known.
    auto poll = [&] { return ++polls > 0; };
    Interrupt interrupt(poll);
    // A poll happens only after the interval has passed; without this sleep the call could do much
    // of its work before asking.
    std::this_thread::sleep_for(Interrupt::POLL_INTERVAL);
    BatchSettings settings = batch_test::settings(parallel, true);
    settings.interrupt = &interrupt;
    EXPECT_THROW((void)batch_encode(e.workers, docs, settings), Interrupted) << parallel;
    EXPECT_EQ(polls, 1) << parallel;
    // An interrupt is not a worker failure: no slot may be poisoned, and the next call on the same
    // engine must give the full result.
    EXPECT_FALSE(e.workers.serial.poisoned);
    for (size_t i = 0; i < e.workers.pool.slot_count(); ++i) EXPECT_FALSE(e.workers.pool.slots()[i].poisoned) << i;
    expect_same(e.encode(docs, parallel, true), want, parallel ? "parallel after" : "serial after");
  }
}

TEST(Interrupt, PollsOnlyOnTheCallingThreadAndAtMostOnceAnInterval) {
  int polls = 0;
  bool stop = false;
  auto poll = [&] {
    ++polls;
    return stop;
  };
  Interrupt interrupt(poll);
  // Joined at once, so this thread's sleep is over and `polls` is not touched by two threads at
  // the same time. The wait is twice the interval, which leaves the thread's identity as the only
  // reason not to poll.
  std::thread([&] {
    std::this_thread::sleep_for(2 * Interrupt::POLL_INTERVAL);
    EXPECT_FALSE(interrupt.should_stop());  // not the calling thread: never polls
  }).join();
  // Taken before the first poll, so the time measured below covers at least the gap between the
  // two calls. If that is shorter than the interval, the second call cannot have been due for a
  // poll.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(interrupt.should_stop());  // polls once (the interval has passed)
  EXPECT_EQ(polls, 1);
  EXPECT_FALSE(interrupt.should_stop());  // too soon for another...
  // ...unless a loaded machine held this thread for the whole interval in between.
  if (std::chrono::steady_clock::now() - before < Interrupt::POLL_INTERVAL) {
    EXPECT_EQ(polls, 1);
  }
  // Round 0 polls and is told to go on; round 1 polls and is told to stop. Each round sleeps for a
  // full interval, so each adds exactly one poll.
  for (int k = 0; k < 2; ++k) {
    const int polled = polls;
    stop = k == 1;
    std::this_thread::sleep_for(Interrupt::POLL_INTERVAL);
    EXPECT_EQ(interrupt.should_stop(), k == 1);
    EXPECT_EQ(polls, polled + 1);
  }
  const int polled = polls;
  // Once stopped, every thread sees it without polling.
  std::thread([&] { EXPECT_THROW(interrupt.check(), Interrupted); }).join();
  EXPECT_EQ(polls, polled);
}

TEST(BatchEncode, WorkerCopiesPersistAcrossCalls) {
  Engine e;
  std::vector<std::string> texts(40, std::string(MiB, 'q'));
  const std::vector<std::string_view> docs(texts.begin(), texts.end());
  (void)e.encode(docs, true, true);
  WorkerPool<Tokenizer>& pool = e.workers.pool;
  ASSERT_EQ(pool.slot_count(), pool_thread_count());
  // Null marks a slot that holds no copy after the first call. Such slots are skipped below, since
  // the second call may or may not fill them.
  std::vector<const Tokenizer*> before;
  for (size_t i = 0; i < pool.slot_count(); ++i) {
    const auto& t = pool.slots()[i].state;
    before.push_back(t ? &*t : nullptr);
  }
  (void)e.encode(docs, true, true);
  for (size_t i = 0; i < pool.slot_count(); ++i) {
    if (before[i]) {
      EXPECT_TRUE(pool.slots()[i].state.has_value());
      EXPECT_EQ(&*pool.slots()[i].state, before[i]);
    }
  }
  (void)e.encode(docs, false, true);
  // The serial door has its own slot outside the pool, so its copy is checked separately.
  const Tokenizer* serial = &*e.workers.serial.state;
  (void)e.encode(docs, false, true);
  EXPECT_EQ(&*e.workers.serial.state, serial);
}

// A call of RELEASE_WORKERS_FROM_BYTES or more frees the workers' copies at its end; a
// smaller one keeps them. The documents share one text and give no ids, so the call
// costs little beyond its planning.
TEST(BatchEncode, LargeCallsFreeTheirWorkerCopies) {
  struct NoIds {
    static void run(Tokenizer&, const uint8_t*, size_t, IdBuffer&) {}
  };
  Engine e(NoIds::run);
  const std::string text(MiB, 'q');
  // All views point at the same 1 MiB text, so the call counts as large without that much memory.
  // The division has to come out even for the total to reach the limit; `smaller` drops one view
  // and stays 1 MiB below `large`.
  const std::vector<std::string_view> large(RELEASE_WORKERS_FROM_BYTES / MiB, text);
  const std::vector<std::string_view> smaller(large.begin() + 1, large.end());
  WorkerPool<Tokenizer>& pool = e.workers.pool;
  // Counts the pool slots that hold a tokenizer; the serial slot is not included.
  auto copies = [&] {
    size_t n = 0;
    for (size_t i = 0; i < pool.slot_count(); ++i) n += pool.slots()[i].state.has_value();
    return n;
  };
  const BatchOutput kept = e.encode(smaller, true, true);
  EXPECT_EQ(kept.counts, std::vector<uint64_t>(smaller.size(), 0));
  EXPECT_GT(copies(), 0u);
  // Runs after the smaller call on purpose: the copies that call left behind must be gone too, not
  // just those made here.
  const BatchOutput freed = e.encode(large, true, true);
  EXPECT_EQ(freed.counts, std::vector<uint64_t>(large.size(), 0));
  EXPECT_EQ(copies(), 0u);
}

TEST(EncodeChunks, SingleChunkRunsOnTheCallingThread) {
  // Static because a member function of a local struct cannot use the enclosing function's
  // automatic variables.
  static std::thread::id seen;
  struct Probe {
    static void run(Tokenizer& t, const uint8_t* p, size_t n, IdBuffer& out) {
      seen = std::this_thread::get_id();
      byte_ids(t, p, n, out);
    }
  };
  Engine e(Probe::run);
  const std::vector<std::string_view> docs{"abc", "de"};
  // Parallel work is requested, but five bytes make a single chunk, which must not be handed to a
  // pool thread.
  const BatchOutput r = e.encode(docs, true, true);
  EXPECT_EQ(seen, std::this_thread::get_id());
  EXPECT_EQ(r.counts, (std::vector<uint64_t>{3, 2}));
}

// A continuation's first count is added to the last count so far. Here 2 + 5 + 7 = 14, the empty
// output adds nothing, and 3 + 4 = 7. A continuation at the very start has no count to join and
// must throw.
TEST(EncodeChunks, CountMergeJoinsFragments) {
  auto out = [](std::vector<uint64_t> counts, bool cont) {
    ChunkOutput o;
    o.counts = std::move(counts);
    o.continuation = cont;
    return o;
  };
  std::vector<ChunkOutput> outs;
  outs.push_back(out({1, 2}, false));
  outs.push_back(out({5}, true));
  outs.push_back(out({7}, true));
  outs.push_back(out({}, false));
  outs.push_back(out({3}, false));
  outs.push_back(out({4}, true));
  EXPECT_EQ(merge_chunk_counts(outs), (std::vector<uint64_t>{1, 14, 7}));

  std::vector<ChunkOutput> orphan;
  orphan.push_back(out({2}, true));
  EXPECT_THROW(merge_chunk_counts(orphan), InternalError);
}

TEST(EncodeChunks, ContinuationAloneIsAnInternalError) {
  Engine e;
  std::vector<ChunkDescriptor> chunks(1);
  // The fragment does not start a document, and as the first chunk it has none before it to
  // continue. Setting `starts_document` below makes the same chunk valid, with one count of 3.
  chunks[0].tag = ChunkTag::Fragment;
  chunks[0].slice = "abc";
  const ChunkContext ctx{.target = e.workers, .files = nullptr, .documents = {}, .check_utf8 = false};
  EXPECT_THROW((void)encode_chunks(ctx, chunks, 3), InternalError);
  chunks[0].starts_document = 1;
  auto r = encode_chunks(ctx, chunks, 3);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().counts, (std::vector<uint64_t>{3}));
}

TEST(EncodeChunks, ZeroBytesOverSeveralChunks) {
  // Several empty whole-file documents cut into chunks without a shared buffer.
  Engine e;
  std::vector<ChunkDescriptor> chunks(3);
  const std::string_view empty[1] = {std::string_view()};
  // Each chunk carries one empty document, so three zero counts must come back even though there
  // is not a single byte or id.
  for (auto& c : chunks) c.documents = empty;
  const ChunkContext ctx{.target = e.workers, .files = nullptr, .documents = empty, .check_utf8 = false};
  auto r = encode_chunks(ctx, chunks, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().counts, (std::vector<uint64_t>{0, 0, 0}));
  EXPECT_EQ(r.value().ids.size(), 0u);
}

TEST(EncodeChunks, LargeOutputsAreReleasedInTheBackground) {
  auto outputs_of = [](uint64_t ids) {
    std::vector<ChunkOutput> v(2);
    v[0].ids.reserve_exact(ids / 2);
    v[0].ids.set_size(ids / 2);
    // Taking the remainder keeps the total exact for odd numbers: 7 ids split into 3 and 4. The
    // limit applies to the sum, as neither output reaches it alone, and one id less must change
    // the answer.
    v[1].ids.reserve_exact(ids - ids / 2);
    v[1].ids.set_size(ids - ids / 2);
    return v;
  };
  EXPECT_TRUE(release_chunk_outputs(outputs_of(BACKGROUND_RELEASE_IDS)));
  EXPECT_FALSE(release_chunk_outputs(outputs_of(BACKGROUND_RELEASE_IDS - 1)));
}

// A large block that outgrows its guess is moved, not copied: it stays one mapping, which
// realloc moves with mremap(2). (Huge-page advice for its whole pages split it in two.)
TEST(EncodeChunks, ReservedBlocksStayOneMappingAsTheyGrow) {
  // Drops blocks kept from earlier work, so that the reservation below does not reuse one of them.
  kept_blocks().drop_all();
  IdBuffer b;
  reserve_ids_for_input(b, uint64_t{64} << 20);
  // A block inside the allocator's heap shares its mapping with other data, so counting mappings
  // would say nothing about this buffer.
  if (in_allocator_heap(b.data())) GTEST_SKIP() << "malloc served the block from its heap, after other tests";
  const size_t n = b.capacity();
  // The buffer is filled to its capacity, so make_room(n) below has to grow it. The first and last
  // ids are marked to show that both ends survive the move.
  b.set_size(n);
  b.data()[0] = 1;
  b.data()[n - 1] = 2;
  EXPECT_EQ(mappings_over(b.data(), n * sizeof(uint32_t)), 1u);
  b.make_room(n);
  EXPECT_EQ(b.data()[0], 1u);
  EXPECT_EQ(b.data()[n - 1], 2u);
  EXPECT_EQ(mappings_over(b.data(), b.capacity() * sizeof(uint32_t)), 1u);
}

// Sizes too large to represent must throw, not wrap round to a small reservation. The same buffer
// is still usable afterwards: 100 input bytes reserve room for 41 ids. That is an estimate and not
// a bound, as an encoder may give more ids than bytes.
TEST(EncodeChunks, ReserveSizesAreChecked) {
  IdBuffer b;
  EXPECT_THROW(reserve_ids_for_input(b, ~uint64_t{0} - 10), CapacityOverflow);
  EXPECT_THROW(reserve_ids_for_input(b, uint64_t{1} << 63), CapacityOverflow);
  reserve_ids_for_input(b, 100);
  EXPECT_EQ(b.capacity(), 41u);
}
