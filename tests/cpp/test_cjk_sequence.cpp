// The CJK-sequence pretokenizer: the rule table, every hash path and the step against the
// rules, records and their limits, reading nothing past the text, long and malformed
// input, and the regex module (running the three Split steps in sequence) as the oracle.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pretok_test_util.hpp"
#include "pretokenize/fast/cjk_sequence.hpp"
#include "pretokenize/kind.hpp"

namespace quorvel {
namespace {

using testing::bytes_of;
using testing::Spans;

// Builds the reference answer for the other helpers. Each call to the rule function starts where
// the previous pretoken ended, so the spans touch, begin at 0 and, unless a bad end stops the
// loop, reach the end of the text. Empty text gives no spans.
Spans rule_spans(const std::string& text) {
  Spans out;
  const uint8_t* t = bytes_of(text);
  for (uint64_t s = 0; s < text.size();) {
    const uint64_t e = cjk_sequence_pretoken_end(t, text.size(), s);
    // An end at or before the start would keep the loop from advancing, and one past the text
    // would be a span outside it. Either is recorded as a failure, and the spans found so far are
    // returned.
    if (e <= s || e > text.size()) {
      ADD_FAILURE() << "bad end " << e << " at " << s;
      break;
    }
    out.emplace_back(s, e);
    s = e;
  }
  return out;
}

// Runs the one-pretoken-at-a-time step from `from`. The cursor keeps the whole text and only its
// position moves, so the offsets stay absolute and compare directly with a tail of rule_spans. For
// that comparison `from` has to be a pretoken boundary.
Spans step_spans(const std::string& text, uint64_t from = 0) {
  Spans out;
  PretokenCursor c;
  c.text = bytes_of(text);
  c.len = text.size();
  c.state.pos = from;
  for (PretokenRange r; (r = cjk_sequence_next_pretoken(c)).found;) {
    out.emplace_back(r.start, r.end);
    // A pretoken takes at least one byte, so a text of n bytes has at most n of them. More means
    // the step returns empty or repeated ranges, and without this check the loop would not end.
    if (out.size() > text.size()) {
      ADD_FAILURE() << "the step does not stop";
      break;
    }
  }
  // Checked apart from the spans: when the step reports nothing found, the cursor must stand at
  // the end of the text, also when it started there or the text is empty.
  EXPECT_EQ(c.state.pos, text.size());
  return out;
}

// Every hash path of the filler and the step give the rules' pretokens; returns them.
std::vector<std::string> pretokens_on_every_path(const std::string& text) {
  const Spans want = rule_spans(text);
  for (FillPath p : ALL_FILL_PATHS) {
    // Paths that are not available are skipped without a failure, so a run proves only the paths
    // that exist where it runs.
    if (!fill_path_available(p)) continue;
    EXPECT_EQ(testing::fill_spans(cjk_sequence_fill_chunk_path, p, text), want)
        << fill_path_name(p) << ": " << testing::hex_dump(text);
  }
  EXPECT_EQ(step_spans(text), want) << testing::hex_dump(text);
  // The returned pieces come from the rules, not from a path. A caller that compares them with a
  // table tests the rules, while a path that disagrees with the rules has already been reported
  // above.
  return testing::pieces(text, want);
}

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& p : v) s += p;
  return s;
}

