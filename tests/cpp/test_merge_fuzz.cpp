// Differential fuzzing of the merge loops against the loops they replaced (the scan and
// the binary heap, kept as detail::reference_merge): random merge sets, random pieces and
// long runs, and the real r50k / cl100k / o200k ranks. QUORVEL_FUZZ_ITERATIONS runs longer,
// QUORVEL_FUZZ_SEED picks another seed; a failure names the seed and the iteration.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bpe/encode.hpp"
#include "bpe/merge.hpp"
#include "bpe/merge_internal.hpp"
#include "bpe/tokenizer.hpp"
#include "bpe/worker_tokenizer.hpp"
#include "load_tokenizer/tiktoken.hpp"
#include "platform/cpu_features.hpp"
#include "pretokenize/kind.hpp"
#include "pretokenize/pretoken_record.hpp"
#include "pretokenize/pretokenize.hpp"

using namespace quorvel;

namespace {

uint64_t fuzz_seed(uint64_t fallback) {
  const char* s = std::getenv("QUORVEL_FUZZ_SEED");
  return s ? std::strtoull(s, nullptr, 10) : fallback;
}

int fuzz_iterations(int normal, int sanitized) {
  if (const char* n = std::getenv("QUORVEL_FUZZ_ITERATIONS")) return std::atoi(n);
  return std::getenv("QUORVEL_SANITIZED") ? sanitized : normal;
}

std::string show(const std::vector<uint32_t>& v) {
  std::ostringstream o;
  o << v.size() << " ids:";
  for (size_t i = 0; i < v.size() && i < 48; ++i) o << ' ' << v[i];
  if (v.size() > 48) o << " ...";
  return o.str();
}

// Shapes of merge sets the loops must agree on whatever the vocabulary looks like.
enum class Shape {
  Increasing,  // every merged id above both parts: a trained vocabulary
  Arbitrary,   // merged ids in any order, some below their parts
  Shared,      // several pairs merge into one id
  Wide,        // merged ids past 2^22: no pair table, the queue's map of lists
};

struct Synthetic {
  MergeMap merges;
  std::vector<uint32_t> base;
};

Synthetic random_merges(std::mt19937_64& rng, Shape shape) {
  Synthetic s;
  const uint32_t base_count = 2 + static_cast<uint32_t>(rng() % 5);
  for (uint32_t i = 0; i < base_count; ++i) s.base.push_back(97 + i);
  std::vector<uint32_t> ids = s.base;
  const int count = 5 + static_cast<int>(rng() % 80);
  uint32_t next_id = shape == Shape::Wide ? (uint32_t{1} << 22) + 7 : (rng() % 2 ? 300 : 2040);
  for (int i = 0; i < count; ++i) {
    const uint32_t l = ids[rng() % ids.size()], r = ids[rng() % ids.size()];
    if (s.merges.contains(pair_key(l, r))) continue;
    uint32_t m;
    switch (shape) {
      case Shape::Arbitrary: m = 256 + static_cast<uint32_t>(rng() % 4000); break;
      case Shape::Shared:
        m = ids.size() > s.base.size() && rng() % 3 == 0 ? ids[s.base.size() + rng() % (ids.size() - s.base.size())]
                                                         : next_id++;
        break;
      default: m = next_id; next_id += 1 + static_cast<uint32_t>(rng() % 3);
    }
    if (m == NO_MERGE) continue;
    s.merges[pair_key(l, r)] = m;
    ids.push_back(m);
  }
  return s;
}

// A piece over the base ids: random, one id repeated, a short period repeated, or runs.
std::vector<uint32_t> random_piece(std::mt19937_64& rng, const std::vector<uint32_t>& base, size_t n) {
  std::vector<uint32_t> p(n);
  const uint32_t alphabet = 1 + static_cast<uint32_t>(rng() % base.size());
  switch (rng() % 4) {
    case 0:
      for (auto& x : p) x = base[rng() % alphabet];
      break;
    case 1:
      for (auto& x : p) x = base[0];
      break;
    case 2: {
      std::vector<uint32_t> period(1 + rng() % 5);
      for (auto& x : period) x = base[rng() % alphabet];
      for (size_t i = 0; i < n; ++i) p[i] = period[i % period.size()];
      break;
    }
    default:
      for (size_t i = 0; i < n;) {
        const uint32_t id = base[rng() % alphabet];
        for (size_t run = 1 + rng() % 40; run > 0 && i < n; --run) p[i++] = id;
      }
  }
  return p;
}

// The loops of every tier with a pair table, called directly whatever tier is in effect:
// the scalar ones, and the vector loops (AVX-512 up to 255 ids, AVX2 up to 64) where the
// processor has them.
template <class Where>
void expect_tier_loops_match(const PairRanks& pr, const std::vector<uint32_t>& in, const std::vector<uint32_t>& want,
                             MergeScratch& scratch, Where where) {
  std::vector<uint32_t> got = in;
  got.resize(detail::scalar_merge_with_pair_ranks(pr, got.data(), got.size(), scratch));
  ASSERT_EQ(got, want) << "scalar loops, " << where();
  for (const bool avx512 : {true, false}) {
    if (!(avx512 ? cpu::has_avx512_tier() : cpu::has_avx2_tier()) || in.size() > detail::vector_merge_limit(avx512))
      continue;
    got = in;
    got.resize(detail::vector_merge_with_pair_ranks(pr, got.data(), got.size(), avx512));
    ASSERT_EQ(got, want) << (avx512 ? "AVX-512" : "AVX2") << " loop, " << where();
  }
}

size_t piece_length(std::mt19937_64& rng, int iter) {
  if (iter % 50 == 0) return 2000 + rng() % 20000;
  if (iter % 4 == 0) return 33 + rng() % 700;
  return 2 + rng() % 40;
}

TEST(MergeFuzz, SyntheticRanksMatchTheReplacedLoops) {
  const uint64_t seed = fuzz_seed(777);
  std::mt19937_64 rng(seed);
  // One scratch for everything: what a piece leaves in the queue must not reach the next.
  MergeScratch scratch, ref_scratch;
  const int iterations = fuzz_iterations(2000, 400);
  for (int iter = 0; iter < iterations; ++iter) {
    const Shape shape = static_cast<Shape>(iter % 4);
    const Synthetic syn = random_merges(rng, shape);
    const auto pr = build_pair_ranks(syn.merges, 1u << 16);
    for (int t = 0; t < 4; ++t) {
      const std::vector<uint32_t> in = random_piece(rng, syn.base, piece_length(rng, iter * 4 + t));
      std::vector<uint32_t> want = in;
      want.resize(detail::reference_merge(syn.merges, want.data(), want.size(), ref_scratch));
      const auto where = [&] {
        return "seed " + std::to_string(seed) + " iteration " + std::to_string(iter) + " shape " +
               std::to_string(static_cast<int>(shape)) + " piece " + show(in);
      };
      std::vector<uint32_t> got = in;
      apply_merges(syn.merges, got, scratch);
      ASSERT_EQ(got, want) << "apply_merges, " << where();
      got = in;
      got.resize(detail::queue_merge_map(syn.merges, got.data(), got.size(), scratch));
      ASSERT_EQ(got, want) << "queue on any length, " << where();
      if (pr) {
        got = in;
        apply_merges_with_pair_ranks(*pr, got, scratch);
        ASSERT_EQ(got, want) << "pair ranks, " << where();
        expect_tier_loops_match(*pr, in, want, scratch, where);
        got = in;
        got.resize(detail::reference_merge_with_pair_ranks(*pr, got.data(), got.size(), ref_scratch));
        ASSERT_EQ(got, want) << "reference with pair ranks, " << where();
      }
    }
  }
}

std::string data_file(const std::string& rel) {
  const char* dir = std::getenv("QUORVEL_TEST_DATA");
  if (!dir) return {};
  const std::string p = std::string(dir) + "/" + rel;
  return access(p.c_str(), R_OK) == 0 ? p : std::string();
}

std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream o;
  o << f.rdbuf();
  return o.str();
}

