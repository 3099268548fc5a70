/*
 * Cuts texts into pretokens on several CPU code paths and checks that the results agree. The
 * scalar rules are the reference: a hand-written table and a Python regex oracle check the rules
 * themselves, while the chunk fillers and the cursor-based iterator are compared with the spans
 * the rules give. Paths and block forms that the running CPU does not offer are passed over, so
 * the coverage depends on the machine. Lower-level tests look at what the path comparison cannot
 * show: the scan state between calls, the packed keys in the records, reads at the end of a buffer
 * and the per-block start and undecided masks. The fuzz tests take their seed from the environment
 * or a fixed default.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pretok_test_util.hpp"
#include "pretokenize/fast/r50k.hpp"

namespace quorvel {
namespace {

using testing::bytes_of;
using testing::Spans;

// The expected pretokens joined together are the input text, so a row cannot leave a gap or an
// overlap. Appending whole std::string values keeps embedded NUL bytes, which the row with
// \x7F\x00 needs.
std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& p : v) s += p;
  return s;
}

// Every CPU path, the iterator in both block forms and the scalar rules give the same
// pretokens; returns the scalar ones.
std::vector<std::string> pretokens_on_every_path(const std::string& text) {
  // The scalar result is computed once and serves as the expectation for all the other paths. A
  // mismatch below therefore means that a path departs from the rules, not that the rules are
  // wrong; the caller checks the rules through the return value.
  const Spans want = testing::scalar_spans(text);
  for (FillPath p : ALL_FILL_PATHS) {
    if (!fill_path_available(p)) continue;
    EXPECT_EQ(testing::fill_spans(p, text), want) << fill_path_name(p) << ": " << testing::hex_dump(text);
  }
  // Unlike the calls in the loop below, this one is not guarded by block_form_available, so the
  // iterator is compared even on a CPU that has neither block form.
  EXPECT_EQ(testing::iterate_spans(text, false, BlockForm::Avx2), want);
  for (BlockForm f : {BlockForm::Avx2, BlockForm::Avx512}) {
    if (!block_form_available(f)) continue;
    EXPECT_EQ(testing::iterate_spans(text, true, f), want)
        << (f == BlockForm::Avx2 ? "avx2" : "avx512") << " iterator: " << testing::hex_dump(text);
  }
  return testing::pieces(text, want);
}

// Here the returned scalar pretokens are compared with literal expectations, so this test pins
// down the rules themselves and not just the agreement between paths.
TEST(R50kRules, PretokensOfTheRuleTable) {
  // A whitespace run before other text gives up its last character: "x \t y" has the run space,
  // tab, space and cuts as "x", " \t", " y", while at the end of the text the run stays whole, as
  // in "a  ". Contractions are lowercase only and must begin at the apostrophe, so "she'S" gives
  // "'" and "S", and in " 's" the space takes the apostrophe first. A malformed byte takes
  // following bytes into its character: \xFF takes "bcd" and leaves "e", and \x80 takes one byte.
  const std::vector<std::vector<std::string>> rows = {
      {"Hello", " world"},
      {"I", "'m", " here"},
      {"They", "'ll", "'ve", " gone"},
      {"she", "'", "S"},
      {"'", "lx"},
      {"'", "l"},
      {" '", "s"},
      {"''", "s"},
      {"!'", "s"},
      {"it", "'s", "'"},
      {" ", " a"},
      {"a", "  "},
      {"\n", "\n", "a"},
      {"\r\n\r", "\n", "x"},
      {"x", " \t", " y"},
      {"abc", "123", "def"},
      {" 123"},
      {"$", "100"},
      {"hello", "!!!", " world"},
      {"caf\xC3\xA9"},
      {"cafe", "\xCC\x81"},
      {"\xE4\xB8\xAD\xE6\x96\x87", " text"},
      {"x", "\xE3\x80\x80", "\xE3\x80\x80", "y"},
      {"a", " ", "\xC2\xA0", "b"},
      {" \xC2\xA0"},
      {"12\xEF\xBC\x93"},
      {"x", "\xC2\xB2"},
      {"x", std::string("\x7F\x00", 2), "y"},
      {"a", "\x1F", "b"},
      {"a",
       "\xFF"
       "bc"},
      {"a",
       "\xFF"
       "bcd",
       "e"},
      {"\x80"
       "a",
       "bc"},
      {"ab", "\xE4\xB8"},
      {"The", " quick", " brown", " fox", "'s", " 42", " jumps", "!!", "  \n\n ", " over", "\t", "the", " lazy", " dog",
       "'s", " back", "."},
      {},
      {" "},
      {"'"},
      {"'", "r"},
      {"'re"},
      {"'ve", "'d"},
      {" \n"},
      {"a", " \n ", " b"},
  };
  for (const auto& row : rows) {
    const std::string text = join(row);
    EXPECT_EQ(pretokens_on_every_path(text), row) << testing::hex_dump(text);
  }
}

// The same rows placed at every offset around block edges: grid transitions (no whole
// block, a block answered as undecided, classified blocks) change nothing.
TEST(R50kPaths, RowsAtEveryOffsetAroundBlockEdges) {
  // Each tail holds a construct whose cut depends on neighbouring bytes: back-to-back
  // contractions, multi-byte whitespace, CR LF runs, or stray and truncated UTF-8. The last one
  // has enough stray bytes and rule pieces to mix several of these within one block.
  const std::vector<std::string> tails = {"They'll've gone",
                                          "x\xE3\x80\x80\xE3\x80\x80y",
                                          "a \xC2\xA0"
                                          "b",
                                          "it's'",
                                          "\r\n\r\nx",
                                          "caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87",
                                          "a\xFF"
                                          "bcde",
                                          "\x80"
                                          "abc",
                                          "  \n\n  over",
                                          "x\xF0\x9F\x98\x80y",
                                          "\x80z\x80z\x80z\x80z\xE4xyz\x80 \xC2\x85 'll\xE2\x80\x83 a\xE4\x0Bm"};
  for (const std::string& tail : tails) {
    // Padding from 0 to 200 moves the tail across the block edges at 64, 128 and 192. The fill
    // decides what the tail attaches to: 'a' extends a leading word, a space forms a run that
    // gives up its last character, and '.' ends in a run of other characters.
    for (size_t pad = 0; pad <= 200; ++pad) {
      for (char fill : {'a', ' ', '.'}) {
        std::string text(pad, fill);
        text += tail;
        pretokens_on_every_path(text);
        // The added 'z' bytes, 0 to 69 of them, vary how much text follows the tail. A block is
        // classified only when 70 bytes are left from its start, so this moves the last classified
        // block relative to the tail. The result is not needed, since the checks are inside the
        // call.
        pretokens_on_every_path(text + std::string(pad % 70, 'z'));
      }
    }
  }
}

// One call gives at most 256 records, and a count below that ends the sequence. A text with
// exactly 256 pretokens therefore needs a second call that returns 0, and the empty text still
// makes one call.
TEST(R50kPaths, ChunkCallsAtTheRecordLimit) {
  struct Case {
    std::string text;
    std::vector<uint64_t> counts;
  };
  // "a" followed by 255 times " a" makes 256 pretokens in 511 bytes. Cutting off the last two
  // bytes removes exactly one pretoken, which gives the 255 case.
  std::string p256 = "a";
  for (int i = 0; i < 255; ++i) p256 += " a";
  std::string p255 = p256.substr(0, p256.size() - 2);
  const Case cases[] = {
      {"", {0}},
      {p255, {255}},
      {p256, {256, 0}},
      {p256 + " a", {256, 1}},
      {std::string(600, ' ').replace(0, 600,
                                     [] {
                                       std::string s;
                                       // 300 times "a " is "a", then 299 times " a", then the
                                       // trailing space: 301 pretokens, split over two calls as
                                       // 256 and 45.
                                       for (int i = 0; i < 300; ++i) s += "a ";
                                       return s;
                                     }()),
       {256, 45}},
      {std::string(765, '1'), {1}},
  };
  for (const Case& c : cases) {
    for (FillPath p : ALL_FILL_PATHS) {
      if (!fill_path_available(p)) continue;
      std::vector<uint64_t> counts;
      // The counts vector receives the number of records of each call in order, so the comparison
      // checks where calls end as well as how many pretokens there are in total.
      testing::fill_spans(p, c.text, &counts);
      EXPECT_EQ(counts, c.counts) << fill_path_name(p) << " len " << c.text.size();
    }
  }
}

// Checks the state handed from one call to the next when the record limit stops a call in the
// middle of the text. The same state object must be passed to each call, since it holds the
// position to continue from.
TEST(R50kPaths, StateAfterABlockPathCall) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "a ";
  for (FillPath p : {FillPath::Avx2Crc, FillPath::Avx512Crc}) {
    if (!fill_path_available(p)) continue;
    PretokenScanState st = fill_path_initial_state(p);
    PretokenRecord recs[PRETOKEN_CHUNK];
    PrefetchTarget cache;
    EXPECT_EQ(r50k_fill_chunk_path(p, bytes_of(text), text.size(), st, recs, cache), 256u);
    // The first 256 pretokens are "a" and 255 times " a", so the position is 1 + 255 * 2 = 511,
    // the end of the last record and not the end of a block.
    EXPECT_EQ(st.pos, 511u);
    EXPECT_LE(st.next_block, st.pos);
    // Blocks lie on a 64-byte grid from the start of the text, so with the position at 511 the
    // next block can start at 448 at the latest. The scan has to come back to a block that the
    // position is already inside.
    EXPECT_EQ(st.next_block % 64, 0u);
    EXPECT_EQ(st.block_base, st.next_block);
    EXPECT_EQ(st.block_path_from, 511u);
    EXPECT_EQ(st.lookahead_base, NO_POSITION);
    // The three masks are combined so that one check shows all of them empty: no start or
    // undecided bits from a block outlive the call.
    EXPECT_EQ(st.pending | st.block_starts | st.block_undecided, 0u);
    // 89 bytes are left from 511 to 600: 44 times " a" and one trailing space, hence 45 records.
    // The call after it finds the position at the end and returns 0.
    EXPECT_EQ(r50k_fill_chunk_path(p, bytes_of(text), text.size(), st, recs, cache), 45u);
    EXPECT_EQ(st.pos, 600u);
    EXPECT_EQ(r50k_fill_chunk_path(p, bytes_of(text), text.size(), st, recs, cache), 0u);
  }
}

// Pretokens too long for 16-bit group offsets, and group limits that close early.
TEST(R50kPaths, VeryLongPretokens) {
  struct Case {
    std::string text;
    std::vector<uint64_t> lengths;
  };
  // The lengths cross 65535, the largest 16-bit offset. In the fifth case the second pretoken
  // starts at 65400, which still fits, but ends at 65701, which does not. The runs of spaces and
  // newlines also give up their last character after tens of thousands of bytes: 70000 spaces and
  // "a" cut as 69999 and 2.
  const Case cases[] = {
      {std::string(100000, 'a'), {100000}},
      {std::string(70000, ' ') + "a", {69999, 2}},
      {std::string(70000, '.'), {70000}},
      {std::string(65400, 'a') + " " + std::string(300, 'b') + " c", {65400, 301, 2}},
      {"a" + std::string(70000, ' ') + "b", {1, 69999, 2}},
      {std::string(70000, '\n') + "x", {69999, 1, 1}},
      {std::string(200000, '7') + "x", {200000, 1}},
  };
  for (const Case& c : cases) {
    for (FillPath p : ALL_FILL_PATHS) {
      if (!fill_path_available(p)) continue;
      const Spans got = testing::fill_spans(p, c.text);
      std::vector<uint64_t> lengths;
      for (auto [s, e] : got) lengths.push_back(e - s);
      EXPECT_EQ(lengths, c.lengths) << fill_path_name(p);
    }
    // The literal lengths were checked on the fill paths only; this call brings in the iterator
    // and compares full spans.
    pretokens_on_every_path(c.text);
  }
}

// Malformed stretches far longer than one chunk: the scalar rules run long windows and
// calls end in the middle of them.
TEST(R50kPaths, LongMalformedRuns) {
  std::string crafted;
  while (crafted.size() < 5000) crafted += "\x83\x80\x82\xB2";
  // Where the reading starts decides what this is: from its second byte on it is a run of
  // well-formed \xC3\xA9, but from its first byte it begins with a stray continuation byte. A path
  // that restarts at the wrong offset would see different characters.
  std::string pairs;
  for (int i = 0; i < 1500; ++i) pairs += "\xA9\xC3";
  // The malformed runs appear alone, between words, and before or after contractions and valid
  // letters, so both the entry into a run and the way out of it are compared.
  const std::vector<std::string> texts = {crafted, "ab " + crafted + " cd", "\x80" + pairs + "xyz",
                                          std::string(3000, '\x80') + "'ll x",
                                          "x" + std::string(4000, '\xBF') + " \xC3\xA9t\xC3\xA9 " + crafted};
  for (const std::string& t : texts) pretokens_on_every_path(t);
}

// A pretoken of up to 15 bytes is stored in the key itself: bytes 0 to 7 in key_lo, lowest address
// in the lowest byte, bytes 8 to 14 in key_hi, and the length in the top byte of key_hi. Both
// halves are zero for a longer one, and hash_or_len then holds the length. The length byte keeps a
// short key from ever being zero.
TEST(R50kRecords, KeyPacking) {
  struct Case {
    std::string text;
    uint64_t lo, hi, hash_or_len;
    bool crc;
  };
  // "abcdefghi" shows the split: eight bytes fill key_lo, and key_hi is 0x09 on top for the length
  // with 0x69, the 'i', at the bottom. Fifteen bytes fill both halves; with sixteen the keys are
  // zero and the last field is 16.
  const Case cases[] = {
      {"abc", 0x636261, 0x0300000000000000, 0x11784B0A, true},
      {"abc", 0x636261, 0x0300000000000000, 0x814A15F1BB921804ull, false},
      {"a", 0x61, 0x0100000000000000, 0, false},
      {"abcdefgh", 0x6867666564636261, 0x0800000000000000, 0, false},
      {"abcdefghi", 0x6867666564636261, 0x0900000000000069, 0, false},
      {"abcdefghijklmno", 0x6867666564636261, 0x0F6F6E6D6C6B6A69, 0, false},
      {"abcdefghijklmnop", 0, 0, 16, false},
      {"aaaaaaaaaaaaaaa", 0x6161616161616161, 0x0F61616161616161, 0xC92BD09C, true},
  };
  for (const Case& c : cases) {
    for (FillPath p : ALL_FILL_PATHS) {
      // The hash differs between CRC and other paths, so "abc" is listed twice with its own value
      // for each kind. A row runs only on paths of its kind.
      if (!fill_path_available(p) || fill_path_uses_crc(p) != c.crc) continue;
      // The key must depend on the pretoken alone. '!' ends a run of letters, so record 0 stays
      // the same while the bytes after it change from nothing to one byte to over a hundred, as
      // would show if a wide load were not masked.
      for (const std::string& text : {c.text, c.text + "!", c.text + "!" + std::string(100, '?')}) {
        PretokenScanState st = fill_path_initial_state(p);
        PretokenRecord recs[PRETOKEN_CHUNK];
        PrefetchTarget cache;
        ASSERT_GE(r50k_fill_chunk_path(p, bytes_of(text), text.size(), st, recs, cache), 1u);
        EXPECT_EQ(recs[0].key_lo, c.lo) << fill_path_name(p) << " " << text;
        EXPECT_EQ(recs[0].key_hi, c.hi) << fill_path_name(p) << " " << text;
        // A zero in the table means that the row states no hash, so only the key halves are
        // compared.
        if (c.hash_or_len) {
          EXPECT_EQ(recs[0].hash_or_len, c.hash_or_len) << fill_path_name(p);
        }
      }
    }
  }
}

// A text that ends on the last byte of a readable page followed by an unreadable one: no
// path reads past it, and the keys equal the ones built from copies.
TEST(R50kRecords, NothingIsReadPastTheText) {
  // Two adjacent pages are mapped and the second loses all access, so touching even one byte past
  // the first raises a fault that ends the test process. No explicit check is needed for the reads
  // themselves.
  const long page = sysconf(_SC_PAGESIZE);
  void* m = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  ASSERT_EQ(mprotect(static_cast<char*>(m) + page, page, PROT_NONE), 0);
  const std::vector<std::string> texts = {"abc",
                                          "hello world!",
                                          std::string(300, 'x') + " end",
                                          "x\xE4\xB8",
                                          "it's",
                                          std::string(130, ' '),
                                          "a\xF0\x9F\x98\x80"
                                          "b\xC3",
                                          std::string(200, '1') + "ab"};
  for (const std::string& s : texts) {
    // The text is placed so that its last byte is the last one of the readable page. Only reads
    // beyond the end are caught; the bytes in front of the text are readable and may be left over
    // from an earlier, longer text.
    char* at = static_cast<char*>(m) + page - s.size();
    std::memcpy(at, s.data(), s.size());
    for (FillPath p : ALL_FILL_PATHS) {
      if (!fill_path_available(p)) continue;
      PretokenScanState st = fill_path_initial_state(p);
      PretokenRecord recs[PRETOKEN_CHUNK];
      PrefetchTarget cache;
      const auto* t = reinterpret_cast<const uint8_t*>(at);
      const uint64_t n = r50k_fill_chunk_path(p, t, s.size(), st, recs, cache);
      ASSERT_GE(n, 1u);
      // The last record is the one built closest to the unreadable page, where a full-width load
      // of the key bytes would cross into it.
      const PretokenRecord& last = recs[n - 1];
      // Both halves are zero when the pretoken is longer than 15 bytes, as for the text of 130
      // spaces; there is no packed key to compare then. Otherwise the length is read back from the
      // top byte and pack_key rebuilds the key from it.
      if (last.key_lo || last.key_hi) {
        const uint64_t k = last.key_hi >> 56;
        const PackedKey want = pack_key(last.text_ptr, k);
        EXPECT_EQ(last.key_lo, want.lo);
        EXPECT_EQ(last.key_hi, want.hi);
      }
    }
    PretokenCursor c = make_cursor(reinterpret_cast<const uint8_t*>(at), s.size());
    // The iterator is run to its end for its reads alone; its pretokens are not compared here.
    while (r50k_next_pretoken(c).found) {
    }
  }
  munmap(m, 2 * page);
}

// ---- Block classifier. --------------------------------------------------------------

TEST(R50kBlocks, ByteClassMasks) {
  if (!block_form_available(BlockForm::Avx2)) GTEST_SKIP() << "no AVX2 tier";
  std::string block(64, '#');
  // The probe puts one byte of interest at each of the offsets 0 to 15. 0x40, 0x5B, 0x60 and 0x7B
  // are the neighbours of A to Z and a to z, so a letter range that is off by one sets an extra
  // bit. strlen leaves out the terminating NUL, and the rest of the block stays '#'.
  const char* probe = "\x0B\x0C\x0A\x0D\x09\x7F\x40\x5B\x60\x7B aZ0'\xC3";
  std::memcpy(block.data(), probe, std::strlen(probe));
  const ByteClassMasks m = classify_block_bytes(bytes_of(block), 0);
  // Bit i stands for byte i, so the vertical tab, form feed and tab at offsets 0, 1 and 4 give
  // 0b10011. Whole masks are compared, which also shows that the '#' bytes and 0x7F fall into none
  // of these classes.
  EXPECT_EQ(m.other_space, 0b10011u);
  EXPECT_EQ(m.cr_lf, 0b01100u);
  EXPECT_EQ(m.space, 1u << 10);
  EXPECT_EQ(m.ascii_letter, (1u << 11) | (1u << 12));
  EXPECT_EQ(m.digit, 1u << 13);
  EXPECT_EQ(m.apostrophe, 1u << 14);
  EXPECT_EQ(m.non_ascii, 1u << 15);
  std::string pairs;
  for (int i = 0; i < 32; ++i) pairs += "\xC3\xA9";
  const ByteClassMasks e = classify_block_bytes(bytes_of(pairs), 0);
  // Lead and continuation bytes alike count as non-ASCII, so 32 two-byte characters set all 64
  // bits and leave the other classes empty.
  EXPECT_EQ(e.non_ascii, ~uint64_t{0});
  EXPECT_EQ(e.ascii_letter | e.digit | e.space | e.other_space | e.cr_lf | e.apostrophe, 0u);
}

// A bit in starts is a settled pretoken start, a bit in undecided is left to the scalar rules, and
// a bit in neither is settled as no start. Each case names the bits it checks through its two
// masks; bits outside them are not compared.
TEST(R50kBlocks, EdgeCases) {
  struct Case {
    std::string block;  // placed at offset 64 after 63 bytes of '#' and `before`, padded with '#'
    uint64_t starts_mask, starts_want, undecided_mask, undecided_want;
    // This byte sits at offset 63, just before the block, and can change byte 0. The no-break
    // space case needs 'q': after a newline its leading space would lie inside a longer whitespace
    // run and would not be a start.
    char before = '\n';
  };
  auto bit = [](int i) { return uint64_t{1} << i; };
  const uint64_t all = ~uint64_t{0};
  // The contraction occupies bytes 61 to 63. Although it fits into the block, all three bits are
  // expected to stay undecided, while the 'a' at 60 after '#' is a settled start.
  std::string at61 = std::string(60, '#') + "a've";
  std::string sp63 = std::string(63, '#') + " ";
  std::string nbsp =
      " \xC2\xA0"
      "b";
  std::string stray =
      "ab\x80"
      "cd";
  const std::string orphans = "\x80z\x80z\x80z\x80z";
  // In "it's x" the starts are 0, 2 and 4 for "it", "'s" and " x". In " 'll" they are 0 and 2,
  // because the space takes the apostrophe and "ll" follows as a word. The single stray byte in
  // "ab\x80cd" leaves only itself and its neighbours open, bits 1 to 3.
  const Case cases[] = {
      {"it's x", 0x3F, bit(0) | bit(2) | bit(4), 0, 0},
      {"'Tx", 0x7, bit(0) | bit(1), 0, 0},
      {" 'll", 0xF, bit(0) | bit(2), 0, 0},
      {at61, bit(60) | bit(61) | bit(62) | bit(63), bit(60), bit(61) | bit(62) | bit(63), bit(61) | bit(62) | bit(63)},
      {"x  y", 0xF, bit(0) | bit(1) | bit(2), 0, 0},
      {"x\n\ny", 0xF, bit(0) | bit(1) | bit(2) | bit(3), 0, 0},
      {"caf\xC3\xA9s!", 0x7F, bit(0) | bit(6), 0, 0},
      {nbsp, 0xF, bit(0) | bit(1) | bit(3), 0, 0, 'q'},
      {stray, 0x1F, 0, 0xE, 0xE},
      // Four continuation bytes after ASCII ones: the block is read leniently, each of
      // them a character with the space after it (an overlong space, which only the
      // rules settle); the rest of the block is decided.
      {"a\x80 b\x80 c\x80 d\x80 e", all, bit(13), all, 0x1FFF},
      // Lenient blocks: byte 0 stays open (here a character from the byte before the
      // block covers its first two bytes); a malformed character at the end is left to
      // the rules, a well-formed one is not.
      {"xyz" + orphans, 0xF, bit(3), 0xF, 0x1, '\xE4'},
      {"a" + orphans + std::string(53, '#') + "\xE4\x0B", bit(62) | bit(63), 0, bit(62) | bit(63), bit(62) | bit(63)},
      {"a" + orphans + std::string(53, '#') + "\xC3\xA9", bit(62) | bit(63), bit(62), bit(62) | bit(63), 0},
  };
  for (BlockForm f : {BlockForm::Avx2, BlockForm::Avx512}) {
    if (!block_form_available(f)) continue;
    for (const Case& c : cases) {
      std::string text(63, '#');
      text += c.before;
      text += c.block;
      // The text becomes 134 bytes long, which leaves exactly 70 from the block start at 64, the
      // least with which a block is classified. A shorter text would return every bit undecided.
      text.resize(64 + 64 + 6, '#');
      const BlockBoundaries b = r50k_block_boundaries(f, bytes_of(text), text.size(), 64);
      // A byte cannot be both settled as a start and left open, so the masks must not overlap
      // anywhere, including bits that the case does not list.
      EXPECT_EQ(b.starts & b.undecided, 0u);
      EXPECT_EQ(b.starts & c.starts_mask, c.starts_want) << testing::hex_dump(c.block);
      EXPECT_EQ(b.undecided & c.undecided_mask, c.undecided_want) << testing::hex_dump(c.block);
    }
    // Byte 63 a space: a start when byte 64 is a letter; when byte 64 is a space only if
    // byte 62 is not whitespace.
    for (auto [b62, b64, want] : {std::tuple{'x', 'a', true}, {' ', 'a', true}, {'x', ' ', true}, {' ', ' ', false}}) {
      // The text has 75 bytes, enough for block 0 to be classified. The decision about byte 63
      // needs byte 64, which belongs to the next block. With spaces at 62, 63 and 64, byte 63 is
      // in the middle of the run, so it starts nothing.
      std::string text = std::string(62, 'q') + b62 + ' ' + b64 + std::string(10, 'q');
      const BlockBoundaries b = r50k_block_boundaries(f, bytes_of(text), text.size(), 0);
      EXPECT_EQ((b.starts >> 63) & 1, want ? 1u : 0u) << b62 << b64;
    }
    // The guard: classified with 70 bytes from the block start, not with 69.
    const std::string t70(70, 'a');
    EXPECT_EQ(r50k_block_boundaries(f, bytes_of(t70), 70, 0).undecided, 0u);
    // The buffer is the same as above and only the length passed in differs, so it is the length
    // that decides. One byte fewer turns the whole block over to the scalar rules: all bits
    // undecided and no starts.
    EXPECT_EQ(r50k_block_boundaries(f, bytes_of(t70), 69, 0).undecided, all);
    EXPECT_EQ(r50k_block_boundaries(f, bytes_of(t70), 69, 0).starts, 0u);
    // A three-byte letter at offset 63: the next block gets its last two bytes, which
    // never start a pretoken.
    std::string t3 = std::string(63, 'a') + "\xE4\xB8\xAD" + "bc" + std::string(80, 'd');
    const BlockBoundaries next = r50k_block_boundaries(f, bytes_of(t3), t3.size(), 64);
    // Both masks clear means settled as no start. The block itself begins with two continuation
    // bytes, so this answer depends on the lead byte at offset 63 in the block before.
    EXPECT_EQ(next.starts & 0x3, 0u);
    EXPECT_EQ(next.undecided & 0x3, 0u);
  }
}

// The two forms agree bit for bit on anything, and the carry-in walk is bounded: a run
// of continuation bytes does not make each block walk back to the start.
TEST(R50kBlocks, FormsAgree) {
  if (!block_form_available(BlockForm::Avx512)) GTEST_SKIP() << "no AVX-512 tier";
  std::mt19937_64 rng(7);
  const char* alphabet[] = {"a",
                            "Z",
                            "7",
                            " ",
                            "\n",
                            "\t",
                            "'",
                            "s",
                            "ll",
                            ".",
                            "\xC3\xA9",
                            "\xE3\x80\x80",
                            "\xC2\xA0",
                            "\x80",
                            "\xFF",
                            "\xE4\xB8\xAD",
                            "\xF0\x9F\x98\x80",
                            "\xC0"};
  for (int iter = 0; iter < 3000; ++iter) {
    std::string text;
    // At least 70 bytes, so the loop below classifies one block or more in every text.
    const size_t n = 70 + rng() % 300;
    while (text.size() < n) text += alphabet[rng() % std::size(alphabet)];
    // Block starts advance by 1 to 40 bytes, so they overlap, are mostly off the 64-byte grid and
    // can fall inside a character. The loop bound keeps 70 bytes after each start, below which
    // both forms would have nothing to classify.
    for (uint64_t b = 0; b + 70 <= text.size(); b += 1 + rng() % 40) {
      const BlockBoundaries x = r50k_block_boundaries(BlockForm::Avx2, bytes_of(text), text.size(), b);
      const BlockBoundaries y = r50k_block_boundaries(BlockForm::Avx512, bytes_of(text), text.size(), b);
      ASSERT_EQ(x.starts, y.starts) << testing::hex_dump(text) << " at " << b;
      ASSERT_EQ(x.undecided, y.undecided) << testing::hex_dump(text) << " at " << b;
    }
  }
}

// ---- Differential fuzzing of every path. ---------------------------------------------

std::string random_text(std::mt19937_64& rng, size_t n, int mode) {
  // Well-formed pieces only, weighted towards what the rules look at: spaces, line ends,
  // contractions, and letters, digits and whitespace of several byte lengths. NUL is built with a
  // count because a literal would end at it and give an empty string.
  static const std::vector<std::string> valid = {"a",
                                                 "b",
                                                 "Z",
                                                 "q",
                                                 "hello",
                                                 "7",
                                                 "42",
                                                 " ",
                                                 " ",
                                                 "  ",
                                                 "\n",
                                                 "\r\n",
                                                 "\t",
                                                 "\x0B",
                                                 "'",
                                                 "'s",
                                                 "'ll",
                                                 "'ve",
                                                 "'re",
                                                 "'d",
                                                 "'S",
                                                 ".",
                                                 "!!",
                                                 "$",
                                                 "\xC3\xA9",
                                                 "\xE3\x80\x80",
                                                 "\xC2\xA0",
                                                 "\xCC\x81",
                                                 "\xE4\xB8\xAD",
                                                 "\xF0\x9F\x98\x80",
                                                 "\xC2\x85",
                                                 "\xE2\x80\xA8",
                                                 "\xEF\xBC\x93",
                                                 "\xC2\xB2",
                                                 "\x7F",
                                                 std::string(1, '\0')};
  // Malformed pieces: lone continuation bytes, leads without their continuation, bytes that UTF-8
  // never uses, the encoded surrogate \xED\xA0\x80, the overlong spaces \xC0\xA0 and
  // \xF0\x80\x80\xA0, and leads followed directly by ASCII spaces.
  static const std::vector<std::string> broken = {
      "\x80",         "\xBF",     "\xC0",  "\xC1",         "\xC3",
      "\xE4\xB8",     "\xF0\x9F", "\xF5",  "\xFF",         "\xF8\x80\x80\x80",
      "\xED\xA0\x80", "\xC0\xA0", "\x80 ", "\xE0\x20\x20", "\xF0\x80\x80\xA0",
      "\xC2 ",        "\xC3 "};
  std::string s;
  while (s.size() < n) testing::append_random_piece(rng, s, mode, valid, broken);
  // The last piece may overshoot n. The cut can fall inside a multi-byte character, so even a text
  // made of valid pieces may end in a truncated one.
  s.resize(n);
  return s;
}

// Every fill path and both iterator forms cut `text` as the scalar rules do; a fresh
// cursor at a random pretoken boundary continues alike.
bool agrees_on_every_path(const std::string& text, std::mt19937_64& rng, const std::string& label) {
  const Spans want = testing::scalar_spans(text);
  // Failures are recorded without leaving the function, so one bad text reports every path that
  // differs; the result then lets the caller stop before later texts flood the output.
  bool same = true;
  for (FillPath p : ALL_FILL_PATHS) {
    if (!fill_path_available(p)) continue;
    const Spans got = testing::fill_spans(p, text);
    if (got != want) {
      ADD_FAILURE() << fill_path_name(p) << " differs on " << label << ": " << testing::hex_dump(text, 3000);
      same = false;
    }
  }
  for (BlockForm f : {BlockForm::Avx2, BlockForm::Avx512}) {
    if (!block_form_available(f)) continue;
    if (testing::iterate_spans(text, true, f) != want) {
      ADD_FAILURE() << "iterator differs on " << label << ": " << testing::hex_dump(text, 3000);
      same = false;
    }
    // A cursor made afresh at a pretoken boundary continues with the same pretokens.
    if (!want.empty()) {
      // want is not empty here, so the modulus is not zero. One number is drawn for each available
      // block form, so the texts that follow from a given seed also depend on how many forms the
      // CPU has.
      const size_t k = rng() % want.size();
      const Spans rest = testing::iterate_spans(text, true, f, want[k].first);
      // The spans hold offsets into the whole text, also when the cursor starts at want[k].first,
      // so they can be compared directly with the tail of want.
      if (rest != Spans(want.begin() + k, want.end())) {
        ADD_FAILURE() << "fresh cursor at " << want[k].first << " differs: " << testing::hex_dump(text, 3000);
        same = false;
      }
    }
  }
  return same;
}

TEST(R50kPaths, DifferentialFuzz) {
  std::mt19937_64 rng(std::getenv("QUORVEL_FUZZ_SEED") ? std::atoi(std::getenv("QUORVEL_FUZZ_SEED")) : 12345);
  // QUORVEL_SANITIZED counts by being present, whatever its value, and takes precedence over
  // QUORVEL_FUZZ_ITERATIONS.
  const int iterations = std::getenv("QUORVEL_SANITIZED")         ? 1500
                         : std::getenv("QUORVEL_FUZZ_ITERATIONS") ? std::atoi(std::getenv("QUORVEL_FUZZ_ITERATIONS"))
                                                                  : 6000;
  for (int iter = 0; iter < iterations; ++iter) {
    const int mode = iter % 4;
    // Every fifth text has up to 1999 bytes and the others up to 200, with length 0 possible in
    // both. Since 4 and 5 share no factor, each mode also gets long texts.
    const size_t n = iter % 5 == 0 ? rng() % 2000 : rng() % 201;
    const std::string text = random_text(rng, n, mode);
    if (!agrees_on_every_path(text, rng, "mode " + std::to_string(mode))) break;
  }
}

// Random bytes, where most blocks are read leniently, with the pieces whose rules look
// past one character mixed in: whitespace runs (also the two-byte and overlong ones),
// apostrophes and contractions, and letters, so runs cross characters of every length.
TEST(R50kPaths, RandomBytesWithRulePieces) {
  std::mt19937_64 rng(std::getenv("QUORVEL_FUZZ_SEED") ? std::atoi(std::getenv("QUORVEL_FUZZ_SEED")) : 777);
  const int iterations = std::getenv("QUORVEL_SANITIZED") ? 600 : 3000;
  const std::vector<std::string> pieces = {" ",  "  ",  "\n", "\t",       "'",        "'s",       "'ll", "'ve",
                                           "a",  "ab",  "7",  "\xC2\xA0", "\xC2\x85", "\xC0\xA0", "\x80 ", "\xE2\x80\x83"};
  for (int iter = 0; iter < iterations; ++iter) {
    // At least 70 bytes, so that the first block can be classified; every tenth text may reach
    // 1569 and so span many blocks.
    const size_t n = 70 + rng() % (iter % 10 == 0 ? 1500 : 300);
    const int odds = 2 + iter % 4;  // one piece in `odds` steps, the rest raw bytes
    std::string text;
    while (text.size() < n) {
      if (rng() % odds == 0) text += pieces[rng() % pieces.size()];
      else text += static_cast<char>(rng());
    }
    if (!agrees_on_every_path(text, rng, "random bytes")) break;
  }
}

// ---- Real text. -----------------------------------------------------------------------

TEST(R50kPaths, CorpusFilesAgreeOnEveryPath) {
  const auto files = testing::corpus_files();
  if (files.empty()) GTEST_SKIP() << "QUORVEL_TEST_DATA is not set or has no corpus";
  for (const std::string& rel : files) {
    std::string text;
    ASSERT_TRUE(testing::read_file(std::string(testing::test_data_dir()) + "/" + rel, text));
    const Spans want = testing::scalar_spans(text);
    for (FillPath p : ALL_FILL_PATHS) {
      if (!fill_path_available(p)) continue;
      // Comparing inside EXPECT_TRUE reports the file and the path without printing the spans of a
      // whole corpus file.
      EXPECT_TRUE(testing::fill_spans(p, text) == want) << rel << " on " << fill_path_name(p);
    }
    for (BlockForm f : {BlockForm::Avx2, BlockForm::Avx512}) {
      if (!block_form_available(f)) continue;
      EXPECT_TRUE(testing::iterate_spans(text, true, f) == want) << rel << " iterator";
    }
  }
}

// Prints the UTF-8 length of each match, one per line. The alternatives are tried in order, so
// contractions come before words, and the lookahead makes a whitespace run give up its last
// character before other text. For "they'll  go" the output is 4, 3, 1, 3.
const char* REGEX_ORACLE = R"PY(
import sys, regex
ws = "\t\n\x0b\x0c\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000"
pat = regex.compile(
    r"'(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^" + ws + r"\p{L}\p{N}]+|[" + ws + r"]+(?![^" + ws + r"])|[" + ws + r"]+")
text = open(sys.argv[1], "rb").read().decode("utf-8")
out = sys.stdout
for m in pat.finditer(text):
    out.write("%d\n" % len(m.group().encode("utf-8")))
)PY";

std::string write_oracle_script() {
  const std::string script = testing::temp_path("r50k_regex_oracle.py");
  std::ofstream f(script);
  f << REGEX_ORACLE;
  // The stream is flushed and closed when the function returns, so the script is complete on disk
  // before a caller runs it.
  return script;
}

// The scalar rules against the oracle's pretokens of the file at `path`, which holds `text`.
void expect_oracle_agrees(const std::string& script, const std::string& path, const std::string& text,
                          const std::string& what) {
  bool ok = false;
  const std::string out = testing::run_command(testing::python() + " '" + script + "' '" + path + "'", ok);
  // A fatal check in a helper leaves only the helper, so a failed run is reported for its text and
  // the caller's loop goes on with the next one.
  ASSERT_TRUE(ok) << what;
  std::vector<uint64_t> want;
  std::istringstream in(out);
  for (uint64_t n; in >> n;) want.push_back(n);
  std::vector<uint64_t> got;
  for (auto [s, e] : testing::scalar_spans(text)) got.push_back(e - s);
  // Both lists cover the text from offset 0 without gaps, so equal lengths in order mean equal
  // cuts.
  EXPECT_TRUE(got == want) << what << ": " << got.size() << " pretokens, regex " << want.size();
}

TEST(R50kOracle, CorpusMatchesTheRegexModule) {
  const auto files = testing::corpus_files();
  if (files.empty()) GTEST_SKIP() << "QUORVEL_TEST_DATA is not set or has no corpus";
  if (!testing::python_has("regex")) GTEST_SKIP() << "python3 with the regex module is not available";
  const std::string script = write_oracle_script();
  int checked = 0;
  for (const std::string& rel : files) {
    const std::string path = std::string(testing::test_data_dir()) + "/" + rel;
    std::string text;
    ASSERT_TRUE(testing::read_file(path, text));
    // The script decodes strictly and would fail on malformed UTF-8, so such files are left to the
    // path comparison above.
    if (!testing::is_valid_utf8(text)) continue;
    expect_oracle_agrees(script, path, text, rel);
    ++checked;
  }
  // Files passed over as malformed are not counted, so a corpus with no usable file fails here and
  // does not pass without a comparison.
  EXPECT_GT(checked, 0);
}

// The class tables (Unicode 17.0, as the regex module's) on every code point.
TEST(R50kOracle, EveryCodePointInContextMatchesTheRegexModule) {
  REQUIRE_REGEX_ON_UNICODE_17();
  const std::string script = write_oracle_script();
  const std::vector<std::string> texts = testing::every_code_point_texts();
  const std::vector<std::string> paths = testing::every_code_point_files(texts);
  // The two vectors run in parallel: paths[i] is the file that holds texts[i], which the script
  // reads while the scalar rules take the string.
  for (size_t i = 0; i < texts.size(); ++i) expect_oracle_agrees(script, paths[i], texts[i], "context " + std::to_string(i));
}

}  // namespace
}  // namespace quorvel