// Each row is input and expected answer at once: its pieces joined are the text, and the split
// must give the same pieces back. A row therefore cannot leave a byte of its text unaccounted for.
TEST(CjkSequenceRules, PretokensOfTheRuleTable) {
  // Digits and CJK runs are split off before the other rules look at the text, and that decides
  // the spaces: in "x", " ", " y" the last space joins the letter, but before a CJK character both
  // spaces stay together, as they end their piece. Literals are broken before letters such as "b"
  // because a hex escape would take them in as digits, and texts holding a NUL need an explicit
  // length. In the malformed rows C1 A1 reads as U+0061, a letter, and C0 8A as U+000A, a line
  // feed.
  const std::vector<std::vector<std::string>> rows = {
      {"a", "  ", "1"},
      {"Hello", " world"},
      {"123", "456", "7"},
      {"12", "a", "34"},
      {"x", "\xC2\xB2\xC2\xB3\xC2\xB9", "\xE2\x81\xB4"},
      {"hello", ",", " world", "!", " (", "test", ")"},
      {"don", "'t"},
      {"_init", "__"},
      {"#tag", "_name"},
      {"$", "100"},
      {"(abc", ")def"},
      {"((", "abc"},
      {" .", "abc"},
      {".ABC", ".def"},
      {".", "\xC3\xA9"},
      {"..", "abc"},
      {" ", " hi"},
      {"  ", " ."},
      {"\t", "\t", "."},
      {"\t", "\tabc"},
      {"x", "\n\n", "y"},
      {"a", " \n", " b"},
      {"a", " \n", " ", "1"},
      {"  \n\n", " ", " x"},
      {" ??\n\n", "x"},
      {" .\n", " ."},
      {"a",
       "\xE3\x80\x80"
       "b"},
      {"\xC2\xA0",
       "\xC2\xA0"
       "b"},
      {"a", "\xC2\x85\n", "b"},
      {std::string("\x00\x01", 2),
       "\x02"
       "abc"},
      {"a\xCC\x81"
       "b"},
      {"e\xCC\x81"},
      {".", "\xCC\x81"},
      {"\xE4\xBD\xA0\xE5\xA5\xBD", "123", "\xE4\xB8\x96\xE7\x95\x8C"},
      {"hello", "  ", "\xE4\xB8\x96\xE7\x95\x8C"},
      {" ", "\xE4\xB8\xAD"},
      {"\xE4\xB8\xAD", "\xE3\x83\xBB"},
      {"\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88", "\xE3\x83\xBB", "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88"},
      {"\xE6\x9D\xB1\xE4\xBA\xAC\xE3\x82\xBF\xE3\x83\xAF\xE3\x83\xBC", "\xEF\xBC\x92\xEF\xBC\x90\xEF\xBC\x92",
       "\xEF\xBC\x94", "\xE5\xB9\xB4"},
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xEF\xBC\x8C", "\xE6\xB5\x8B\xE8\xAF\x95"},
      {"\xE3\x81\xAE\xE3\x81\xAF", "\xE3\x80\x81\xE3\x80\x82"},
      {"\xE3\x81\x80\xE3\x81\x81"},                  // U+3040 (unassigned) prefixes kana
      {"\xE3\x81\x80", "\xE3\x82\x97\xE3\x82\x99"},  // U+3040, U+3097 U+3099
      {"ab", "\xE3\x80\x81", "cd"},
      {"\xEF\xBC\x81", "abc"},
      {"\xE4\xB8\xAD", "\xCC\x81"},                  // a mark after a CJK run
      {"\xE3\x81\x8B\xE3\x82\x99", "\xE3\x82\x9B"},  // U+3099 joins, U+309B is punctuation
      {"a", "\xE4\xB8\xAD", " ", "\xE4\xB8\xAD", "!"},
      {"1", "\xE4\xB8\xAD", "2"},
      {"abc", "\xE3\x81\x82", "def"},
      {"a", "!!\r\n", "1"},
      {"x", " \n", "\xE4\xB8\xAD"},
      {"x", "  ", "\xE4\xB8\xAD"},
      {"x", " ", " y"},
      {"\xC2\xA9\xC2\xA9", "a"},
      {"!", "\xC3\xA9"},
      {std::string("\x01", 1), " !"},
      {std::string("\x01", 1), "!"},
      {"'s"},
      {"'", "\xCC\x81"},
      {" '", "\xE4\xB8\xAD"},
      {"\xD9\xA3\xD9\xA3\xD9\xA3", "\xD9\xA3"},
      {"a", "\n"},
      {"a", "  "},
      {"a", " \n", "  "},
      {"a", " \t"},
      // Malformed bytes, read leniently.
      {"\xC1\xA1"
       "bc"},
      {"\x80"
       "a"},
      {"\xC0\x8A\n"},
      {"a", "\xE4\xB8"},
      {"\xFF\xFF\xFF\xFF\xFF"},
      {"\xE4\xB8"
       "1"},  // a lead byte takes the digit with it (U+4E31)
      {"ab", "\xC3"},
      {" "},
      {"\n"},
      {"'"},
  };
  for (const auto& row : rows) {
    const std::string text = join(row);
    EXPECT_EQ(pretokens_on_every_path(text), row) << testing::hex_dump(text);
  }
  EXPECT_TRUE(pretokens_on_every_path("").empty());
}

