// The merge rule (lowest merged id first, leftmost on ties) in every loop and regime.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "bpe/merge.hpp"
#include "bpe/merge_internal.hpp"
#include "bpe/tokenizer.hpp"
#include "interrupt_test_util.hpp"
#include "pretokenize/pretoken_record.hpp"

using namespace quorvel;

namespace {

struct Merge {
  uint32_t left, right, merged;
};

MergeMap make_map(const std::vector<Merge>& ms) {
  MergeMap m;
  for (const auto& x : ms) m[pair_key(x.left, x.right)] = x.merged;
  return m;
}

// The rule written the obvious way: O(n^2), no links, no heap.
std::vector<uint32_t> reference_merge(const MergeMap& m, std::vector<uint32_t> s) {
  for (;;) {
    uint32_t best = NO_MERGE;
    size_t at = 0;
    for (size_t i = 0; i + 1 < s.size(); ++i) {
      const uint32_t v = lookup_merge(m, s[i], s[i + 1]);
      if (v < best) {
        best = v;
        at = i;
      }
    }
    if (best == NO_MERGE) return s;
    s[at] = best;
    s.erase(s.begin() + static_cast<long>(at) + 1);
  }
}

// Every loop that can take this sequence, by name, with its result.
std::vector<std::pair<std::string, std::vector<uint32_t>>> all_loops(const MergeMap& m, const PairRanks* pr,
                                                                     const std::vector<uint32_t>& in) {
  std::vector<std::pair<std::string, std::vector<uint32_t>>> out;
  MergeScratch scratch;
  auto run = [&](const std::string& name, auto f) {
    std::vector<uint32_t> s = in;
    s.resize(f(s.data(), s.size()));
    out.emplace_back(name, s);
  };
  run("apply_merges", [&](uint32_t* p, size_t n) { return apply_merges(m, p, n, scratch); });
  if (in.size() <= 32) run("scan", [&](uint32_t* p, size_t n) { return detail::scan_merge_map(m, p, n); });
  run("heap", [&](uint32_t* p, size_t n) { return detail::heap_merge_narrow(m, p, n, scratch); });
  run("heap_wide", [&](uint32_t* p, size_t n) { return detail::heap_merge_wide(m, p, n); });
  if (pr) {
    run("pair_ranks", [&](uint32_t* p, size_t n) { return apply_merges_with_pair_ranks(*pr, p, n, scratch); });
  }
  bool bytes = in.size() <= 16;
  for (uint32_t id : in) bytes = bytes && id < 256;
  if (bytes) {
    uint8_t piece[16];
    for (size_t i = 0; i < in.size(); ++i) piece[i] = static_cast<uint8_t>(in[i]);
    for (int use_pr = 0; use_pr < (pr ? 2 : 1); ++use_pr) {
      uint32_t ids[16];
      const size_t n = encode_short_piece(nullptr, use_pr ? pr : nullptr, m, piece, in.size(), ids);
      out.emplace_back(use_pr ? "short_piece_pr" : "short_piece", std::vector<uint32_t>(ids, ids + n));
      if (in.size() < 16) {
        const PackedKey k = pack_key(piece, in.size());
        const size_t kn = encode_short_key(nullptr, use_pr ? pr : nullptr, m, k.lo, k.hi, in.size(), ids);
        out.emplace_back(use_pr ? "short_key_pr" : "short_key", std::vector<uint32_t>(ids, ids + kn));
      }
    }
  }
  return out;
}

constexpr uint32_t a = 'a', b = 'b', c = 'c', d = 'd';

TEST(MergeLoops, RuleEdgeCases) {
  struct Case {
    const char* what;
    std::vector<Merge> merges;
    std::vector<uint32_t> in, expect;
  } cases[] = {
      {"empty piece", {{a, b, 300}}, {}, {}},
      {"one id", {{a, b, 300}}, {a}, {a}},
      {"leftmost of equal candidates", {{a, a, 300}}, {a, a, a}, {300, a}},
      {"lower merged id wins (right)", {{a, b, 310}, {b, c, 305}}, {a, b, c}, {a, 305}},
      {"lower merged id wins (left)", {{a, b, 305}, {b, c, 310}}, {a, b, c}, {305, c}},
      {"new pair competes at once", {{b, c, 307}, {a, 307, 308}, {c, d, 309}}, {a, b, c, d}, {308, d}},
      {"all-ones merged id never merges", {{a, b, NO_MERGE}}, {a, b, a, b}, {a, b, a, b}},
      {"no merges at all", {}, {a, b, c, d, a}, {a, b, c, d, a}},
      {"chain to one id", {{a, b, 300}, {300, c, 301}, {301, d, 302}}, {a, b, c, d}, {302}},
  };
  for (const auto& cs : cases) {
    const MergeMap m = make_map(cs.merges);
    const auto pr = build_pair_ranks(m, 4096);
    for (const auto& [loop, got] : all_loops(m, pr.get(), cs.in)) {
      EXPECT_EQ(got, cs.expect) << cs.what << " / " << loop;
    }
  }
}

TEST(MergeLoops, ShortPieceOfSixteenBytes) {
  // "ab" x 8 with ab -> 300 and 300 300 -> 301: four 301s, then nothing.
  const MergeMap m = make_map({{a, b, 300}, {300, 300, 301}});
  const uint8_t piece[] = "abababababababab";
  uint32_t out[16];
  ASSERT_EQ(encode_short_piece(nullptr, nullptr, m, piece, 16, out), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], 301u);
  // The byte remapping gives the starting ids.
  std::array<uint32_t, 256> remap{};
  for (uint32_t i = 0; i < 256; ++i) remap[i] = 255 - i;
  const MergeMap m2 = make_map({{255 - a, 255 - b, 400}});
  ASSERT_EQ(encode_short_piece(remap.data(), nullptr, m2, piece, 3, out), 2u);
  EXPECT_EQ(out[0], 400u);
  EXPECT_EQ(out[1], 255 - a);
}

