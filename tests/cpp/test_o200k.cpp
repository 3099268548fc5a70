/*
 * Checks two sets of split rules, which differ in how they cut digits and contractions, along
 * several routes that yield pretokens. The scalar end function cuts each text first, and its spans
 * are the reference for the per-pretoken step, the chunk fill paths the CPU offers and the 64-byte
 * block classifiers. Fixed tables and outside programs (the regex module, Hugging Face tokenizers,
 * tiktoken) check that reference in turn. A path can be named directly within one process, but the
 * CPU tier and the class tables belong to the process, so their tests start this binary again and
 * read what the child prints.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bpe/encode.hpp"
#include "bpe/tokenizer.hpp"
#include "load_tokenizer/hf.hpp"
#include "load_tokenizer/hf_bpe.hpp"
#include "load_tokenizer/tiktoken.hpp"
#include "pretok_test_util.hpp"
#include "pretokenize/fast/o200k_family.hpp"
#include "pretokenize/unicode.hpp"

namespace quorvel {
namespace {

using testing::bytes_of;
using testing::Spans;

// The two kinds of the family, by their entry points.
struct Kind {
  // Also the first argument of the regex oracle script, which compares it with "o200k" and takes
  // any other name for the single-digit pattern. Renaming a kind can therefore change the rules it
  // is checked against.
  const char* name;
  // Selects the expected values in the block tests and the PretokenizerKind given to chunk_filler.
  // When set, a pretoken holds one digit and words take no contraction suffix: "don't" is "don"
  // and "'t" instead of one piece.
  bool single_digit;
  testing::PathFiller fill;
  // Takes the text, its length and the start of a pretoken, and returns where that pretoken ends.
  // The other entry points are compared with the spans this one gives.
  uint64_t (*end)(const uint8_t*, uint64_t, uint64_t);
  // Yields one pretoken per call and keeps its position in the state; a range with found unset
  // marks the end of the text.
  PretokenRange (*step)(PretokenScanState&, const uint8_t*, uint64_t);
  // Classifies the 64 bytes from a given offset into two masks, one of known pretoken starts and
  // one of bits left undecided. Bit i stands for the byte at offset + i.
  BlockBoundaries (*block)(BlockForm, const uint8_t*, uint64_t, uint64_t);
};
// The initialisers follow the order of Kind's fields. The four functions of one object must
// implement the same rules, since the tests compare them with one another.
const Kind O200K{
    "o200k", false, o200k_fill_chunk_path, o200k_pretoken_end, o200k_next_pretoken, o200k_block_boundaries};
const Kind O200K_SD{"o200k_single_digit",
                    true,
                    o200k_single_digit_fill_chunk_path,
                    o200k_single_digit_pretoken_end,
                    o200k_single_digit_next_pretoken,
                    o200k_single_digit_block_boundaries};
const Kind* const KINDS[] = {&O200K, &O200K_SD};

// Pretokens cover a text without gaps, so joining a row's expected pieces gives back the text to
// split and the rule table needs no column for the input. An empty list gives the empty text.
std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& p : v) s += p;
  return s;
}

// Walks the text by feeding each end back in as the next start, so the spans touch and cover the
// text from 0. An empty text gives no spans.
Spans scalar_spans(const Kind& k, const std::string& text) {
  Spans out;
  for (uint64_t s = 0; s < text.size();) {
    const uint64_t e = k.end(bytes_of(text), text.size(), s);
    // An end at or before the start would keep the loop going forever, and one past the text would
    // make a span outside it. The walk records the failure and stops with the spans found so far.
    if (e <= s || e > text.size()) {
      ADD_FAILURE() << k.name << ": bad end " << e << " at " << s;
      break;
    }
    out.emplace_back(s, e);
    s = e;
  }
  return out;
}

// Collects the spans of the per-pretoken step, which, unlike the scalar end function, carries its
// position in a state from call to call.
Spans step_spans(const Kind& k, const std::string& text) {
  Spans out;
  PretokenScanState st;
  st.block_path_from = NO_POSITION;
  for (;;) {
    const PretokenRange r = k.step(st, bytes_of(text), text.size());
    if (!r.found) break;
    out.emplace_back(r.start, r.end);
    // A pretoken has at least one byte, so a text of n bytes has at most n of them. Reaching n + 1
    // shows a step that does not advance, and without this stop the list would grow until memory
    // ran out.
    if (out.size() > text.size()) {
      ADD_FAILURE() << "step does not stop";
      break;
    }
  }
  // Besides giving the right spans, the step must leave its position at the end of the text;
  // stopping early after a correct prefix fails here.
  EXPECT_EQ(st.pos, text.size());
  return out;
}

// Every CPU path and the per-pretoken step give the scalar rules' pretokens; returns them.
std::vector<std::string> pretokens_on_every_path(const Kind& k, const std::string& text) {
  const Spans want = scalar_spans(k, text);
  for (FillPath p : ALL_FILL_PATHS) {
    // The paths depend on CPU features, and one the machine lacks cannot be run. How much this
    // loop covers therefore varies with the machine, while the scalar spans and the step are
    // compared on each one.
    if (!fill_path_available(p)) continue;
    EXPECT_EQ(testing::fill_spans(k.fill, p, text), want)
        << k.name << " " << fill_path_name(p) << ": " << testing::hex_dump(text);
  }
  EXPECT_EQ(step_spans(k, text), want) << k.name;
  // The pieces come from the scalar spans even when a path has just differed. A caller that
  // compares them with a table tests the rules, and differences between paths are reported
  // separately above.
  return testing::pieces(text, want);
}

// ---- The rules. ------------------------------------------------------------------------

struct RuleRow {
  // The pieces of the text in order. In the first row the digits 12345 are "123" and "45" here but
  // five pieces in the other list, and " World's" is one piece here but " World" and "'s" there.
  std::vector<std::string> o200k;
  // Empty in both lists means the empty text, so the row of two empty lists is a case of its own
  // and not a gap in the table.
  std::vector<std::string> single_digit;  // empty: the same as o200k
};

const std::vector<RuleRow>& rule_rows() {
  // Built once and shared: the block-edge tests and the regex oracle test take their texts from
  // these rows too, so a row added here is also run at many offsets and, if it is valid UTF-8,
  // against the regex module.
  static const std::vector<RuleRow> rows = {
      {{"Hello", " World's", " ", "123", "45", " test", "\n\n"},
       {"Hello", " World", "'s", " ", "1", "2", "3", "4", "5", " test", "\n\n"}},
      {{"XMLParser"}, {}},
      {{"camel", "Case", "Word"}, {}},
      {{"He", "LLo"}, {}},
      {{"HELLO", " world"}, {}},
      {{"don't", " DON'T"}, {"don", "'t", " DON", "'T"}},
      {{"we'RE", " they'Ve"}, {"we", "'RE", " they", "'Ve"}},
      {{"it", "\u2019s"}, {}},
      {{"it", "''", "s"}, {}},
      {{"ab're", "e"}, {"ab", "'ree"}},
      {{"O", "'Neil"}, {}},
      {{"1", "'d"}, {}},
      {{"it'\u017F"}, {"it", "'\u017F"}},
      {{"A\u3042", "B"}, {}},
      {{"\u02B0", "AB"}, {}},
      {{"\u0301", "AB"}, {}},
      {{"\u0301"
        "ABc"},
       {}},
      {{"!AB"}, {}},
      {{"!\u0301", "?"}, {}},
      {{"a",
        "\u01C5"
        "b"},
       {}},
      {{"na\u00EFve", " caf\u00E9"}, {}},
      {{"\u65E5\u672C\u8A9E"}, {}},
      {{"\tabc"}, {}},
      {{"x", "\u00A0y"}, {}},
      {{"a",
        "\u2028"
        "b"},
       {}},
      {{" '", "ll"}, {}},
      {{"x", " '", "S", " y"}, {}},
      {{"123", "456", "78"}, {"1", "2", "3", "4", "5", "6", "7", "8"}},
      {{"\u0661\u0662\u0663", "\u0664"}, {"\u0661", "\u0662", "\u0663", "\u0664"}},
      {{" ", " ", "123"}, {" ", " ", "1", "2", "3"}},
      {{"3", ".", "14"}, {"3", ".", "1", "4"}},
      {{"$", "100"}, {"$", "1", "0", "0"}},
      {{"ab", "12", "cd"}, {"ab", "1", "2", "cd"}},
      {{"a", "/b", "//", "c"}, {}},
      {{"path", "/to", "/file", ".txt"}, {}},
      {{"x", ":/", "y"}, {}},
      {{"!!!\n\n/"}, {}},
      {{"end", ".\n"}, {}},
      {{" !", "abc"}, {}},
      {{"a", " ", " b"}, {}},
      {{"x", " ", " !"}, {}},
      {{"a", " \n", " b"}, {}},
      {{"x", "\r\n\r\n", " ", " y"}, {}},
      {{"a", "\n", "  "}, {}},
      {{"   "}, {}},
      {{"a", " ",
        "\u3000"
        "b"},
       {}},
      {{"\n", "\tabc"}, {}},
      {{"a", "\x1C\x1C", "b"}, {}},
      {{}, {}},
      {{"ab", "\xFF"}, {}},
      {{"a\xC3\xA9", "\xC3"}, {}},
      {{"a",
        "\xC0\x8A"
        "b"},
       {}},
      {{"it", "'\xC1\xB3"}, {}},
      {{"\xF8\x88\x80\x80", "\x80"}, {}},
      // Kind 7's own table.
      {{"IT'S", " it", "\u2019s", " don't"}, {"IT", "'S", " it", "\u2019s", " don", "'t"}},
      {{"a", "1", "b", "22", "c", "333"}, {"a", "1", "b", "2", "2", "c", "3", "3", "3"}},
      {{"\u0663\u0664", " ", "\u00B2\u2167", "x"}, {"\u0663", "\u0664", " ", "\u00B2", "\u2167", "x"}},
      {{"IT'S", " it's", " XMLParser", " ", "3", ".", "14", " ", "\u0663\u0664"},
       {"IT", "'S", " it", "'s", " XMLParser", " ", "3", ".", "1", "4", " ", "\u0663", "\u0664"}},
      // Marks and tails.
      {{"x\u0901", "\n", "/abc"}, {}},
      {{"x\u0901", "\n\n\n\n\n", "/abc"}, {}},
      {{"x\u0301", "\r\n\r\n", "/\n/", "ab"}, {}},
      {{"!\u0901", "\n", "/abc"}, {}},
      {{"!\u0901\u0901", "?\n/", "x"}, {}},
      {{"\u0301\u0301"}, {}},
      {{"a", " \u0301", "?"}, {}},
      {{"\u00A0\u0301", "AB"}, {}},
      {{"A\u0301", "BCD", "!"}, {}},
      {{"A\u0301"
        "BCDe",
        "!"},
       {}},
      {{"\u3042"
        "ab",
        "C"},
       {}},
      {{"a\u3042", "B"}, {}},
  };
  return rows;
}

TEST(O200kRules, PretokensOfTheRuleTable) {
  for (const RuleRow& row : rule_rows()) {
    const std::string text = join(row.o200k);
    EXPECT_EQ(pretokens_on_every_path(O200K, text), row.o200k) << testing::hex_dump(text);
    const std::vector<std::string>& sd = row.single_digit.empty() ? row.o200k : row.single_digit;
    // Guards the table itself. The two lists of a row must be two splits of the same bytes; a
    // typing slip in one of them would otherwise look like a wrong pretoken.
    ASSERT_EQ(join(sd), text);
    EXPECT_EQ(pretokens_on_every_path(O200K_SD, text), sd) << testing::hex_dump(text);
  }
}

// The table's rows placed at every offset around block edges, after fills that end in
// every kind of character: grid transitions, carry-ins and tails across the edge. With
// and without text after them, so that their blocks are classified.
const std::vector<std::string>& rows_at_every_offset() {
  static const std::vector<std::string> texts = [] {
    const std::vector<std::string> fills = {"a",      "A",      " ", ".", "\n", "1", "/", "\xC3\xA9", "\xE4\xB8\xAD",
                                            "\u0301", "\u3000", "'"};
    std::vector<std::string> v;
    for (const RuleRow& row : rule_rows()) {
      for (const std::string& fill : fills) {
        std::string pad;
        // 140 bytes of padding go past the block edges at 64 and 128. A one-byte fill gives the
        // lengths 1 to 140, a three-byte fill gives 3, 6 and so on up to 141.
        while (pad.size() < 140) {
          pad += fill;
          v.push_back(pad + join(row.o200k));
          // The classifiers refuse a block with fewer than 70 bytes from its start to the end of
          // the text. With 70 letters after the row, the block that holds the row's last byte has
          // more than that, wherever the row lies.
          v.push_back(pad + join(row.o200k) + std::string(70, 'z'));
        }
      }
    }
    return v;
  }();
  return texts;
}

// The returned pieces are not looked at: with padding in front the table no longer says what they
// are. What is tested is that the paths and the step agree with the scalar spans.
TEST(O200kPaths, RowsAtEveryOffsetAroundBlockEdges) {
  for (const Kind* k : KINDS)
    for (const std::string& text : rows_at_every_offset()) pretokens_on_every_path(*k, text);
}

// Lengths are enough to compare two splits of one text, because the spans touch and begin at 0.
// They are also what the regex oracle prints.
std::vector<uint64_t> lengths_of(const Spans& spans) {
  std::vector<uint64_t> v;
  for (auto [s, e] : spans) v.push_back(e - s);
  return v;
}

std::string repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// Records per call, and the state the block paths leave after the last call.
TEST(O200kPaths, ChunkCallsAndFinalState) {
  struct Case {
    // The kinds that share this expectation. Texts with runs of digits or contractions get a case
    // per kind, since their numbers of pretokens differ.
    std::vector<const Kind*> kinds;
    std::string text;
    // Records returned by each call, up to 256. A full call does not say whether the text is
    // finished, so 256 pretokens take a second call that returns 0: "a" and 255 times " a" is
    // {256, 0}.
    std::vector<uint64_t> counts;
    // In these cases it is the text's length rounded down to a multiple of 64, so 1800 bytes give
    // 1792 and 511 give 448. The exception is the single pretoken of 70,000 letters, which leaves
    // 65472, one block short of 65536.
    uint64_t next_block;  // after the last call, on the block paths
  };
  // 72,003 bytes in 241 pretokens. They fit in one call of 256 records, yet cover more bytes than
  // a 16-bit offset can reach, so that one call has to move its base along the way.
  std::string runs;
  for (int i = 0; i < 240; ++i) runs += std::string(299, 'q') + " ";
  runs += "end";
  const std::vector<const Kind*> both = {&O200K, &O200K_SD};
  // Counts by hand: "ab " 600 times is "ab", 599 times " ab" and a last space, so 601 = 256 + 256
  // + 89. With single digits, "a1," 400 times is "a", "1", then 399 pairs of ",a" and "1", and a
  // last ",", so 801 = 3 * 256 + 33. A thousand sevens are 334 groups of up to three, and with
  // "a", the space and " b" that makes 337 = 256 + 81.
  const Case cases[] = {
      {both, "", {0}, 0},
      {{&O200K}, "Hello World's 12345 test\n\n", {7}, 0},
      {{&O200K_SD}, "Hello World's 12345 test\n\n", {11}, 0},
      {both, repeat("ab ", 600), {256, 256, 89}, 1792},
      {both, "a" + repeat(" a", 255), {256, 0}, 448},
      {both, "a" + repeat(" a", 256), {256, 1}, 512},
      {both, std::string(63, 'x') + "!", {2}, 64},
      {both, std::string(70000, 'a'), {1}, 65472},
      {both, std::string(70000, 'a') + " b c", {3}, 69952},
      {both, runs, {241}, 72000},
      {{&O200K_SD}, repeat("a1,", 400), {256, 256, 256, 33}, 1152},
      {{&O200K_SD}, std::string(300, '1'), {256, 44}, 256},
      {{&O200K_SD}, "a " + std::string(1000, '7') + " b", {256, 256, 256, 235}, 960},
      {{&O200K}, "a " + std::string(1000, '7') + " b", {256, 81}, 960},
  };
  for (const Case& c : cases) {
    for (const Kind* k : c.kinds) {
      for (FillPath p : ALL_FILL_PATHS) {
        if (!fill_path_available(p)) continue;
        std::vector<uint64_t> counts;
        testing::fill_spans(k->fill, p, c.text, &counts);
        EXPECT_EQ(counts, c.counts) << k->name << " " << fill_path_name(p) << " len " << c.text.size();
        // Replay the calls to look at the state left behind.
        PretokenScanState st = fill_path_initial_state(p);
        // Kept because a path that does not use blocks must hand the block fields back as it got
        // them, whatever their initial values are.
        const PretokenScanState before = st;
        PretokenRecord recs[PRETOKEN_CHUNK];
        PrefetchTarget cache;
        // Makes as many calls as the run above needed, so the state is the one after the call that
        // reported the end. The records are overwritten by each call and not examined.
        for (size_t i = 0; i < counts.size(); ++i) k->fill(p, bytes_of(c.text), c.text.size(), st, recs, cache);
        EXPECT_EQ(st.pos, c.text.size());
        // At the end of the text a block path must have nothing left over: its base has caught up
        // with the next block, no lookahead is remembered and the masks of pending work are empty.
        // Bits left behind would describe pretokens already returned.
        if (fill_path_uses_blocks(p)) {
          EXPECT_EQ(st.next_block, c.next_block) << k->name << " " << fill_path_name(p) << " len " << c.text.size();
          EXPECT_EQ(st.block_base, st.next_block);
          EXPECT_EQ(st.block_path_from, st.pos);
          EXPECT_EQ(st.lookahead_base, NO_POSITION);
          // The three masks are joined with OR, so one comparison with zero requires each of them
          // to be empty.
          EXPECT_EQ(st.pending | st.block_starts | st.block_undecided, 0u);
        } else {
          // The paths without blocks advance pos alone among the fields checked here.
          EXPECT_EQ(st.block_path_from, before.block_path_from);
          EXPECT_EQ(st.next_block, before.next_block);
        }
      }
    }
  }
}

// Pretokens too long for a group's 16-bit offsets, met by the block limit or the
// pretoken limit, and long ones around ordinary ones.
TEST(O200kPaths, LongPretokens) {
  struct Case {
    std::vector<const Kind*> kinds;
    std::string text;
    std::vector<uint64_t> lengths;
  };
  // Lengths for 40 times "x " followed by 65,600 letters and " b". The first x stands alone, the
  // other 39 take the space before them, the long word takes the last space (65,601), and " b" is
  // 2.
  std::vector<uint64_t> xs = {1};
  for (int i = 0; i < 39; ++i) xs.push_back(2);
  xs.push_back(65601);
  xs.push_back(2);
  // Lengths for 100 digits and " x" under the rule of three digits: 33 groups of 3, one digit left
  // over, then the 2 bytes of " x".
  std::vector<uint64_t> ones(33, 3);
  ones.push_back(1);
  ones.push_back(2);
  const std::vector<const Kind*> both = {&O200K, &O200K_SD};
  // The last space or tab of a run goes to the word after it, so 70,000 tabs and "x" give 69,999
  // and 2. A line feed cannot begin a word, so 70,000 of them stay together and "x" is alone. In
  // the row of 62 letters and "'ll" the contraction ends at byte 65, across the first block edge.
  const Case cases[] = {
      {both, std::string(70000, 'a'), {70000}},
      {both, "x" + std::string(70000, ' ') + "y z", {1, 69999, 2, 2}},
      {both, "ab " + std::string(70000, 'a') + " b cd", {2, 70001, 2, 3}},
      {both, "x" + std::string(66000, '!') + "\n/\ny", {1, 66003, 1}},
      {both, repeat("x ", 40) + std::string(65600, 'a') + " b", xs},
      {both, std::string(64, 'Q') + "abc", {67}},
      {{&O200K}, std::string(66000, 'a') + "'ll x", {66003, 2}},
      {{&O200K_SD}, std::string(66000, 'a') + "'ll x", {66000, 3, 2}},
      {{&O200K}, std::string(62, 'z') + "'ll and more text", {65, 4, 5, 5}},
      {{&O200K}, std::string(100, '1') + " x", ones},
      {both, std::string(70000, '\n') + "x", {70000, 1}},
      {both, std::string(70000, '\t') + "x", {69999, 2}},
      {both, std::string(200000, '.') + "x", {200000, 1}},
  };
  for (const Case& c : cases) {
    for (const Kind* k : c.kinds) {
      for (FillPath p : ALL_FILL_PATHS) {
        if (!fill_path_available(p)) continue;
        EXPECT_EQ(lengths_of(testing::fill_spans(k->fill, p, c.text)), c.lengths)
            << k->name << " " << fill_path_name(p) << " len " << c.text.size();
      }
    }
  }
}

// Fixes the layout of a record with literal values, so a change made alike in every path still
// shows. Whatever follows the pretoken must not reach its key.
TEST(O200kRecords, KeyPacking) {
  struct Case {
    std::string text;
    // Up to 15 bytes of the pretoken are packed with the first byte lowest, and the top byte of hi
    // is the length: "abc" is lo 0x636261 and hi 0x03 followed by zeros. At 16 bytes both words
    // are 0 and the third field holds the length instead of a hash.
    uint64_t lo, hi, hash_or_len;
    // Paths that hash with CRC give other hash values than the rest, so a short text has a row for
    // each. Rows of the wrong sort are skipped for a path below.
    bool crc;
  };
  const Case cases[] = {
      {"abc", 0x636261, 0x0300000000000000, 0x11784B0A, true},
      {"abc", 0x636261, 0x0300000000000000, 0x814A15F1BB921804ull, false},
      {"aaaaaaaaaaaaaaa", 0x6161616161616161, 0x0F61616161616161, 0xC92BD09C, true},
      {"xxxxxxxxxxxxxxx", 0x7878787878787878, 0x0F78787878787878, 0xE78ED2D7, true},
      {"xxxxxxxxxxxxxxx", 0x7878787878787878, 0x0F78787878787878, 0x96499449341B1DDDull, false},
      {" bbbbbbbbbbbbbbb", 0, 0, 16, true},
      {" bbbbbbbbbbbbbbb", 0, 0, 16, false},
  };
  for (const Case& c : cases) {
    for (const Kind* k : KINDS) {
      for (FillPath p : ALL_FILL_PATHS) {
        if (!fill_path_available(p) || fill_path_uses_crc(p) != c.crc) continue;
        // The same pretoken at the very end of the text, with 17 bytes after it, and with 101
        // bytes after it, which is enough for its block to be classified. The record has to be the
        // same in the three.
        for (const std::string& text :
             {c.text, c.text + " " + std::string(16, 'y'), c.text + " " + std::string(100, 'y')}) {
          PretokenScanState st = fill_path_initial_state(p);
          PretokenRecord recs[PRETOKEN_CHUNK];
          PrefetchTarget cache;
          ASSERT_GE(k->fill(p, bytes_of(text), text.size(), st, recs, cache), 1u);
          EXPECT_EQ(recs[0].key_lo, c.lo) << k->name << " " << fill_path_name(p) << " " << text;
          EXPECT_EQ(recs[0].key_hi, c.hi) << k->name << " " << fill_path_name(p) << " " << text;
          EXPECT_EQ(recs[0].hash_or_len, c.hash_or_len) << k->name << " " << fill_path_name(p) << " " << text;
          // The record points into the caller's text and holds no copy of a long pretoken, so the
          // text must outlive the records.
          EXPECT_EQ(recs[0].text_ptr, bytes_of(text));
        }
      }
    }
  }
}

// A text that ends on the last byte of a readable page followed by an unreadable one: no
// path reads past it, and the keys equal the ones built from copies.
TEST(O200kRecords, NothingIsReadPastTheText) {
  const long page = sysconf(_SC_PAGESIZE);
  void* m = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  // Takes away access to the second page. A load that goes even one byte past the text then faults
  // and ends the test process, which a plain heap buffer would not show.
  ASSERT_EQ(mprotect(static_cast<char*>(m) + page, page, PROT_NONE), 0);
  const std::vector<std::string> texts = {"abc",
                                          "it's",
                                          "it'",
                                          "a'l",
                                          "hello world!",
                                          std::string(300, 'x') + " end",
                                          "x\xE4\xB8",
                                          "\xF0",
                                          std::string(130, ' '),
                                          "a\xF0\x9F\x98\x80"
                                          "b\xC3",
                                          std::string(200, '1') + "ab",
                                          std::string(100, '/') + "\n",
                                          std::string(70, 'a') + "\xE3\x80",
                                          std::string(69, 'a') + " \xE3",
                                          std::string(64, 'a') + "'s",
                                          std::string(65, ' ') + "\xC2"};
  for (const std::string& s : texts) {
    // Places the text so that its last byte is the last byte of the readable page. Lengths from 1
    // byte to a few hundred put the end at many positions relative to a vector load.
    char* at = static_cast<char*>(m) + page - s.size();
    std::memcpy(at, s.data(), s.size());
    const auto* t = reinterpret_cast<const uint8_t*>(at);
    for (const Kind* k : KINDS) {
      for (FillPath p : ALL_FILL_PATHS) {
        if (!fill_path_available(p)) continue;
        PretokenScanState st = fill_path_initial_state(p);
        PretokenRecord recs[PRETOKEN_CHUNK];
        PrefetchTarget cache;
        const uint64_t n = k->fill(p, t, s.size(), st, recs, cache);
        ASSERT_GE(n, 1u);
        // The last record is the one whose key is built closest to the unreadable page. One call
        // reaches it: the most pretokens come from 200 single digits and "ab", 201 in all, under
        // the 256 of a chunk.
        const PretokenRecord& last = recs[n - 1];
        // Both words are zero for a pretoken too long to pack, and then there is no key to
        // compare. For a short one the top byte of key_hi gives the length from which the expected
        // key is rebuilt.
        if (last.key_lo || last.key_hi) {
          const PackedKey want = pack_key(last.text_ptr, last.key_hi >> 56);
          EXPECT_EQ(last.key_lo, want.lo);
          EXPECT_EQ(last.key_hi, want.hi);
        }
      }
      // Also tries offsets with 64 to 69 bytes left, which the classifier must refuse without
      // having read beyond the text. Texts shorter than 64 bytes skip this loop.
      for (uint64_t b = 0; b + 64 <= s.size(); ++b) {
        for (BlockForm f : {BlockForm::Avx2, BlockForm::Avx512})
          if (block_form_available(f)) k->block(f, t, s.size(), b);
      }
    }
  }
  munmap(m, 2 * page);
}

// ---- Differential fuzzing of every path. ---------------------------------------------

std::string random_text(std::mt19937_64& rng, size_t n, int mode) {
  // Pieces of whole characters and short strings. Case variants of contractions, several kinds of
  // whitespace, marks, and digits and letters outside ASCII are listed so that neighbouring pieces
  // meet in ways the rules tell apart.
  static const std::vector<std::string> valid = {"a",
                                                 "b",
                                                 "Z",
                                                 "Q",
                                                 "hello",
                                                 "World",
                                                 "ABC",
                                                 "7",
                                                 "42",
                                                 "999",
                                                 " ",
                                                 " ",
                                                 "  ",
                                                 "\n",
                                                 "\r\n",
                                                 "\r",
                                                 "\t",
                                                 "\x0B",
                                                 "\x0C",
                                                 "'",
                                                 "'s",
                                                 "'S",
                                                 "'ll",
                                                 "'LL",
                                                 "'ve",
                                                 "'re",
                                                 "'Re",
                                                 "'d",
                                                 "'t",
                                                 "'m",
                                                 "'x",
                                                 "/",
                                                 "//",
                                                 ".",
                                                 "!!",
                                                 "$",
                                                 ":",
                                                 "-",
                                                 "\xC5\xBF",
                                                 "\xC3\xA9",
                                                 "\xC3\x89",
                                                 "\xE3\x80\x80",
                                                 "\xC2\xA0",
                                                 "\xCC\x81",
                                                 "\xE0\xA4\x81",
                                                 "\xF3\xA0\x84\x80",
                                                 "\xE4\xB8\xAD",
                                                 "\xE3\x81\x82",
                                                 "\xCA\xB0",
                                                 "\xC7\x85",
                                                 "\xF0\x9F\x98\x80",
                                                 "\xC2\x85",
                                                 "\xE2\x80\xA8",
                                                 "\xEF\xBC\x93",
                                                 "\xD9\xA3",
                                                 "\xC2\xB2",
                                                 "\xE2\x85\xA7",
                                                 "\xE2\x80\x99",
                                                 "\xC2\xAB",
                                                 "\x7F",
                                                 "\x1C",
                                                 std::string(1, '\0'),
                                                 "\xF0\x90\x90\x80",
                                                 "\xF0\x9D\x9F\x8E"};
  // Stray continuation bytes, leads cut short, overlong forms, an encoded surrogate and bytes that
  // cannot occur in UTF-8. Some are followed by an ASCII byte where a continuation was due, so the
  // cut falls next to a character that matters to the rules.
  static const std::vector<std::string> broken = {"\x80",
                                                  "\xBF",
                                                  "\xC0",
                                                  "\xC1",
                                                  "\xC3",
                                                  "\xE4\xB8",
                                                  "\xF0\x9F",
                                                  "\xF5",
                                                  "\xFF",
                                                  "\xF8\x80\x80\x80",
                                                  "\xED\xA0\x80",
                                                  "\xC0\xA0",
                                                  "\xC0\x8A",
                                                  "\x82\x85",
                                                  "\x80 ",
                                                  "\xE0\x20\x20",
                                                  "\xF0\x80\x80\xA0",
                                                  "\xC2 ",
                                                  "\xC3 ",
                                                  "\xC3"
                                                  "1",
                                                  "\xE4\xB8"
                                                  "1",
                                                  "\xC1\xB3",
                                                  "\xC3\n",
                                                  "\xE2\x80"};
  std::string s;
  while (s.size() < n) {
    // The shared helper adds a piece for the modes it knows. What it declines must be handled by
    // the switch below, or the text would not grow and the loop would not end.
    if (testing::append_random_piece(rng, s, mode, valid, broken)) continue;
    switch (mode) {
      case 4: {  // runs of a few pieces: long words, whitespace, slashes and digits
        const std::string& p = valid[rng() % valid.size()];
        // Repeats the piece 0 to 11 times. Zero adds nothing, and the outer loop then picks
        // another piece.
        for (size_t k = rng() % 12; k > 0; --k) s += p;
        break;
      }
    }
  }
  // Modes 0 and 4 may run a little past n so that their last piece stays whole; the test of the
  // block guarantees relies on that for valid text. The other modes are cut at exactly n bytes,
  // which can leave half a character at the end.
  if (mode != 0 && mode != 4) s.resize(n);
  return s;
}

// A count in QUORVEL_FUZZ_ITERATIONS replaces the default of each caller. Without it a sanitized
// run does a quarter of the work: 6000 becomes 1500.
int fuzz_iterations(int plain) {
  if (const char* n = std::getenv("QUORVEL_FUZZ_ITERATIONS")) return std::atoi(n);
  return std::getenv("QUORVEL_SANITIZED") ? plain / 4 : plain;
}

TEST(O200kPaths, DifferentialFuzz) {
  // The seed is fixed unless QUORVEL_FUZZ_SEED is set, so a failure comes back on the next run
  // with the same texts.
  std::mt19937_64 rng(std::getenv("QUORVEL_FUZZ_SEED") ? std::atoi(std::getenv("QUORVEL_FUZZ_SEED")) : 4242);
  const int iterations = fuzz_iterations(6000);
  for (int iter = 0; iter < iterations; ++iter) {
    const int mode = iter % 5;
    // Mode 0 gets up to 1999 bytes, enough for many blocks and several chunks. The other modes
    // stay under 260 bytes, where a failing text is still short enough to read.
    const size_t n = iter % 5 == 0 ? rng() % 2000 : rng() % 260;
    const std::string text = random_text(rng, n, mode);
    for (const Kind* k : KINDS) {
      const Spans want = scalar_spans(*k, text);
      bool same = true;
      for (FillPath p : ALL_FILL_PATHS) {
        if (!fill_path_available(p)) continue;
        if (testing::fill_spans(k->fill, p, text) != want) {
          ADD_FAILURE() << k->name << " " << fill_path_name(p) << " differs on mode " << mode << ": "
                        << testing::hex_dump(text, 5000);
          same = false;
          break;
        }
      }
      if (step_spans(*k, text) != want) {
        ADD_FAILURE() << k->name << " step differs";
        same = false;
      }
      // One text that differs ends the test. Later ones would most likely show the same fault
      // again, each with a long hex dump.
      if (!same) return;
    }
  }
}

// ---- Block classifier. --------------------------------------------------------------

uint64_t bits(std::initializer_list<int> v) {
  // The shift is made on a 64-bit one, since positions go up to 63. For example, bits({2, 3, 4})
  // is 0x1C.
  uint64_t m = 0;
  for (int i : v) m |= uint64_t{1} << i;
  return m;
}
uint64_t bit_range(int lo, int hi) {  // bits lo..hi inclusive
  // Built bit by bit so that 0 to 63 works as well; a mask made by shifting by hi - lo + 1 would
  // shift by 64 there, which is undefined. bit_range(0, 7) is 0xFF.
  uint64_t m = 0;
  for (int i = lo; i <= hi; ++i) m |= uint64_t{1} << i;
  return m;
}

struct BlockCase {
  // Its length in bytes is the offset given to the classifier, so blocks here need not start at a
  // multiple of 64. It supplies the context the classifier looks back at.
  std::string before;  // text before the block (the block starts at its length)
  std::string block;   // the block's bytes, padded with `pad` to 64 and beyond
  char pad;
  // Bit i stands for byte i of the block in both masks, and each kind has its own pair. A set
  // undecided bit means the position is left to the scalar rules, not that no pretoken starts
  // there.
  uint64_t o200k_starts, o200k_undecided;
  uint64_t sd_starts, sd_undecided;
  // Needed where the padding adds bits of its own or the case concerns just a few bytes. The
  // expected masks are compared as written, so they must not hold bits outside it.
  uint64_t care = ~uint64_t{0};  // the bits the expectation covers
};

TEST(O200kBlocks, Examples) {
  const uint64_t all = ~uint64_t{0};
  const std::string hello = "Hello World's 12345 test\n\n  foo/bar  (x) yes, it's THEDog and Ca";
  ASSERT_EQ(hello.size(), 64u);
  const std::string unicode_row =
      "Caf\u00E9 na\u00EFve \u00C9COLE \u4E2D\u6587 \u2028 x\u00A0\u00A0\u00A0y \u00E9\u00E9\u00C9t\u00E9";
  // Where digits go in threes, a block that begins inside a run ("9999" before it) cannot know the
  // grouping, so its 8 digits are undecided; with single digits each one is a start. With 58
  // letters before "it's" the apostrophe is bit 60 and the contraction is settled, so the next
  // start is 62. With 59 letters it is bit 61, and bits 61 to 63 are left to the rules.
  const BlockCase cases[] = {
      {"", hello + "melCase...", 'x',
       bits({0, 5, 13, 14, 17, 19, 24, 26, 27, 31, 35, 36, 38, 39, 40, 44, 45, 50, 57, 61}), 0,
       bits({0, 5, 11, 13, 14, 15, 16, 17, 18, 19, 24, 26, 27, 31, 35, 36, 38, 39, 40, 44, 45, 48, 50, 57, 61}), 0},
      {"9999", "12345678 a", 'a', bits({8}), bit_range(0, 7), bit_range(0, 8), 0},
      {"", std::string(64, '\t'), ' ', 0, all, 0, all},
      {"", std::string(64, ' ') + "x", 'x', bits({0, 63}), 0, bits({0, 63}), 0},
      {"", "ab  \n\n  x  \r\n\t y", 'y', bits({0, 2, 6, 7, 9, 13, 14}), 0, bits({0, 2, 6, 7, 9, 13, 14}), 0,
       bit_range(0, 16)},
      {"x./", "\n\n/a bc", 'c', bits({3, 4}), 0, bits({3, 4}), 0, bit_range(0, 6)},
      {"y////////////", "\nab", 'b', 0, bits({0, 1}), 0, bits({0, 1}), bit_range(0, 30)},
      {"", "It's O'Neil's 'tis 'S", 'q', bits({0, 6, 13, 15, 18, 20}), bits({2, 3, 4}),
       bits({0, 2, 4, 6, 11, 13, 15, 18, 20}), 0, bit_range(0, 20)},
      {"", std::string(58, 'z') + "it's", 'z', bits({0, 62}), 0, bits({0, 60}), 0},
      {"", std::string(59, 'z') + "it's", 'z', bits({0}), bit_range(61, 63), bits({0, 61}), 0},
      // Non-ASCII blocks.
      {"", unicode_row, 'z', bits({0, 5, 12, 19, 26, 30, 32, 36, 39, 44}), 0,
       bits({0, 5, 12, 19, 26, 30, 32, 36, 39, 44}), 0},
      {"a\xC3", "\xA9\u00E9", 'b', 0, 0, 0, 0},
      {"", "ab \u0663\u0664 12 x", 'y', bits({0, 10}), bit_range(2, 9), bits({0, 8, 9, 10}), bit_range(2, 7),
       bit_range(0, 12)},
      // A mark after a letter goes on with its word; one after a space is left to the rules.
      {"", "abe\u0301\u0301 cd", 'e', bits({0, 7}), 0, bits({0, 7}), 0, bit_range(0, 10)},
      {"", "ab \u0301cd", 'e', bits({0}), bit_range(2, 8), bits({0}), bit_range(2, 8), bit_range(0, 10)},
      {"",
       "x \u02B0"
       "Ab",
       'c', bits({0, 1}), bits({4}), bits({0, 1}), bits({4}), bit_range(0, 7)},
      {"", "x\u3000\u3000 y z", 'z', bits({0, 1, 7, 9}), 0, bits({0, 1, 7, 9}), 0, bit_range(0, 10)},
      {"\u00E9", " xy", 'y', bits({0}), 0, bits({0}), 0},
      {"", std::string(60, 'a') + "  \xE3\x80", '\x80', bits({0}), bit_range(60, 63), bits({0}), bit_range(60, 63)},
  };
  for (BlockForm f : {BlockForm::Avx2, BlockForm::Avx512}) {
    if (!block_form_available(f)) continue;
    for (const BlockCase& c : cases) {
      std::string text = c.before + c.block;
      // Makes 72 bytes available from the block start, just over the 70 the classifier asks for,
      // by repeating the pad after the block's own bytes.
      text.resize(c.before.size() + 64 + 8, c.pad);
      if (c.block == unicode_row) text.replace(c.before.size() + 64, 1, "q");
      for (const Kind* k : KINDS) {
        const BlockBoundaries b = k->block(f, bytes_of(text), text.size(), c.before.size());
        const uint64_t ws = k->single_digit ? c.sd_starts : c.o200k_starts;
        const uint64_t wu = k->single_digit ? c.sd_undecided : c.o200k_undecided;
        // Compared over all 64 bits, outside the care mask too: a bit is either a known start or
        // undecided, not both.
        EXPECT_EQ(b.starts & b.undecided, 0u);
        EXPECT_EQ(b.starts & c.care, ws) << k->name << " " << testing::hex_dump(c.before + c.block);
        EXPECT_EQ(b.undecided & c.care, wu) << k->name << " " << testing::hex_dump(c.before + c.block);
      }
    }
    // The gate: classified with 70 bytes from the block start, not with 69.
    const std::string t70(70, 'a');
    for (const Kind* k : KINDS) {
      EXPECT_EQ(k->block(f, bytes_of(t70), 70, 0).undecided, 0u);
      const BlockBoundaries refused = k->block(f, bytes_of(t70), 69, 0);
      // A refusal has no flag of its own. It is the answer "everything undecided, no starts",
      // which a caller can treat like any other result by falling back to the rules.
      EXPECT_EQ(refused.undecided, all);
      EXPECT_EQ(refused.starts, 0u);
    }
  }
}

// The two forms agree bit for bit on anything, starts never overlap undecided bits, and
// the look-backs are bounded: runs of continuation bytes or slashes before every block
// cost no more than ordinary text.
TEST(O200kBlocks, FormsAgree) {
  if (!block_form_available(BlockForm::Avx512)) GTEST_SKIP() << "no AVX-512 tier";
  std::mt19937_64 rng(9);
  // Short pieces of most classes mixed with stray and invalid bytes. The texts need not be valid
  // UTF-8, because the two forms must agree on malformed input as well.
  const char* alphabet[] = {"a",
                            "Z",
                            "7",
                            " ",
                            "\n",
                            "\r",
                            "\t",
                            "'",
                            "s",
                            "ll",
                            "/",
                            ".",
                            "\xC3\xA9",
                            "\xE3\x80\x80",
                            "\xC2\xA0",
                            "\x80",
                            "\xFF",
                            "\xE4\xB8\xAD",
                            "\xF0\x9F\x98\x80",
                            "\xC0",
                            "\xCC\x81",
                            "\xCA\xB0",
                            "\xD9\xA3",
                            "\xC5\xBF",
                            "\xE2\x80\xA8"};
  for (int iter = 0; iter < 3000; ++iter) {
    std::string text;
    const size_t n = 70 + rng() % 300;
    while (text.size() < n) text += alphabet[rng() % std::size(alphabet)];
    // Offsets advance by 1 to 40 bytes and ignore character boundaries, so a block can start
    // inside a character. The text has at least 70 bytes, so offset 0 is tried for each one.
    for (uint64_t b = 0; b + 70 <= text.size(); b += 1 + rng() % 40) {
      for (const Kind* k : KINDS) {
        const BlockBoundaries x = k->block(BlockForm::Avx2, bytes_of(text), text.size(), b);
        const BlockBoundaries y = k->block(BlockForm::Avx512, bytes_of(text), text.size(), b);
        ASSERT_EQ(x.starts, y.starts) << k->name << " " << testing::hex_dump(text) << " at " << b;
        ASSERT_EQ(x.undecided, y.undecided) << k->name << " " << testing::hex_dump(text) << " at " << b;
        ASSERT_EQ(x.starts & x.undecided, 0u);
      }
    }
  }
}

// Malformed stretches far longer than one chunk (the rules run long windows and calls end
// inside them), and malformed cases found by fuzzing.
TEST(O200kPaths, LongMalformedRuns) {
  std::string crafted;
  while (crafted.size() < 5000) crafted += "\x83\x80\x82\xB2";
  // With the byte 80 put in front below, this is two continuation bytes with no lead, then 1499
  // well-formed pairs C3 A9, and finally a C3 that the letter x cuts short.
  std::string pairs;
  for (int i = 0; i < 1500; ++i) pairs += "\xA9\xC3";
  const std::vector<std::string> texts = {
      crafted, "ab " + crafted + " cd", "\x80" + pairs + "xyz", std::string(3000, '\x80') + "'ll x",
      "x" + std::string(4000, '\xBF') + " \xC3\xA9t\xC3\xA9 " + crafted, repeat("\xC0\xA0", 3000) + "x",
      repeat("\x82\x85", 2000) + "\n" + repeat("\xE4 1", 1000), repeat("\xF0\x9F\x98\x80", 1000) + "'s",
      "\x9F" + repeat("\xF0\x9F\x98\x80", 1000) + " a'll",
      // A line break, then whitespace ending in an overlong four-byte space: the run's
      // last character is that space, which no whitespace lead stands for.
      "\r\x0B\u2028\xF0\x80\x80\xA0" + std::string(61, 'a')};
  for (const Kind* k : KINDS)
    for (const std::string& t : texts) pretokens_on_every_path(*k, t);
}

// What the block paths rely on, checked against the rules on valid text: from every
// pretoken start c that is not undecided, the start bits up to the next undecided bit are
// exactly the pretoken starts; and when the block before leaves nothing open past its
// last start, the same holds from bit 0.
int guarantee_violations(const Kind& k, BlockForm f, const std::string& text, std::string* report) {
  const Spans spans = scalar_spans(k, text);
  // One flag per byte, plus one for the end of the text. Comparing the masks with flags shows
  // missing starts as well as extra ones.
  std::vector<bool> start(text.size() + 1, false);
  for (auto [s, e] : spans) start[s] = true;
  int bad = 0;
  BlockBoundaries prev{0, 0};
  // May lie several blocks back when a pretoken is long. It is brought up to date after the
  // block's checks, which need the value from before the block.
  uint64_t last_start = 0;  // last pretoken start below the current block
  // Follows the aligned blocks and stops where fewer than 70 bytes remain, since a refused block
  // would promise nothing to check.
  for (uint64_t B = 0; B + 70 <= text.size(); B += 64) {
    const BlockBoundaries m = k.block(f, bytes_of(text), text.size(), B);
    // Checks one promise: starting at bit from, the masks can be followed up to the first
    // undecided bit. Comparison begins at first, so a start already known to be right can be left
    // out.
    auto check_from = [&](uint64_t from, uint64_t first) {  // bits first..u-1
      // Drops the undecided bits below from. A shift by 64 is undefined, hence the separate answer
      // for it.
      const uint64_t und = m.undecided & (from >= 64 ? 0 : ~uint64_t{0} << from);
      // With no undecided bit left, the promise runs to the end of the block. The test for zero
      // must come first, because __builtin_ctzll is undefined for 0.
      const uint64_t u = und ? __builtin_ctzll(und) : 64;
      for (uint64_t i = first; i < u; ++i) {
        if (((m.starts >> i) & 1) != start[B + i]) {
          // The first failure alone is described, with up to 16 bytes before the block for
          // context. A null report means the caller wants the count only.
          if (report && report->empty())
            *report = std::string(k.name) + " block " + std::to_string(B) + " bit " + std::to_string(i) + " from " +
                      std::to_string(from) + ": " + testing::hex_dump(text.substr(B >= 16 ? B - 16 : 0, 100));
          ++bad;
          // Bits after a wrong one are not compared, so the result counts broken promises and not
          // wrong bits.
          return;
        }
      }
    };
    // Each true start that the block does not leave open must lead to the right next starts. The
    // check goes from i + 1, so a true start that is missing from the mask is caught by the checks
    // that begin before it.
    for (uint64_t i = 0; i < 64; ++i)
      if (start[B + i] && !((m.undecided >> i) & 1)) check_from(i, i + 1);
    // True when the block before left something undecided at or after the last start, so a scan
    // cannot carry on into this block at bit 0. For B = 128 and a last start at 100 the bits from
    // 100 - 64 = 36 up count; a last start below 64 makes the whole mask count. The first block
    // has nothing before it.
    const bool covered =
        B > 0 && (prev.undecided & (last_start >= B - 64 ? ~uint64_t{0} << (last_start - (B - 64)) : ~uint64_t{0}));
    // Here bit 0 itself is compared as well, since no start inside this block vouches for it.
    if (!covered) check_from(0, 0);
    for (uint64_t i = 0; i < 64; ++i)
      if (start[B + i]) last_start = B + i;
    prev = m;
  }
  return bad;
}

TEST(O200kBlocks, GuaranteesHoldOnValidText) {
  std::mt19937_64 rng(std::getenv("QUORVEL_FUZZ_SEED") ? std::atoi(std::getenv("QUORVEL_FUZZ_SEED")) : 5);
  const int iterations = fuzz_iterations(2000);
  for (int iter = 0; iter < iterations; ++iter) {
    // Modes 0 and 4 are the ones random_text does not cut at n, so no character is split at the
    // end. With at least 70 bytes, the first block is classified.
    const std::string text = random_text(rng, 70 + rng() % 600, iter % 2 == 0 ? 0 : 4);
    for (const Kind* k : KINDS) {
      for (BlockForm f : {BlockForm::Avx2, BlockForm::Avx512}) {
        if (!block_form_available(f)) continue;
        std::string report;
        ASSERT_EQ(guarantee_violations(*k, f, text, &report), 0) << report;
      }
    }
  }
  for (const std::string& text : rows_at_every_offset()) {
    // The promises are made for valid text. On malformed bytes the masks may differ from the
    // rules, so those rows are left to the tests that compare whole paths.
    if (!testing::is_valid_utf8(text)) continue;
    for (const Kind* k : KINDS) {
      std::string report;
      ASSERT_EQ(guarantee_violations(*k, BlockForm::Avx2, text, &report), 0) << report;
    }
  }
  for (const std::string& rel : testing::corpus_files()) {
    std::string text;
    ASSERT_TRUE(testing::read_file(std::string(testing::test_data_dir()) + "/" + rel, text));
    if (!testing::is_valid_utf8(text)) continue;
    for (const Kind* k : KINDS) {
      std::string report;
      EXPECT_EQ(guarantee_violations(*k, BlockForm::Avx2, text, &report), 0) << rel << " " << report;
    }
  }
}

// ---- The entry points under each CPU tier (child processes of this test binary). -----

// Spans from the public entry, which picks its path from the process's CPU word.
Spans entry_spans(const Kind& k, const std::string& text) {
  // Decodes the records directly and names no path, so the result shows what the entry chose for
  // this process.
  Spans out;
  PretokenScanState st = initial_scan_state();
  PretokenRecord recs[PRETOKEN_CHUNK];
  PrefetchTarget cache;
  const ChunkFill fill = chunk_filler(k.single_digit ? PretokenizerKind::O200kSingleDigit : PretokenizerKind::O200k);
  for (;;) {
    const uint64_t n = fill(bytes_of(text), text.size(), st, recs, cache);
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t s = static_cast<uint64_t>(recs[i].text_ptr - bytes_of(text));
      // A packed pretoken has its length in the top byte of key_hi, so its two words are not both
      // zero even if its bytes are all NUL. When both are zero, hash_or_len is the length: "abc"
      // gives 3 from the key, and 16 bytes give 16 from that field.
      const uint64_t len = (recs[i].key_lo | recs[i].key_hi) ? recs[i].key_hi >> 56 : recs[i].hash_or_len;
      out.emplace_back(s, s + len);
    }
    // A short chunk ends the text. A full one may have ended it too, and then the next call
    // returns 0.
    if (n < PRETOKEN_CHUNK) break;
  }
  return out;
}

std::string from_hex(const std::string& hex) {
  std::string s;
  // Reads two digits per byte and ignores an odd digit at the end.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) s += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return s;
}
// Texts travel to the child as hex because they pass through a shell command and an environment
// variable, where quotes, line feeds and high bytes would not survive as they are.
std::string to_hex(const std::string& s) {
  std::string h;
  char buf[3];
  // Iterating as unsigned char keeps bytes from 0x80 up positive; a negative char would be widened
  // and print more than the two digits the buffer has room for.
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    h += buf;
  }
  return h;
}

// QUORVEL_O200K_CHILD=digest prints a digest of the entries' pretokens over many texts;
// QUORVEL_O200K_CHILD=tables:KIND:HEX encodes one text with the entry of KIND (6 or 7)
// and prints which class tables the process then holds.
TEST(O200kTiers, Child) {
  // In an ordinary run the variable is unset and the test skips itself. The other tests of this
  // group run it by name in a process of its own.
  const char* mode = std::getenv("QUORVEL_O200K_CHILD");
  if (!mode) GTEST_SKIP() << "runs as a child of the O200kTiers tests";
  const std::string m = mode;
  if (m == "digest") {
    // The seed is fixed and read from no variable, because the children must build the same texts
    // for their digests to be comparable.
    std::mt19937_64 rng(31);
    uint64_t h = 1469598103934665603ull;
    auto add = [&](const Spans& spans) {
      // Each span is folded into one number and then into the running hash, so the order of the
      // spans matters as well as their values.
      for (auto [s, e] : spans) h = (h ^ (s * 1000003 + e)) * 1099511628211ull;
      // Adding the number of spans marks where one text ends, and lets an empty text count too.
      h = (h ^ spans.size()) * 1099511628211ull;
    };
    for (int i = 0; i < 600; ++i) {
      const std::string text = random_text(rng, rng() % 3000, i % 5);
      for (const Kind* k : KINDS) add(entry_spans(*k, text));
    }
    for (const std::string& rel : testing::corpus_files()) {
      std::string text;
      ASSERT_TRUE(testing::read_file(std::string(testing::test_data_dir()) + "/" + rel, text));
      for (const Kind* k : KINDS) add(entry_spans(*k, text));
    }
    // Prints the tier in force, not the one asked for. The parent compares the two to find out
    // whether this CPU has the tier.
    std::printf("DIGEST %s %016llx\n", cpu::tier_name(), static_cast<unsigned long long>(h));
  } else if (m.rfind("tables:", 0) == 0) {
    // In "tables:7:616263" the kind is character 7, a colon follows, and the hex starts at
    // character 9.
    const Kind& k = m[7] == '7' ? O200K_SD : O200K;
    // The spans are dropped; what matters is which tables the call caused to be built. Nothing
    // before it in this branch may cut a text, or the tables printed next could come from that.
    entry_spans(k, from_hex(m.substr(9)));
    std::printf("TABLES %s basic=%d case=%d\n", cpu::tier_name(), detail::g_basic_classes.load() != nullptr,
                detail::g_letter_case_classes.load() != nullptr);
  }
}

std::string run_child(const std::string& mode, const char* tier) {
  // readlink does not end the path with a NUL, so the string is cut to the length it returned, or
  // to nothing if it failed.
  std::string self(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
  EXPECT_GT(n, 0);
  self.resize(n > 0 ? n : 0);
  bool ok = false;
  // The variables are set for this one command, so the parent's environment stays as it was. The
  // child's output includes gtest's own lines, which is why callers search for a marker word.
  const std::string out = testing::run_command("QUORVEL_O200K_CHILD='" + mode + "' QUORVEL_CPU_TIER=" + tier + " '" +
                                                   self + "' --gtest_filter=O200kTiers.Child 2>&1",
                                               ok);
  EXPECT_TRUE(ok) << out;
  return out;
}

// The entries pick a path per tier, and every tier gives the same pretokens.
TEST(O200kTiers, SamePretokensOnEveryTier) {
  std::vector<std::string> digests;
  for (const char* tier : {"none", "sse42", "avx2", "avx512"}) {
    const std::string out = run_child("digest", tier);
    const size_t at = out.find("DIGEST ");
    ASSERT_NE(at, std::string::npos) << out;
    std::istringstream in(out.substr(at + 7));
    std::string name, hex;
    in >> name >> hex;
    // The child reports the tier it really ran on. If that is not the one asked for, its digest
    // belongs to a tier that has its own turn in the loop.
    if (name != tier) continue;  // the CPU lacks this tier
    digests.push_back(hex);
  }
  // With a single digest the comparison below would hold without testing anything.
  ASSERT_GE(digests.size(), 2u);
  for (const std::string& d : digests) EXPECT_EQ(d, digests[0]);
}

// The class tables are built on first need only: which ones a text builds depends on the
// kind and, for the block classifiers' look at the character after a block, on the path.
TEST(O200kTiers, ClassTablesBuiltOnFirstNeed) {
  struct Case {
    char kind;
    std::string text;
    // Expected values of the two table flags, 1 for built. Each case runs in a new process, since
    // a table made for one text would still be there for the next.
    int basic, letter_case;       // per-pretoken paths
    int block_basic, block_case;  // block paths
  };
  const std::string after_block = std::string(63, 'a') + " \u00E9" + std::string(100, 'b');
  const Case cases[] = {
      {'6', "Hello world, it's 12345 " + std::string(200, 'x') + " end\n", 0, 0, 0, 0},
      {'7', "Hello world, it's 12345 " + std::string(200, 'x') + " end\n", 0, 0, 0, 0},
      {'6', "abc 12\u0663", 1, 0, 1, 0},
      {'7', "abc 12\u0663", 0, 1, 0, 1},
      {'6', "caf\u00E9", 0, 1, 0, 1},
      {'7', " \u00A0 ", 0, 1, 0, 1},
      {'6', after_block, 0, 1, 1, 1},
      {'7', after_block, 0, 1, 1, 1},
  };
  for (const Case& c : cases) {
    for (const char* tier : {"none", "sse42", "avx2", "avx512"}) {
      const std::string out = run_child(std::string("tables:") + c.kind + ":" + to_hex(c.text), tier);
      const size_t at = out.find("TABLES ");
      ASSERT_NE(at, std::string::npos) << out;
      std::istringstream in(out.substr(at + 7));
      std::string name, basic, letter_case;
      in >> name >> basic >> letter_case;
      if (name != tier) continue;
      // These two tiers are the ones held to the block paths' expectations; "none" and "sse42" are
      // held to the per-pretoken ones.
      const bool blocks = name == "avx2" || name == "avx512";
      EXPECT_EQ(basic, "basic=" + std::to_string(blocks ? c.block_basic : c.basic))
          << c.kind << " " << tier << " " << testing::hex_dump(c.text);
      EXPECT_EQ(letter_case, "case=" + std::to_string(blocks ? c.block_case : c.letter_case))
          << c.kind << " " << tier << " " << testing::hex_dump(c.text);
    }
  }
}

// ---- The regex module as the oracle. --------------------------------------------------

// Prints the byte lengths of the regex matches of each input, one line per input. Input:
// a file of texts separated by NUL bytes ("split"), or whole files.
const char* REGEX_ORACLE = R"PY(
import sys, regex
ws = "\t\n\x0b\x0c\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000"
S, NS = "[" + ws + "]", "[^" + ws + "]"
LETTERS = (r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+{c}"
           r"|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*{c}")
REST = r"| ?[^" + ws + r"\p{L}\p{N}]+[\r\n/]*|" + S + r"*[\r\n]+|" + S + r"+(?!" + NS + r")|" + S + "+"
if sys.argv[1] == "o200k":
    pat = LETTERS.replace("{c}", "(?i:'s|'t|'re|'ve|'m|'ll|'d)?") + r"|\p{N}{1,3}" + REST
else:
    pat = LETTERS.replace("{c}", "") + r"|\p{N}" + REST
pat = regex.compile(pat)
def lengths(text):
    return " ".join(str(len(m.group().encode("utf-8"))) for m in pat.finditer(text))
out = sys.stdout
if sys.argv[2] == "split":
    for text in open(sys.argv[3], "rb").read().decode("utf-8").split("\0"):
        out.write(lengths(text) + "\n")
else:
    for path in sys.argv[3:]:
        out.write(lengths(open(path, "rb").read().decode("utf-8")) + "\n")
)PY";

std::string write_temp(const std::string& name, const std::string& contents) {
  const std::string path = testing::temp_path(name);
  // Binary mode keeps line ends as they are. The stream is closed when the function returns, so
  // the file is complete before a command reads it.
  std::ofstream f(path, std::ios::binary);
  f << contents;
  return path;
}

// Puts an argument in single quotes for the shell. Nothing inside is escaped, so the argument must
// not contain a single quote itself.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// One line of lengths per input, from the regex oracle.
std::vector<std::vector<uint64_t>> regex_lengths(const Kind& k, const std::string& args) {
  const std::string script = write_temp("o200k_regex_oracle.py", REGEX_ORACLE);
  bool ok = false;
  const std::string out =
      testing::run_command(testing::python() + " " + quoted(script) + " " + k.name + " " + args, ok);
  EXPECT_TRUE(ok) << "regex oracle failed";
  std::vector<std::vector<uint64_t>> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    // The row is added before the line is read. An empty text prints an empty line and must still
    // take up a place, or the later results would move against their texts.
    lines.emplace_back();
    for (uint64_t n; l >> n;) lines.back().push_back(n);
  }
  return lines;
}

// GTEST_SKIP returns from the function around it, so this belongs in a test body and not in a
// helper that returns a value.
#define REQUIRE_REGEX() \
  if (!testing::python_has("regex")) GTEST_SKIP() << "python3 with the regex module is not available"

TEST(O200kOracle, CorpusMatchesTheRegexModuleOnEveryPath) {
  const auto files = testing::corpus_files();
  if (files.empty()) GTEST_SKIP() << "QUORVEL_TEST_DATA is not set or has no corpus";
  REQUIRE_REGEX();
  std::vector<std::string> texts, valid_paths;
  std::string args = "files";
  for (const std::string& rel : files) {
    const std::string path = std::string(testing::test_data_dir()) + "/" + rel;
    std::string text;
    ASSERT_TRUE(testing::read_file(path, text));
    // Malformed files are not the regex module's; every path still agrees on them.
    for (const Kind* k : KINDS) {
      const Spans want = scalar_spans(*k, text);
      for (FillPath p : ALL_FILL_PATHS) {
        if (!fill_path_available(p)) continue;
        // Compares inside EXPECT_TRUE so that a failure prints the file and the path. EXPECT_EQ
        // would print the spans of a whole corpus file.
        EXPECT_TRUE(testing::fill_spans(k->fill, p, text) == want) << rel << " " << fill_path_name(p);
      }
    }
    // The oracle script decodes each file strictly and would stop with an exception at a malformed
    // one, losing the results of the others.
    if (!testing::is_valid_utf8(text)) continue;
    texts.push_back(std::move(text));
    // The texts, the names and the files in args are extended together, so index i means the same
    // file in each and in the oracle's lines.
    valid_paths.push_back(rel);
    args += " " + quoted(path);
  }
  ASSERT_FALSE(texts.empty());
  for (const Kind* k : KINDS) {
    const auto want = regex_lengths(*k, args);
    ASSERT_EQ(want.size(), texts.size()) << k->name;
    for (size_t i = 0; i < texts.size(); ++i) {
      // The scalar spans suffice here, as each path was already compared with them on the same
      // file above.
      const std::vector<uint64_t> got = lengths_of(scalar_spans(*k, texts[i]));
      EXPECT_TRUE(got == want[i]) << k->name << " " << valid_paths[i] << ": " << got.size() << " pretokens, regex "
                                  << want[i].size();
    }
  }
}

// The class tables (Unicode 17.0, as the regex module's) on every code point.
TEST(O200kOracle, EveryCodePointInContextMatchesTheRegexModule) {
  REQUIRE_REGEX_ON_UNICODE_17();
  const std::vector<std::string> texts = testing::every_code_point_texts();
  std::string args = "files";
  for (const std::string& path : testing::every_code_point_files(texts)) args += " " + quoted(path);
  for (const Kind* k : KINDS) {
    const auto want = regex_lengths(*k, args);
    ASSERT_EQ(want.size(), texts.size()) << k->name;
    for (size_t i = 0; i < texts.size(); ++i) {
      // Goes through the scalar rules only. What is tested is how each code point is classed, as
      // seen in the pretokens around it.
      const std::vector<uint64_t> got = lengths_of(scalar_spans(*k, texts[i]));
      EXPECT_TRUE(got == want[i]) << k->name << " context " << i << ": " << got.size() << " pretokens, regex "
                                  << want[i].size();
    }
  }
}

// Random valid texts over characters of every class the rules tell apart, and the valid
// rows of the rule table, against the regex module.
TEST(O200kOracle, RandomTextsMatchTheRegexModule) {
  REQUIRE_REGEX();
  const std::vector<std::string> alphabet = {
      "a",          "s",          "t",      "e",      "l",      "Z",      "S",      "L",          "E",
      "hello",      "WORLD",      "0",      "7",      "42",     " ",      " ",      "  ",         "\t",
      "\n",         "\r",         "\r\n",   "\x0B",   "\x0C",   "'",      "'",      "/",          ".",
      "!",          "$",          "\"",     "\x1C",   "\x7F",   "\x01",   "\u00C9", "\u00E9",     "\u017F",
      "\u01C5",     "\u02B0",     "\u3042", "\u4E2D", "\u0301", "\u0901", "\u0903", "\u20DD",     "\u0663",
      "\uFF15",     "\u2167",     "\u00B2", "\u0085", "\u00A0", "\u1680", "\u2003", "\u2028",     "\u2029",
      "\u202F",     "\u205F",     "\u3000", "\u2019", "\u00AB", "\u200B", "\u180E", "\U0001F600", "\U0001D7CE",
      "\U00010400", "\U00010428", "\u212A", "\u0130", "\u00DF"};
  std::mt19937_64 rng(77);
  std::vector<std::string> texts;
  std::string joined;
  for (int i = 0; i < 3000; ++i) {
    std::string t;
    const size_t n = rng() % 40;
    for (size_t j = 0; j < n; ++j) {
      const std::string& p = alphabet[rng() % alphabet.size()];
      // One piece in four is repeated 1 to 4 times, which makes runs of whitespace, digits and
      // marks more common than single picks would.
      for (size_t r = rng() % 4 == 0 ? 1 + rng() % 4 : 1; r > 0; --r) t += p;
    }
    // NUL goes between texts and not after the last, so the script's split gives exactly as many
    // texts as the list holds. The alphabet must stay free of NUL for the same reason.
    if (i) joined += '\0';
    joined += t;
    texts.push_back(std::move(t));
  }
  for (const RuleRow& row : rule_rows()) {
    // Either list of the row would do, as both join to the same text. The rows go into the same
    // file, so one run of the script per kind covers them as well.
    const std::string t = join(row.o200k);
    if (!testing::is_valid_utf8(t)) continue;
    joined += '\0';
    joined += t;
    texts.push_back(t);
  }
  const std::string path = write_temp("o200k_random_texts.txt", joined);
  for (const Kind* k : KINDS) {
    const auto want = regex_lengths(*k, "split " + quoted(path));
    ASSERT_EQ(want.size(), texts.size());
    int failures = 0;
    // Stops after ten differences, since one wrong rule can fail hundreds of the 3000 texts.
    for (size_t i = 0; i < texts.size() && failures < 10; ++i) {
      const std::vector<uint64_t> got = lengths_of(scalar_spans(*k, texts[i]));
      if (got != want[i]) {
        ADD_FAILURE() << k->name << ": " << testing::hex_dump(texts[i]);
        ++failures;
      }
    }
  }
}

// ---- Token ids against Hugging Face tokenizers and tiktoken. ---------------------------

// One line of ids per text file. argv: "hf" TOKENIZER_JSON FILES... or "tiktoken" RANKS FILES...
const char* ID_ORACLE = R"PY(
import sys, base64
files = sys.argv[3:]
if sys.argv[1] == "hf":
    from tokenizers import Tokenizer
    tok = Tokenizer.from_file(sys.argv[2])
    encode = lambda text: tok.encode(text, add_special_tokens=False).ids
else:
    import tiktoken
    ranks = {}
    for line in open(sys.argv[2], "rb"):
        if line.strip():
            t, r = line.split()
            ranks[base64.b64decode(t)] = int(r)
    pat = (r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?"
           r"|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?"
           r"|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+")
    enc = tiktoken.Encoding(name="o200k_test", pat_str=pat, mergeable_ranks=ranks, special_tokens={})
    encode = enc.encode_ordinary
for path in files:
    sys.stdout.write(" ".join(map(str, encode(open(path, "rb").read().decode("utf-8")))) + "\n")
)PY";

// The tokenizer is taken by non-const reference and kept from call to call, so a second call with
// the same text can find pretokens cached by the first.
std::vector<uint32_t> encode_all(Tokenizer& tok, const std::string& text) {
  IdBuffer out;
  encode_text(tok, bytes_of(text), text.size(), out);
  return std::vector<uint32_t>(out.begin(), out.end());
}

// Encodes every valid corpus file with `tok` and compares with the oracle's ids.
void expect_corpus_ids(Tokenizer& tok, const std::string& oracle_args) {
  // The ASSERT macros below return from this helper and not from the test that called it. A caller
  // that must stop on failure would have to check for one itself.
  std::vector<std::string> texts, names;
  std::string args = oracle_args;
  for (const std::string& rel : testing::corpus_files()) {
    const std::string path = std::string(testing::test_data_dir()) + "/" + rel;
    std::string text;
    ASSERT_TRUE(testing::read_file(path, text));
    if (!testing::is_valid_utf8(text)) continue;
    texts.push_back(std::move(text));
    names.push_back(rel);
    args += " " + quoted(path);
  }
  ASSERT_FALSE(texts.empty());
  const std::string script = write_temp("o200k_id_oracle.py", ID_ORACLE);
  bool ok = false;
  const std::string out = testing::run_command(testing::python() + " " + quoted(script) + " " + args, ok);
  ASSERT_TRUE(ok) << "id oracle failed";
  std::istringstream in(out);
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string line;
    // The oracle prints one line per file in the order of the arguments. A missing line stops the
    // comparison here and is not taken for an empty list of ids.
    ASSERT_TRUE(std::getline(in, line)) << names[i];
    std::vector<uint32_t> want;
    std::istringstream l(line);
    for (uint32_t id; l >> id;) want.push_back(id);
    const std::vector<uint32_t> got = encode_all(tok, texts[i]);
    EXPECT_TRUE(got == want) << names[i] << ": " << got.size() << " ids, oracle " << want.size();
    // The second pass over the same text can take ids from the cache filled by the first. It
    // catches entries stored wrongly, which a single pass might not.
    EXPECT_TRUE(encode_all(tok, texts[i]) == want) << names[i] << " from a warm cache";
  }
}

TEST(O200kOracle, HuggingFaceIds) {
  if (!testing::test_data_dir()) GTEST_SKIP() << "QUORVEL_TEST_DATA is not set";
  if (!testing::python_has("tokenizers")) GTEST_SKIP() << "python3 with tokenizers is not available";
  for (const auto& [name, kind] :
       {std::pair{"gpt-4o", PretokenizerKind::O200k}, std::pair{"mistral-nemo", PretokenizerKind::O200kSingleDigit}}) {
    const std::string path = std::string(testing::test_data_dir()) + "/hf/" + name + "/tokenizer.json";
    auto json = read_tokenizer_json(path);
    ASSERT_TRUE(json.ok()) << name;
    auto loaded = load_hf_bpe(json.value());
    ASSERT_TRUE(loaded.ok()) << name << "\n" << report_text(loaded.error());
    Tokenizer& tok = loaded.value();
    // The kind must have been recognised from the tokenizer file. Checking it first separates a
    // loader that picks the wrong rules from rules that split wrongly.
    ASSERT_EQ(tok.pretokenizer_kind, kind) << name;
    // Adds the tokenizer's name to failures raised in the helper, which reports file names alone.
    SCOPED_TRACE(name);
    expect_corpus_ids(tok, "hf " + quoted(path));
  }
}

TEST(O200kOracle, TiktokenIds) {
  if (!testing::test_data_dir()) GTEST_SKIP() << "QUORVEL_TEST_DATA is not set";
  if (!testing::python_has("tiktoken")) GTEST_SKIP() << "python3 with tiktoken is not available";
  const std::string path = std::string(testing::test_data_dir()) + "/tiktoken/o200k_base.tiktoken";
  auto loaded = load_tiktoken(path);
  ASSERT_TRUE(loaded.ok()) << report_text(loaded.error());
  Tokenizer& tok = loaded.value();
  // The rank file lists tokens and their ranks and says nothing of how text is split, so the rules
  // are set here. They have to match the pattern spelled out in the oracle script.
  tok.pretokenizer_kind = PretokenizerKind::O200k;
  expect_corpus_ids(tok, "tiktoken " + quoted(path));
}

}  // namespace
}  // namespace quorvel