// A pretoken depends only on the text from its start onward, so a scan restarted at boundary k
// must give exactly the pretokens from k on. The text mixes letters, CJK, digits, line breaks,
// kana with a joined mark and a combining accent, so that restarts fall next to each kind.
TEST(CjkSequenceRules, ResumingAtAnyBoundaryGivesTheSamePretokens) {
  const std::string text = "Hello, \xE4\xB8\x96\xE7\x95\x8C 12345!! \n\n \xE3\x81\x8B\xE3\x82\x99x\xCC\x81 .a";
  const Spans all = rule_spans(text);
  for (size_t k = 0; k < all.size(); ++k)
    EXPECT_EQ(step_spans(text, all[k].first), Spans(all.begin() + k, all.end())) << k;
}

TEST(CjkSequencePaths, ChunkCallsAtTheRecordLimit) {
  struct Case {
    std::string text;
    std::vector<uint64_t> counts;
  };
  // Digits split in threes, so 765 bytes give 255 records and 768 give 256. A call that fills all
  // 256 slots is followed by another, which returns 0 if the text ended exactly there; a call with
  // fewer records is the last. 3000 digits make 1000 records: three full calls and one of 232.
  const Case cases[] = {
      {"", {0}},
      {std::string(765, '1'), {255}},
      {std::string(768, '1'), {256, 0}},
      {std::string(769, '1'), {256, 1}},
      {std::string(3000, '7'), {256, 256, 256, 232}},
  };
  for (const Case& c : cases) {
    for (FillPath p : ALL_FILL_PATHS) {
      if (!fill_path_available(p)) continue;
      std::vector<uint64_t> counts;
      // Only the record count of each call matters here; the spans are dropped.
      testing::fill_spans(cjk_sequence_fill_chunk_path, p, c.text, &counts);
      EXPECT_EQ(counts, c.counts) << fill_path_name(p) << " len " << c.text.size();
    }
  }
  // The encoder's filler advances the state and stops at the end.
  const std::string text(769, '1');
  // The same limit through the filler looked up by pretokenizer kind. The scan state has to be
  // carried from call to call: 256 records of 3 digits leave it at 768, the next call takes the
  // one remaining digit, and a call at the end returns 0.
  const ChunkFill fill = chunk_filler(PretokenizerKind::CjkSequence);
  PretokenScanState st = initial_scan_state();
  PretokenRecord recs[PRETOKEN_CHUNK];
  PrefetchTarget cache;
  EXPECT_EQ(fill(bytes_of(text), text.size(), st, recs, cache), 256u);
  EXPECT_EQ(st.pos, 768u);
  EXPECT_EQ(fill(bytes_of(text), text.size(), st, recs, cache), 1u);
  EXPECT_EQ(st.pos, 769u);
  EXPECT_EQ(fill(bytes_of(text), text.size(), st, recs, cache), 0u);
}