// The packed-key form: its pair-table path for pieces of up to eight bytes whose byte ids
// all fit the dense table, and the general merge for the rest, by the byte remapping.
TEST(MergeLoops, ShortKeyByRemapping) {
  struct Case {
    const char* what;
    uint32_t base;  // byte b has id base + b
  } cases[] = {{"ids in the dense table", 0}, {"ids past the dense table", 3000}};
  const uint8_t piece[] = "abababababababab";
  for (const auto& cs : cases) {
    std::array<uint32_t, 256> remap{};
    for (uint32_t i = 0; i < 256; ++i) remap[i] = cs.base + i;
    const uint32_t A = cs.base + a, B = cs.base + b;
    const MergeMap m = make_map({{A, B, 4000}, {B, A, 4001}, {4000, 4000, 4002}});
    const auto pr = build_pair_ranks(m, 8192);
    ASSERT_TRUE(pr);
    for (size_t len = 1; len < 16; ++len) {
      std::vector<uint32_t> in;
      for (size_t i = 0; i < len; ++i) in.push_back(remap[piece[i]]);
      const PackedKey k = pack_key(piece, len);
      for (const PairRanks* ranks : {pr.get(), static_cast<const PairRanks*>(nullptr)}) {
        uint32_t out[16];
        const size_t n = encode_short_key(remap.data(), ranks, m, k.lo, k.hi, len, out);
        EXPECT_EQ(std::vector<uint32_t>(out, out + n), reference_merge(m, in))
            << cs.what << ", " << len << " bytes" << (ranks ? ", pair table" : ", map");
      }
    }
  }
}

