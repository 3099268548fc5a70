// BPE training internals: the per-word merge with its pair bookings, the parallel form
// against the sequential one, and the merge loop's tie-breaking modes.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "bpe_train/apply_merge.hpp"
#include "bpe_train/merge_loop.hpp"
#include "bpe_train/words.hpp"
#include "interrupt_test_util.hpp"
#include "util/internal_error.hpp"
#include "util/progress_bar.hpp"

namespace quorvel {
namespace {

using Ids = std::vector<uint32_t>;
using Deltas = std::map<std::pair<uint32_t, uint32_t>, int64_t>;

TrainingInput input_of(const std::vector<std::pair<Ids, uint64_t>>& words) {
  TrainingInput in;
  for (const auto& [ids, count] : words) {
    in.words.words.push_back({in.words.ids.size(), ids.size(), count});
    in.words.ids.insert(in.words.ids.end(), ids.begin(), ids.end());
  }
  for (uint32_t w = 0; w < words.size(); ++w) {
    const Ids& x = words[w].first;
    for (size_t i = 0; i + 1 < x.size(); ++i) {
      PairState& s = in.pairs[pair_key(x[i], x[i + 1])];
      if (s.words.empty() || s.words.back() != w) s.words.push_back(w);
      s.priority += static_cast<int64_t>(words[w].second);
      s.queued = true;
    }
  }
  return in;
}

Ids word_of(TrainingInput& in, uint32_t w) {
  const uint32_t* x = in.words.word_ids(w);
  return Ids(x, x + in.words.words[w].len);
}

// Merges (left, right) into X and returns the change of every pair the merge booked.
Deltas merge(TrainingInput& in, uint32_t left, uint32_t right, uint32_t X) {
  std::vector<TouchedPair> touched;
  apply_merge(in.words, in.pairs, left, right, X, 1, touched);
  Deltas out;
  for (const TouchedPair& t : touched) {
    const PairState& s = *t.state;
    EXPECT_EQ(&s, &in.pairs[t.pair]);
    EXPECT_TRUE(s.queued);
    out[{uint32_t(t.pair >> 32), uint32_t(t.pair)}] = s.priority - (t.queued ? t.priority : 0);
  }
  return out;
}

TEST(ApplyMerge, WorkedWords) {
  constexpr uint32_t a = 1, b = 2, c = 3, d = 4, X = 9;
  const int64_t n = 5;
  struct Case {
    Ids before;
    uint32_t left, right;
    Ids after;
    Deltas deltas;
    std::vector<std::pair<uint32_t, uint32_t>> gained;
  } cases[] = {
      {{a, b, c}, a, b, {X, c}, {{{b, c}, -n}, {{X, c}, n}}, {{X, c}}},
      {{c, a, b}, a, b, {c, X}, {{{c, a}, -n}, {{c, X}, n}}, {{c, X}}},
      {{c, a, b, d}, a, b, {c, X, d}, {{{c, a}, -n}, {{c, X}, n}, {{b, d}, -n}, {{X, d}, n}}, {{c, X}, {X, d}}},
      {{a, b, a, b}, a, b, {X, X}, {{{b, a}, -n}, {{X, a}, 0}, {{X, X}, n}}, {{X, a}, {X, X}}},
      {{a, b}, a, b, {X}, {}, {}},
      {{a, a, a}, a, a, {X, a}, {{{a, a}, -n}, {{X, a}, n}}, {{X, a}}},
      {{a, a, a, a}, a, a, {X, X}, {{{a, a}, -n}, {{X, a}, 0}, {{X, X}, n}}, {{X, a}, {X, X}}},
      {{a, a, a, a, a}, a, a, {X, X, a}, {{{a, a}, -2 * n}, {{X, a}, n}, {{X, X}, n}}, {{X, a}, {X, X}}},
  };
  for (const Case& k : cases) {
    TrainingInput in = input_of({{k.before, n}, {{a}, n}});
    in.pairs[pair_key(k.left, k.right)].words.push_back(1);  // a listed word of one id is skipped
    EXPECT_EQ(merge(in, k.left, k.right, X), k.deltas);
    EXPECT_EQ(word_of(in, 0), k.after);
    std::set<std::pair<uint32_t, uint32_t>> gained;
    for (const auto& [pair, s] : in.pairs)
      if ((pair >> 32) == X || uint32_t(pair) == X) gained.insert({uint32_t(pair >> 32), uint32_t(pair)});
    EXPECT_EQ(gained, std::set(k.gained.begin(), k.gained.end()));
    for (const auto& p : k.gained) EXPECT_EQ(in.pairs[pair_key(p.first, p.second)].words, Ids{0});
    EXPECT_TRUE(in.pairs[pair_key(k.left, k.right)].words.empty());
  }
  TrainingInput in = input_of({{{a, b}, 1}});
  std::vector<TouchedPair> touched;
  EXPECT_THROW(apply_merge(in.words, in.pairs, b, a, X, 1, touched), InternalError);
}

TEST(ApplyMerge, ParallelEqualsSequential) {
  const size_t k = kParallelMergeWords;
  for (size_t n_words : {k - 1, k, 3 * k + 5}) {
    std::vector<std::pair<Ids, uint64_t>> words;
    for (uint32_t w = 0; w < n_words; ++w) {
      Ids ids;
      for (uint32_t i = 0; i < 3 + w % 9; ++i) ids.push_back((w * 7 + i * i) % 3 + 1);
      words.push_back({ids, w + 1u});
    }
    // The reference: every word merged on its own (a set of one word is never split).
    Deltas want;
    std::vector<Ids> want_words;
    for (uint32_t w = 0; w < n_words; ++w) {
      TrainingInput one = input_of({words[w]});
      if (one.pairs.contains(pair_key(1, 2)))
        for (const auto& [p, v] : merge(one, 1, 2, 7)) want[p] += v;
      want_words.push_back(word_of(one, 0));
    }
    TrainingInput par = input_of(words);
    EXPECT_EQ(merge(par, 1, 2, 7), want) << n_words << " words";
    for (uint32_t w = 0; w < n_words; ++w) EXPECT_EQ(word_of(par, w), want_words[w]);
    // Every word now holding a pair with the new id is listed for it.
    for (uint32_t w = 0; w < n_words; ++w) {
      const Ids x = word_of(par, w);
      for (size_t i = 0; i + 1 < x.size(); ++i) {
        if (x[i] != 7 && x[i + 1] != 7) continue;
        const auto& set = par.pairs[pair_key(x[i], x[i + 1])].words;
        EXPECT_TRUE(std::binary_search(set.begin(), set.end(), w));
      }
    }
  }
}

// Words as pretoken counts: some, " corpus" and " bytes" once each.
TrainingResult train(const std::vector<std::string>& pretokens, uint64_t vocab_size, TieBreaking mode,
                     std::vector<std::string> specials = {"<s>"}) {
  PretokenCounts counts;
  for (const std::string& p : pretokens) counts.add_owned(std::string_view(p));
  return learn_merges(prepare_training(std::move(counts)), specials, vocab_size, mode);
}

using Merges = std::vector<std::pair<std::string, std::string>>;

TEST(LearnMerges, TieBreakingModes) {
  const std::vector<std::string> words{"some", " corpus", " bytes"};
  const std::pair<TieBreaking, Merges> cases[] = {
      {TieBreaking::HuggingFace, {{"b", "y"}, {"c", "o"}, {"e", "s"}, {"m", "e"}, {"o", "me"}}},
      {TieBreaking::RawTokenIds, {{" ", "b"}, {" ", "c"}, {"e", "s"}, {"m", "e"}, {"o", "r"}}},
      {TieBreaking::AssembledBytes, {{" ", "b"}, {" ", "c"}, {" b", "y"}, {" by", "t"}, {" byt", "e"}}},
  };
  for (const auto& [mode, want] : cases) {
    TrainingResult r = train(words, 262, mode);
    EXPECT_EQ(r.merges, want) << int(mode);
    ASSERT_EQ(r.vocab.size(), 262u);
    EXPECT_EQ(r.vocab[256], "<s>");
    EXPECT_EQ(r.vocab[257], want[0].first + want[0].second);
  }
}

TEST(LearnMerges, StopsAtVocabSizeOrEmptyQueue) {
  // vocab_size reached exactly, or below the base vocabulary: no merge.
  EXPECT_EQ(train({"ab"}, 258, TieBreaking::HuggingFace).vocab.size(), 258u);
  TrainingResult small = train({"ab"}, 10, TieBreaking::HuggingFace, {"a", "a"});
  EXPECT_EQ(small.vocab.size(), 258u);
  EXPECT_TRUE(small.merges.empty());
  // The queue runs empty first: one pair, one merge.
  EXPECT_EQ(train({"ab"}, 1000, TieBreaking::HuggingFace).vocab.size(), 258u);
  // A run of three: (a, a) books -1 for itself and is pushed back with a negative count,
  // but a pair is merged once; pairs of count 0 are merged.
  TrainingResult run = train({"aaa"}, 1000, TieBreaking::HuggingFace, {});
  EXPECT_EQ(run.merges, (Merges{{"a", "a"}, {"aa", "a"}}));
  EXPECT_EQ(run.vocab.size(), 258u);
  // A run of four: (aa, a) of count 0 is learned, (a, a) of count -1 is not learned again.
  for (TieBreaking mode : {TieBreaking::HuggingFace, TieBreaking::RawTokenIds, TieBreaking::AssembledBytes}) {
    TrainingResult four = train({"aaaa"}, 300, mode, {});
    EXPECT_EQ(four.merges, (Merges{{"a", "a"}, {"aa", "aa"}, {"aa", "a"}})) << int(mode);
    EXPECT_EQ(four.vocab.size(), 259u) << int(mode);
  }
}

TEST(PrepareTraining, AStopEndsIt) {
  test::StoppedInterrupt stop;
  PretokenCounts counts;
  for (const char* w : {"some", " corpus", " bytes"}) counts.add_owned(std::string_view(w));
  EXPECT_THROW((void)prepare_training(std::move(counts), stop.get()), Interrupted);
}

TEST(LearnMerges, ByteCharRanks) {
  const std::vector<uint32_t> r = byte_char_ranks();
  const std::pair<uint32_t, uint32_t> cases[] = {{33, 0},  {126, 93}, {161, 94},  {172, 105}, {174, 106}, {255, 187},
                                                 {0, 188}, {32, 220}, {127, 221}, {160, 254}, {173, 255}};
  for (const auto& [byte, rank] : cases) EXPECT_EQ(r[byte], rank) << byte;
}

TEST(ProgressBar, RendersTheTemplate) {
  ProgressBar bar(8, "[{elapsed_precise}] [{bar}] {pos}/{len} ({eta}) {other}");
  std::string full, empty;
  for (int i = 0; i < 40; ++i) full += "\xE2\x96\x88", empty += "\xE2\x96\x91";
  EXPECT_EQ(bar.render(), "[00:00:00] [" + empty + "] 0/8 (0s) {other}");
  bar.set_position(2);
  EXPECT_EQ(bar.render().substr(0, 12 + 30), "[00:00:00] [" + full.substr(0, 30));  // 10 of 40 cells
  bar.finish();
  EXPECT_EQ(bar.render(), "[00:00:00] [" + full + "] 8/8 (0s) {other}");
}

}  // namespace
}  // namespace quorvel