TEST(CjkSequenceRecords, KeyPacking) {
  struct Case {
    std::string text;
    uint64_t lo, hi, crc, mul;
  };
  // A pretoken of up to 15 bytes is its own key: the first eight bytes in key_lo, lowest byte
  // first, the rest in key_hi, and the length in the top byte of key_hi. "Hello" gives 48 65 6C 6C
  // 6F from the low end, and length 05 on top. At 16 bytes no room is left for the length, so both
  // halves are zero and hash_or_len holds the length, 16, whichever hash the path uses.
  const Case cases[] = {
      {"Hello", 0x6F6C6C6548, 0x0500000000000000, 0x55A6F10E, 0xF0F19E241432B0CC},
      {std::string(15, 'a'), 0x6161616161616161, 0x0F61616161616161, 0xC92BD09C, 0xE5652C57C8245E72},
      {std::string(16, 'a'), 0, 0, 16, 16},
  };
  for (const Case& c : cases) {
    // Alone (the key copied near the end) and followed by more text (one 16-byte load).
    for (const std::string& text : {c.text, c.text + "!" + std::string(100, '?')}) {
      for (FillPath p : ALL_FILL_PATHS) {
        if (!fill_path_available(p)) continue;
        PretokenScanState st;
        PretokenRecord recs[PRETOKEN_CHUNK];
        PrefetchTarget cache;
        ASSERT_GE(cjk_sequence_fill_chunk_path(p, bytes_of(text), text.size(), st, recs, cache), 1u);
        EXPECT_EQ(recs[0].key_lo, c.lo) << fill_path_name(p);
        EXPECT_EQ(recs[0].key_hi, c.hi) << fill_path_name(p);
        // The record points into the input itself, so the text has to outlive its records.
        EXPECT_EQ(recs[0].text_ptr, bytes_of(text));
        // The CRC paths and the multiplying paths hash the same key to different values, so the
        // expected value depends on the path. Records made by the two kinds are not
        // interchangeable.
        EXPECT_EQ(recs[0].hash_or_len, fill_path_uses_crc(p) ? c.crc : c.mul) << fill_path_name(p);
      }
    }
  }
}

// A text that ends on the last byte of a readable page followed by an unreadable one.
TEST(CjkSequenceRecords, NothingIsReadPastTheText) {
  // An access beyond the last byte faults here instead of quietly returning neighbouring memory.
  // Several texts end in a cut-off multi-byte character, where a decoder is tempted to fetch the
  // missing bytes, and others in a pretoken too short to fill a 16-byte load.
  testing::PageEnd page;
  ASSERT_TRUE(page.ok());
  const std::vector<std::string> texts = {"abc",
                                          "hello world!",
                                          std::string(300, 'x') + " end",
                                          "x\xE4\xB8",
                                          "it's",
                                          std::string(130, ' '),
                                          "'",
                                          "\xE4\xB8\xAD\xE4",
                                          "a\xF0\x9F\x98\x80"
                                          "b\xC3",
                                          std::string(200, '1') + "ab",
                                          "\x01\x02",
                                          std::string(100, 'a') + " \n \xE4",
                                          "x\xF0\x9F",
                                          ".a"};
  for (const std::string& s : texts) {
    const uint8_t* t = page.place(s);
    for (FillPath p : ALL_FILL_PATHS) {
      if (!fill_path_available(p)) continue;
      PretokenScanState st;
      PretokenRecord recs[PRETOKEN_CHUNK];
      PrefetchTarget cache;
      const uint64_t n = cjk_sequence_fill_chunk_path(p, t, s.size(), st, recs, cache);
      ASSERT_GE(n, 1u);
      // The last record lies nearest the unreadable page, so its key is the one most easily built
      // from bytes beyond the text. Each text has well under 256 pretokens, so this one call
      // reaches its end.
      testing::expect_key_of_own_bytes(recs[n - 1]);
    }
  }
}

// Lengths are in bytes, and all the long runs exceed 65535, so a length or offset kept in 16 bits
// would show up as a wrong span.
TEST(CjkSequencePaths, LongPretokens) {
  struct Case {
    std::string text;
    std::vector<uint64_t> lengths;
  };
  std::string zh, kana;
  for (int i = 0; i < 30000; ++i) zh += "\xE4\xB8\xAD";
  for (int i = 0; i < 30000; ++i) kana += "\xE3\x81\x8B\xE3\x82\x99";
  // The byte after a run decides its last character. Of 70000 spaces before "b" the last one joins
  // the letter, giving 69999 and 2, while before a digit all 70000 stay together. Control bytes
  // match no rule and stay in one piece, except that the last one prefixes the "x". 30000 CJK
  // characters of 3 bytes make 90000, and 30000 kana with a 3-byte mark make 180000.
  const Case cases[] = {
      {std::string(70000, 'a'), {70000}},
      {std::string(70000, '.'), {70000}},
      {"x " + std::string(70000, 'y'), {1, 70001}},
      {"a" + std::string(70000, ' ') + "b", {1, 69999, 2}},
      {"a" + std::string(70000, ' ') + "1", {1, 70000, 1}},
      {zh + "a", {90000, 1}},
      {kana, {180000}},
      {std::string(70000, '\n') + "x", {70000, 1}},
      {std::string(200000, '\x01') + "x", {199999, 2}},
  };
  for (const Case& c : cases) {
    std::vector<uint64_t> lengths;
    for (auto [s, e] : rule_spans(c.text)) lengths.push_back(e - s);
    EXPECT_EQ(lengths, c.lengths) << c.text.size();
    // The table above pins only the rules; this call ties the paths and the step to them.
    pretokens_on_every_path(c.text);
  }
}