// Pieces of real text and of the shapes that make merges long: runs of one byte, digits,
// random bytes, and slices of the corpus.
std::string real_piece(std::mt19937_64& rng, const std::string& corpus, size_t n, int kind) {
  std::string s(n, ' ');
  switch (kind) {
    case 0: s.assign(n, "a \n0x"[rng() % 5]); break;
    case 1:
      for (auto& c : s) c = static_cast<char>('0' + rng() % 10);
      break;
    case 2:
      for (auto& c : s) c = static_cast<char>(rng());
      break;
    default:
      if (corpus.size() > n) {
        const size_t at = rng() % (corpus.size() - n);
        s = corpus.substr(at, n);
      }
  }
  return s;
}

// English, then the scripts whose words make long pieces.
std::string real_corpus() {
  std::string corpus;
  if (const std::string big = data_file("corpus/en/big.txt"); !big.empty()) corpus = read_all(big).substr(0, 2000000);
  for (const char* lang : {"russian", "chinese", "hindi", "thai"}) {
    const std::string p = data_file(std::string("corpus/wikipedia_mars/") + lang + ".utf8.txt");
    if (!p.empty()) corpus += read_all(p);
  }
  return corpus;
}

std::vector<uint32_t> remapped(const Tokenizer& tok, const std::string& piece) {
  std::vector<uint32_t> in(piece.size());
  for (size_t i = 0; i < piece.size(); ++i) {
    const uint8_t b = static_cast<uint8_t>(piece[i]);
    in[i] = tok.remap() ? tok.remap()[b] : b;
  }
  return in;
}

