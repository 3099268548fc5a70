#include <gtest/gtest.h>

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