// No lengths are written down for these texts. The requirement is that every available path and
// the step read malformed bytes exactly as the rules do.
TEST(CjkSequencePaths, LongMalformedRuns) {
  for (const std::string& t : testing::long_malformed_texts()) pretokens_on_every_path(t);
}

// ---- Differential fuzzing: every path and a resumed step against the rules. -----------

std::string random_text(std::mt19937_64& rng, size_t n, int mode) {
  // The pieces sit at the borders between classes: U+9FA5 is the last ideograph of the CJK range
  // and U+9FA6 the first one outside it, and U+3040 and U+3097 lie in the kana block without being
  // letters.
  static const std::vector<std::string> valid = {"a",
                                                 "Z",
                                                 "hello",
                                                 "7",
                                                 "42",
                                                 "123",
                                                 " ",
                                                 "  ",
                                                 "\n",
                                                 "\r\n",
                                                 "\t",
                                                 "'",
                                                 "'s",
                                                 ".",
                                                 "!!",
                                                 "_",
                                                 "#",
                                                 "$",
                                                 "\xC3\xA9",
                                                 "\xE3\x80\x80",
                                                 "\xC2\xA0",
                                                 "\xCC\x81",
                                                 "\xE4\xB8\xAD",
                                                 "\xE6\x96\x87",
                                                 "\xE3\x81\x8B",
                                                 "\xE3\x82\x99",
                                                 "\xE3\x82\x9B",
                                                 "\xE3\x83\xBB",
                                                 "\xE3\x83\xBC",
                                                 "\xE3\x81\x80",
                                                 "\xE3\x82\x97",
                                                 "\xE3\x80\x81",
                                                 "\xEF\xBC\x81",
                                                 "\xEF\xBC\x92",
                                                 "\xF0\x9F\x98\x80",
                                                 "\xC2\x85",
                                                 "\xE2\x80\xA8",
                                                 "\xC2\xB2",
                                                 "\xD9\xA3",
                                                 "\xC2\xA9",
                                                 std::string(1, '\0'),
                                                 "\x01",
                                                 "\x7F",
                                                 "\xE0\xA4\x95",
                                                 "\xE0\xA4\xBF",
                                                 "\xE9\xBE\xA5",
                                                 "\xE9\xBE\xA6"};
  static const std::vector<std::string> broken = {"\x80",     "\xBF",         "\xC0",  "\xC3",
                                                  "\xE4\xB8", "\xF0\x9F",     "\xFF",  "\xC0\xA0",
                                                  "\xC0\x8A", "\xE0\x20\x20", "\xC2 ", "\xE3\x81"};
  std::string s;
  // Modes 0 to 3; runs of one piece stay short.
  while (s.size() < n) testing::append_random_piece(rng, s, mode, valid, broken, 40);
  // The loop ends with at least n bytes, so this only trims and never pads with NULs. It can cut
  // the last character in two, so a text built from valid pieces may still end in a truncated
  // sequence.
  s.resize(n);
  return s;
}