// Random merge sets over a few base ids, some merged ids past the dense table's reach, and
// random pieces of every length around the 16/32/33 boundaries, against the reference.
TEST(MergeLoops, RandomPiecesMatchReference) {
  std::mt19937_64 rng(12345);
  for (int round = 0; round < 40; ++round) {
    const uint32_t base[] = {a, b, c, d, 'e'};
    std::vector<uint32_t> ids(std::begin(base), std::end(base));
    std::vector<Merge> ms;
    // Merged ids are the priority; start them on either side of 2048.
    uint32_t next_id = round % 2 ? 300 : 2040;
    const int count = 10 + static_cast<int>(rng() % 60);
    MergeMap m;
    for (int i = 0; i < count; ++i) {
      const uint32_t l = ids[rng() % ids.size()], r = ids[rng() % ids.size()];
      if (m.contains(pair_key(l, r))) continue;
      m[pair_key(l, r)] = next_id;
      ids.push_back(next_id);
      next_id += 1 + static_cast<uint32_t>(rng() % 3);
    }
    const auto pr = build_pair_ranks(m, 1u << 16);
    ASSERT_TRUE(pr);
    for (int t = 0; t < 60; ++t) {
      const size_t lengths[] = {2, 15, 16, 17, 31, 32, 33, 34, 64, 200};
      const size_t len = t < 10 ? lengths[t] : 1 + rng() % 90;
      std::vector<uint32_t> in(len);
      const uint32_t alphabet = 1 + static_cast<uint32_t>(rng() % 5);  // small alphabets repeat
      for (auto& x : in) x = base[rng() % alphabet];
      const auto expect = reference_merge(m, in);
      for (const auto& [loop, got] : all_loops(m, pr.get(), in)) {
        ASSERT_EQ(got, expect) << "round " << round << " len " << len << " / " << loop;
      }
      // 32 ids and the same content plus one more take different regimes.
      if (len == 33) {
        std::vector<uint32_t> head(in.begin(), in.begin() + 32);
        MergeScratch s;
        std::vector<uint32_t> got = head;
        apply_merges(m, got, s);
        ASSERT_EQ(got, reference_merge(m, head));
      }
    }
  }
}

TEST(MergeLoops, ALongPieceLooksAtTheInterrupt) {
  // The loader's merge looks at an interrupt as it goes: it merges as the encoder's does
  // (pieces past a million ids make their nodes in steps), and a stop ends it, leaving the
  // scratch fit for the next piece.
  std::mt19937_64 rng(7);
  const MergeMap m = make_map({{a, b, 300}, {b, a, 301}, {300, 300, 302}, {302, a, 303}, {c, c, 304}, {304, 302, 305}});
  auto never = [] { return false; };
  Interrupt go_on(never);
  MergeScratch fresh, used;
  for (const size_t len : {size_t{300}, size_t{5000}, (size_t{1} << 20) + 3}) {
    std::vector<uint32_t> in(len);
    for (auto& x : in) x = "abc"[rng() % 3];
    std::vector<uint32_t> want = in, got = in, again = in;
    apply_merges(m, want, fresh);
    apply_merges(m, got, used, &go_on);
    EXPECT_EQ(got, want) << len;
    test::StoppedInterrupt stop;
    std::vector<uint32_t> stopped = in;
    EXPECT_THROW(apply_merges(m, stopped, used, stop.get()), Interrupted) << len;
    apply_merges(m, again, used, &go_on);
    EXPECT_EQ(again, want) << len;
  }
}

TEST(MergeLoops, ScratchIsReusedAcrossCalls) {
  const MergeMap m = make_map({{a, a, 300}, {300, 300, 301}});
  MergeScratch scratch;
  std::vector<uint32_t> s(1000, a);
  apply_merges(m, s, scratch);
  EXPECT_EQ(s, reference_merge(m, std::vector<uint32_t>(1000, a)));
  const size_t cap = scratch.nodes.capacity();
  std::vector<uint32_t> t(40, a);
  apply_merges(m, t, scratch);
  EXPECT_EQ(t, reference_merge(m, std::vector<uint32_t>(40, a)));
  EXPECT_EQ(scratch.nodes.capacity(), cap);  // never shrinks
}

}  // namespace