class RealRanks : public ::testing::TestWithParam<const char*> {};

struct PieceDraw {
  int kind;
  size_t n;
};

// Draws pieces of real text (kind and length from draw(iter, rng)) and checks the merge
// loops against the reference loop: the pair table always, the merge map where
// with_map(iter, bytes) holds, the short-piece scan for pieces of up to 16 bytes.
template <class Draw, class WithMap>
void expect_real_pieces_match(const char* rank_file, uint64_t default_seed, Draw draw, WithMap with_map) {
  const std::string path = data_file(std::string("tiktoken/") + rank_file);
  if (path.empty()) GTEST_SKIP() << "QUORVEL_TEST_DATA is not set or lacks " << rank_file;
  auto loaded = load_tiktoken(path);
  ASSERT_TRUE(loaded.ok()) << report_text(loaded.error());
  const Tokenizer& tok = loaded.value();
  ASSERT_TRUE(tok.pair_ranks) << "the real rank files all have a pair table";
  const std::string corpus = real_corpus();
  const uint64_t seed = fuzz_seed(default_seed);
  std::mt19937_64 rng(seed);
  MergeScratch scratch, ref_scratch;
  const int iterations = fuzz_iterations(1500, 200);
  for (int iter = 0; iter < iterations; ++iter) {
    auto [kind, n] = draw(iter, rng);
    if (kind == 3) n = std::min<size_t>(n, corpus.size() / 2 + 1);
    const std::string piece = real_piece(rng, corpus, n, kind);
    const std::vector<uint32_t> in = remapped(tok, piece);
    std::vector<uint32_t> want = in;
    want.resize(detail::reference_merge_with_pair_ranks(*tok.pair_ranks, want.data(), want.size(), ref_scratch));
    const auto where = [&] {
      return std::string(rank_file) + " seed " + std::to_string(seed) + " iteration " + std::to_string(iter) +
             " kind " + std::to_string(kind) + " piece " + show(in);
    };
    std::vector<uint32_t> got = in;
    apply_merges_with_pair_ranks(*tok.pair_ranks, got, scratch);
    ASSERT_EQ(got, want) << "pair ranks, " << where();
    expect_tier_loops_match(*tok.pair_ranks, in, want, scratch, where);
    if (with_map(iter, piece.size())) {
      got = in;
      apply_merges(*tok.merges, got, scratch);
      ASSERT_EQ(got, want) << "merge map, " << where();
    }
    if (piece.size() <= 16) {
      uint32_t ids[16];
      const size_t k = encode_short_piece(tok.remap(), tok.pair_ranks.get(), *tok.merges,
                                          reinterpret_cast<const uint8_t*>(piece.data()), piece.size(), ids);
      ASSERT_EQ(std::vector<uint32_t>(ids, ids + k), want) << "short piece, " << where();
      if (piece.size() < 16) {
        const PackedKey key = pack_key(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
        const size_t kn = encode_short_key(tok.remap(), tok.pair_ranks.get(), *tok.merges, key.lo, key.hi,
                                           piece.size(), ids);
        ASSERT_EQ(std::vector<uint32_t>(ids, ids + kn), want) << "short key, " << where();
      }
    }
  }
}

TEST_P(RealRanks, PiecesMatchTheReplacedLoops) {
  expect_real_pieces_match(
      GetParam(), 31337,
      [](int iter, std::mt19937_64& rng) {
        // Mostly the lengths of real pretokens; now and then a long run of a megabyte's kind.
        const int kind = iter % 5 == 4 ? 3 : iter % 5;
        const size_t n = iter % 300 == 7 ? 200000 : iter % 10 == 0 ? 33 + rng() % 3000 : 1 + rng() % 40;
        return PieceDraw{kind, n};
      },
      [](int iter, size_t bytes) { return bytes <= 16 || iter % 20 == 0; });
}

// Pieces of 33-255 bytes, the lengths of the small heap (long words of Hindi, Thai and
// Chinese, runs, digits, random bytes), through the pair table and the map.
TEST_P(RealRanks, SmallHeapLengthsMatchTheReplacedLoops) {
  expect_real_pieces_match(
      GetParam(), 4242,
      [](int iter, std::mt19937_64& rng) {
        const int kind = iter % 2 ? 3 : iter / 2 % 3;
        size_t n = 33 + rng() % 223;
        if (iter % 50 == 0) n = iter % 100 ? 255 : 33;
        return PieceDraw{kind, n};
      },
      [](int, size_t) { return true; });
}

// Texts of random bytes among pieces of real text, each encoded twice on one fresh worker
// copy (seeded cache: new valid pieces are cached as they come, invalid ones never): the
// ids are those of each pretoken of the tokenizer's own splitter merged alone by the
// reference loops.
TEST_P(RealRanks, RandomBytesEncodeAsEachPretokenMergedAlone) {
  const std::string path = data_file(std::string("tiktoken/") + GetParam());
  if (path.empty()) GTEST_SKIP() << "QUORVEL_TEST_DATA is not set or lacks " << GetParam();
  auto loaded = load_tiktoken(path);
  ASSERT_TRUE(loaded.ok()) << report_text(loaded.error());
  const Tokenizer& model = loaded.value();
  std::string corpus;
  for (const char* lang : {"russian", "chinese", "hindi"}) {
    const std::string p = data_file(std::string("corpus/wikipedia_mars/") + lang + ".utf8.txt");
    if (!p.empty()) corpus += read_all(p).substr(0, 200000);
  }
  const uint64_t seed = fuzz_seed(4242);
  std::mt19937_64 rng(seed);
  MergeScratch scratch;
  const ChunkFill fill = model.pretokenizer_kind.filler();
  const int iterations = fuzz_iterations(24, 6);
  Tokenizer tok = new_worker_tokenizer(model, 1 << 20);
  for (int iter = 0; iter < iterations; ++iter) {
    std::string text;
    const size_t n = iter == 1 ? 300000 : rng() % 20000;
    while (text.size() < n) {
      const size_t k = 1 + rng() % 24;
      text += real_piece(rng, corpus, k, rng() % 4 == 0 ? 3 : 2);
    }
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    std::vector<uint32_t> want;
    PretokenScanState state = initial_scan_state();
    PretokenRecord recs[PRETOKEN_CHUNK];
    for (;;) {
      const uint64_t count = fill(p, text.size(), state, recs, PrefetchTarget{});
      for (uint64_t i = 0; i < count; ++i) {
        const PretokenRecord& r = recs[i];
        const size_t len = (r.key_lo | r.key_hi) != 0 ? (r.key_hi >> 56) : r.hash_or_len;
        std::vector<uint32_t> sym(len);
        for (size_t b = 0; b < len; ++b) sym[b] = model.remap() ? model.remap()[r.text_ptr[b]] : r.text_ptr[b];
        sym.resize(detail::reference_merge_with_pair_ranks(*model.pair_ranks, sym.data(), sym.size(), scratch));
        to_token_ids(model.to_token(), sym.data(), sym.size());
        want.insert(want.end(), sym.begin(), sym.end());
      }
      if (count < PRETOKEN_CHUNK) break;
    }
    for (const char* pass : {"first", "second"}) {
      IdBuffer out;
      encode_text(tok, p, text.size(), out);
      ASSERT_EQ(std::vector<uint32_t>(out.begin(), out.end()), want)
          << GetParam() << " " << pass << " seed " << seed << " iteration " << iter;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, RealRanks,
                         ::testing::Values("r50k_base.tiktoken", "cl100k_base.tiktoken", "o200k_base.tiktoken"),
                         [](const auto& param_info) {
                           std::string s = param_info.param;
                           return s.substr(0, s.find('_'));
                         });

}  // namespace