TEST(CjkSequencePaths, DifferentialFuzz) {
  // The fixed seed makes a failing text come back on the next run. All draws share this generator,
  // so an added or removed draw changes every text after it.
  std::mt19937_64 rng(1234);
  // Only the presence of the variable counts; any value, even an empty one, selects the shorter
  // run.
  const int iterations = std::getenv("QUORVEL_SANITIZED") ? 300 : 2000;
  for (int iter = 0; iter < iterations; ++iter) {
    // Every fifth text has up to 1999 bytes, the others up to 199. As 5 and 4 share no factor, the
    // long texts go through all four modes within 20 rounds.
    const std::string text = random_text(rng, iter % 5 == 0 ? rng() % 2000 : rng() % 200, iter % 4);
    const Spans want = rule_spans(text);
    for (FillPath p : ALL_FILL_PATHS) {
      if (!fill_path_available(p)) continue;
      ASSERT_EQ(testing::fill_spans(cjk_sequence_fill_chunk_path, p, text), want)
          << fill_path_name(p) << ": " << testing::hex_dump(text, 3000);
    }
    // A text of length 0 has no pretokens, and the modulo below would then divide by zero.
    if (!want.empty()) {
      const size_t k = rng() % want.size();
      ASSERT_EQ(step_spans(text, want[k].first), Spans(want.begin() + k, want.end()))
          << "resumed at " << want[k].first << ": " << testing::hex_dump(text, 3000);
    }
  }
}

// ---- The regex module as the oracle. -------------------------------------------------

// The three Split steps, each Isolated and applied to every piece of the step before, with
// the 25 White_Space code points for \s.
const char* REGEX_ORACLE = R"PY(
import regex
ws = "\t\n\x0b\x0c\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000"
S, NS = "[" + ws + "]", "[^" + ws + "]"
steps = [
    regex.compile(r"\p{N}{1,3}"),
    regex.compile("[\u4e00-\u9fa5\u3040-\u309f\u30a0-\u30ff]+"),
    regex.compile(r"""[!"#$%&'()*+,\-./:;<=>?@\[\\\]^_`{|}~][A-Za-z]+|[^\r\n\p{L}\p{P}\p{S}]?[\p{L}\p{M}]+"""
                  r"| ?[\p{P}\p{S}]+[\r\n]*|" + S + r"*[\r\n]+|" + S + "+(?!" + NS + ")|" + S + "+"),
]
def split(pattern, pieces):
    out = []
    for piece in pieces:
        pos = 0
        for m in pattern.finditer(piece):
            if m.start() > pos:
                out.append(piece[pos:m.start()])
            out.append(m.group())
            pos = m.end()
        if pos < len(piece):
            out.append(piece[pos:])
    return out
for text in oracle_texts():
    pieces = [text] if text else []
    for step in steps:
        pieces = split(step, pieces)
    sys.stdout.write(" ".join(str(len(p.encode("utf-8"))) for p in pieces) + "\n")
)PY";

std::string write_oracle_script() { return testing::write_oracle_script("cjk_sequence_regex_oracle.py", REGEX_ORACLE); }

// Takes the next line of the script's output, so it has to be called once per text, in the order
// the script read them. Comparing byte lengths is enough, since both sides start at 0 and leave no
// gaps: "Hello world" is "5 6". Only the rules are compared with the regex module; the tests above
// tie the hash paths and the step to the rules.
void expect_regex_line(std::istream& lines, const std::string& text, const std::string& what) {
  const std::vector<uint64_t> want = testing::read_lengths(lines);
  const std::vector<uint64_t> got = testing::lengths_of(rule_spans(text));
  // Comparing inside EXPECT_TRUE keeps a mismatch on a large text from printing both vectors in
  // full. The text itself is dumped only below 400 bytes.
  EXPECT_TRUE(got == want) << what << ": " << got.size() << " pretokens, regex " << want.size() << "\n"
                           << (text.size() < 400 ? testing::hex_dump(text) : "");
}

TEST(CjkSequenceOracle, CorpusMatchesTheRegexModule) {
  testing::expect_corpus_matches_regex_oracle(write_oracle_script, expect_regex_line);
}

// Uses the same generator as the fuzz test, so the piece lists above also decide what the regex
// module is asked about.
TEST(CjkSequenceOracle, RandomTextsMatchTheRegexModule) {
  testing::expect_random_texts_match_regex_oracle(write_oracle_script, random_text, expect_regex_line);
}

// The class tables (Unicode 17.0, as the regex module's) on every code point.
TEST(CjkSequenceOracle, EveryCodePointInContextMatchesTheRegexModule) {
  testing::expect_every_code_point_matches_regex_oracle(write_oracle_script, expect_regex_line);
}

}  // namespace
}  // namespace quorvel
