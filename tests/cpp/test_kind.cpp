#include <gtest/gtest.h>

#include <random>
#include <string>

#include "pretok_test_util.hpp"
#include "pretokenize/kind.hpp"
#include "util/internal_error.hpp"

namespace quorvel {
namespace {

using testing::bytes_of;
using testing::Spans;

// Every rule of every kind has something to cut here: contractions, case changes, digit
// runs, CJK, combining marks, slashes, CR LF and space runs, a broken sequence and a
// character cut short by the end.
const std::string MIXED =
    "I'm HTTPServer's 1234567 \xE4\xB8\xAD\xE6\x96\x87\xE3\x81\x8B e\xCC\x81t\xC3\xA9 a/b//\r\n\r\n   x\t\n"
    "  !!? \xC5\xBF'S \xFF\xC3 OK \xF0\x9F\x98\x80\xF0\x9F";

// The pretokens of the kind's filler on path p: a record's end is the next one's start,
// the last one's the state's position.
Spans filler_spans(const PretokenizerKindInfo& k, FillPath p, const std::string& text) {
  Spans out;
  const ChunkFill fill = k.filler(p);
  const uint8_t* t = bytes_of(text);
  PretokenScanState st = fill_path_initial_state(p);
  PretokenRecord recs[PRETOKEN_CHUNK];
  for (uint64_t n = PRETOKEN_CHUNK; n == PRETOKEN_CHUNK;) {
    n = fill(t, text.size(), st, recs, PrefetchTarget{});
    for (uint64_t i = 0; i < n; ++i)
      out.emplace_back(recs[i].text_ptr - t, i + 1 < n ? static_cast<uint64_t>(recs[i + 1].text_ptr - t) : st.pos);
  }
  return out;
}

Spans step_spans(const PretokenizerKindInfo& k, const std::string& text) {
  Spans out;
  PretokenCursor c = make_cursor(bytes_of(text), text.size());
  for (PretokenRange r; (r = k.step(c)).found && out.size() <= text.size();) out.emplace_back(r.start, r.end);
  return out;
}

TEST(PretokenizerKinds, OneRowPerKindWhoseStepCutsAsItsFillers) {
  size_t row = 0;
  for (const PretokenizerKindInfo& k : pretokenizer_kinds()) {
    EXPECT_EQ(static_cast<size_t>(k.kind), row++) << k.name;
    EXPECT_EQ(&kind_info(k.kind), &k) << k.name;
    const Spans stepped = step_spans(k, MIXED);
    ASSERT_FALSE(stepped.empty()) << k.name;
    EXPECT_EQ(stepped.back().second, MIXED.size()) << k.name;
    for (FillPath p : ALL_FILL_PATHS) {
      if (!fill_path_available(p)) continue;
      EXPECT_EQ(filler_spans(k, p, MIXED), stepped) << k.name << " on " << fill_path_name(p);
    }
  }
}

// Malformed UTF-8 has no oracle: how each kind cuts it is pinned here (FNV-1a of the
// pretoken ends), as the rules cut it when their speed-ups began, with the Unicode 17.0
// classes (the random bytes hold code points new in 17.0). A change of the rules for
// such bytes must be made on purpose, with new digests.
TEST(PretokenizerKinds, MalformedBytesAreCutAsPinned) {
  const char* fragments[] = {"the", " the", "'s", " ", "\n", "\r\n", "123", "\xC3\xA9", "\xE4\xB8\xAD", "\x80",
                             "\xFF", "!!", " !", "\xF0\x9F\x98\x80", "\xCC\x81", "\xE2\x80\x83", "/", "\t", "A",
                             "\xD9\xA3", "\xC5\xBF", "Ab"};
  std::mt19937_64 rng(2026);
  std::string text;
  for (int i = 0; i < 100000; ++i) text += static_cast<char>(rng());
  while (text.size() < 250000) {
    if (rng() % 5 < 2) text += static_cast<char>(rng());
    else text += fragments[rng() % std::size(fragments)];
  }
  const uint64_t pinned[] = {
      0x0f66662ce453779full,  // R50k
      0x70172fdbb7f8c3bfull,  // Cl100k
      0xe73632227d46b4e3ull,  // Cl100kSingleDigit
      0x55eedf3c82e3482dull,  // Cl100kLetterMark
      0x70172fdbb7f8c3bfull,  // Cl100kNewlineRun: differs only at the end of a text
      0xd5a85ffae84dda0cull,  // CjkSequence
      0xa39529d6064434b1ull,  // O200k
      0xa84971750a0a1c14ull,  // O200kSingleDigit
  };
  ASSERT_EQ(std::size(pinned), pretokenizer_kinds().size());
  for (const PretokenizerKindInfo& k : pretokenizer_kinds()) {
    const Spans stepped = step_spans(k, text);
    uint64_t h = 0xcbf29ce484222325ull;
    for (const auto& span : stepped) h = (h ^ span.second) * 0x100000001b3ull;
    EXPECT_EQ(h, pinned[static_cast<size_t>(k.kind)]) << k.name;
    for (FillPath p : ALL_FILL_PATHS) {
      if (!fill_path_available(p)) continue;
      EXPECT_EQ(filler_spans(k, p, text), stepped) << k.name << " on " << fill_path_name(p);
    }
  }
}

// Every code point in context is cut alike by every kind's step and by its filler on
// every path the CPU has (the oracle tests compare the steps with the regex module).
TEST(PretokenizerKinds, EveryCodePointIsCutAlikeOnEveryPath) {
  for (const std::string& text : testing::every_code_point_texts()) {
    for (const PretokenizerKindInfo& k : pretokenizer_kinds()) {
      const Spans stepped = step_spans(k, text);
      for (FillPath p : ALL_FILL_PATHS) {
        if (!fill_path_available(p)) continue;
        EXPECT_TRUE(filler_spans(k, p, text) == stepped) << k.name << " on " << fill_path_name(p);
      }
    }
  }
}

TEST(PretokenizerKinds, SettingAKindPicksItsFillerAndAnUnknownOneFailsOnUse) {
  PickedPretokenizer picked;
  EXPECT_EQ(picked.kind(), PretokenizerKind::R50k);
  EXPECT_EQ(picked.filler(), chunk_filler(PretokenizerKind::R50k));
  for (const PretokenizerKindInfo& k : pretokenizer_kinds()) {
    picked = k.kind;
    EXPECT_EQ(picked.filler(), k.filler(best_fill_path())) << k.name;
  }
  const size_t unknown = pretokenizer_kinds().size();
  picked = static_cast<PretokenizerKind>(unknown);  // setting it is no error
  try {
    picked.filler();
    ADD_FAILURE() << "an unknown kind has a filler";
  } catch (const InternalError& e) {
    EXPECT_NE(std::string(e.what()).find("kind " + std::to_string(unknown) + " (unknown)"), std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace quorvel
