// The NFC quick check against utf8proc's full normalisation of the whole text (what every
// NFC span went through before the check existed): every code point alone and between
// neighbours that compose, reorder or cut, random mixes of the code points the check
// treats specially, and the edges of a text (malformed bytes, long stretches to normalise).
#include <gtest/gtest.h>
#include <utf8proc.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bpe/nfc.hpp"
#include "pretok_test_util.hpp"

namespace quorvel {
namespace {

using testing::bytes_of;

// Whether utf8proc changes the text, and into what; not valid UTF-8 counts as unchanged.
// utf8proc drops U+11A7 after an LV syllable, where NFC keeps it: the text is normalised
// in pieces cut before each U+11A7, which composes with nothing before it.
bool reference_nfc(const std::string& text, std::string& out) {
  const std::string not_trailing = "\xE1\x86\xA7";
  out.clear();
  for (size_t from = 0; from < text.size();) {
    size_t to = text.find(not_trailing, from + 1);
    if (to == std::string::npos) to = text.size();
    utf8proc_uint8_t* mapped = nullptr;
    const utf8proc_ssize_t n = utf8proc_map(bytes_of(text) + from, static_cast<utf8proc_ssize_t>(to - from), &mapped,
                                            static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (n < 0) return false;
    out.append(reinterpret_cast<const char*>(mapped), static_cast<size_t>(n));
    std::free(mapped);
    from = to;
  }
  return out != text;
}

// An empty string when nfc_form agrees with the reference, else what differs.
std::string disagreement(const std::string& text) {
  std::string want, got = "(untouched)";
  const bool want_changed = reference_nfc(text, want);
  const bool changed = nfc_form(bytes_of(text), text.size(), got);
  if (changed == want_changed && (!changed || got == want)) return "";
  return "text " + testing::hex_dump(text) + ": reference " + (want_changed ? testing::hex_dump(want) : "unchanged") +
         ", quick check " + (changed ? testing::hex_dump(got) : "unchanged");
}

std::string utf8(uint32_t cp) {
  uint8_t b[4];
  const utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), b);
  return std::string(reinterpret_cast<const char*>(b), static_cast<size_t>(n));
}

bool surrogate(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

TEST(NfcQuickCheck, EveryCodePointAloneAndBetweenNeighbours) {
  struct Context {
    const char* before;
    const char* after;
  };
  const Context contexts[] = {
      {"", ""},
      {"a", "a"},                        // ASCII cuts on both sides
      {"\xC3\xA9", ""},                  // after a precomposed starter (e acute)
      {"e", "\xCC\x81"},                 // before acute (230), after a base it composes with
      {"a\xCC\xA3", ""},                 // after a mark of class 220
      {"a\xCC\x81", "\xCC\xA3"},         // after a 230 mark, before a 220 one
      {"\xD7\x90\xD6\xB0", ""},          // after a Hebrew point (class 10)
      {"", "\xE3\x82\x99"},              // before the kana voicing mark (class 8)
      {"\xEA\xB0\x80", ""},              // after a Hangul LV syllable
      {"\xE1\x84\x80", "\xE1\x86\xA8"},  // after a leading jamo, before a trailing one
      {"\xE0\xAD\x87", ""},              // after Oriya E, which composes with vowel signs
      {"\xE0\xB7\x99", "\xE0\xB7\x8F"},  // Sinhala kombuva, before aela-pilla
  };
  size_t failures = 0;
  for (uint32_t cp = 0; cp < 0x110000 && failures < 20; ++cp) {
    if (surrogate(cp)) continue;
    const std::string c = utf8(cp);
    for (const Context& ctx : contexts) {
      const std::string d = disagreement(ctx.before + c + ctx.after);
      if (!d.empty()) {
        ADD_FAILURE() << "U+" << std::hex << cp << ": " << d;
        ++failures;
      }
    }
  }
}

// The table's promises, one code point at a time: a passing code point is unchanged alone.
TEST(NfcQuickCheck, PassingCodePointsAreTheirOwnNfc) {
  size_t boundaries = 0, marks = 0;
  for (uint32_t cp = 0; cp < 0x110000; ++cp) {
    if (surrogate(cp)) continue;
    const uint8_t v = nfc_quick_check(cp);
    if (v == NFC_QUICK_CHECK_MAYBE) continue;
    std::string nfc;
    ASSERT_FALSE(reference_nfc(utf8(cp), nfc)) << std::hex << cp;
    ASSERT_EQ(v, utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->combining_class) << std::hex << cp;
    (v == NFC_QUICK_CHECK_BOUNDARY ? boundaries : marks) += 1;
  }
  // Nearly every code point passes (a check that passes nothing would be correct but slow).
  EXPECT_GT(boundaries, 1000000u);
  EXPECT_GT(marks, 500u);
  for (uint32_t cp : {0x41u, 0xE9u, 0x4E2Du, 0xAC00u, 0x0915u, 0x0E01u})
    EXPECT_EQ(nfc_quick_check(cp), NFC_QUICK_CHECK_BOUNDARY) << std::hex << cp;
  for (uint32_t cp : {0x0301u, 0x0323u, 0x1161u, 0x11A8u, 0x0344u, 0x212Bu, 0x0958u})
    EXPECT_EQ(nfc_quick_check(cp), NFC_QUICK_CHECK_MAYBE) << std::hex << cp;
}

// Random texts over the code points that compose, reorder, cut or decompose, with ASCII
// and now and then a malformed byte; then random bytes.
TEST(NfcQuickCheck, RandomMixesMatchTheReference) {
  std::vector<std::string> pool;
  for (uint32_t cp = 0x80; cp < 0x110000; ++cp) {
    if (surrogate(cp)) continue;
    const uint8_t v = nfc_quick_check(cp);
    const bool decomposes = utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->decomp_seqindex != UINT16_MAX;
    if (v != NFC_QUICK_CHECK_BOUNDARY || decomposes || (cp >= 0xAC00 && cp <= 0xD7A3 && cp % 97 == 0))
      pool.push_back(utf8(cp));
  }
  for (const char* s : {"a", "e", " ", "\xE4\xB8\xAD", "\xE0\xA4\x95", "\xE1\x84\x80", "\xEA\xB0\x80"})
    for (int k = 0; k < 200; ++k) pool.push_back(s);
  std::mt19937_64 rng(17);
  const int rounds = std::getenv("QUORVEL_SANITIZED") ? 20000 : 200000;
  for (int i = 0; i < rounds; ++i) {
    std::string text;
    const size_t n = rng() % (i % 100 == 0 ? 600 : 12);
    for (size_t k = 0; k < n; ++k) {
      if (rng() % 500 == 0) text += static_cast<char>(0x80 | rng() % 0x80);
      else text += pool[rng() % pool.size()];
    }
    const std::string d = disagreement(text);
    ASSERT_TRUE(d.empty()) << d;
  }
  // Random bytes, mostly not ASCII, and a decomposed character so that a text that is
  // taken for valid UTF-8 changes.
  for (int i = 0; i < rounds; ++i) {
    std::string text = "e\xCC\x81";
    for (size_t k = rng() % 16; k > 0; --k) text += static_cast<char>(rng() % 8 ? 0x80 | rng() : rng());
    const std::string d = disagreement(text);
    ASSERT_TRUE(d.empty()) << d;
  }
}

TEST(NfcQuickCheck, EdgesOfTheText) {
  std::string long_marks = "a", long_mixed;
  for (int i = 0; i < 1000; ++i) long_marks += "\xCC\x81\xCC\xA3";  // reordered: more than the stack buffer holds
  for (int i = 0; i < 300; ++i) long_mixed += (i % 3 ? "caf\xC3\xA9 " : "cafe\xCC\x81 ") + std::string(i % 7, 'x');
  const std::string cases[] = {
      "",
      "plain ascii",
      "e\xCC\x81",                                                      // changes at the start
      "abc e\xCC\x81",                                                  // and at the end
      "e\xCC\x81 \xFF",                                                 // malformed after a change: nothing changes
      "\xFF e\xCC\x81",                                                 // malformed before one
      "e\xCC\x81 \xE4\xB8",                                             // cut short at the end
      "\xED\xA0\x80 e\xCC\x81",                                         // an encoded surrogate
      "\xC0\xAF e\xCC\x81",                                             // an overlong form
      "\xF4\x90\x80\x80 e\xCC\x81",                                     // past U+10FFFF
      "\x90\x80 \xA4\xB8\xAD e\xCC\x81",                                // continuation bytes with no lead
      "\xCC\x81\xCC\xA3 at the start",                                  // marks with no starter, out of order
      "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8",                           // leading, vowel and trailing jamo
      "\xEA\xB0\x80\xE1\x86\xA7 \xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA7",  // U+11A7 after LV syllables: kept
      "\xE2\x84\xAB \xE2\x84\xA6",                                      // singletons: Angstrom sign, Ohm sign
      "\xE0\xA5\x98",                                                   // excluded from composition (Devanagari qa)
      long_marks,
      long_mixed,
  };
  for (const std::string& text : cases) EXPECT_EQ(disagreement(text), "");
}

// Long runs of marks out of class order are ordered in n log n: 60,000 marks took 8 to 16
// seconds when neighbours were swapped one step at a time.
TEST(NfcQuickCheck, LongRunsOfMarksOutOfOrder) {
  constexpr int N = 30000;
  const std::string acute = "\xCC\x81", dot_below = "\xCC\xA3";  // classes 230 and 220; x composes with neither
  std::string reversed = "x", alternating = "x", want = "x";
  for (int i = 0; i < N; ++i) {
    reversed += acute;
    alternating += acute + dot_below;
    want += dot_below;
  }
  for (int i = 0; i < N; ++i) {
    reversed += dot_below;
    want += acute;
  }
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& text : {reversed, alternating}) {
    std::string got;
    ASSERT_TRUE(nfc_form(bytes_of(text), text.size(), got));
    EXPECT_TRUE(got == want);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(secs, 2.0);
}

// Text that is already NFC is reported unchanged and the output string is not touched.
TEST(NfcQuickCheck, UnchangedTextLeavesTheOutputAlone) {
  if (!testing::test_data_dir()) GTEST_SKIP() << "QUORVEL_TEST_DATA is not set";
  for (const std::string& rel : testing::corpus_files()) {
    std::string text;
    ASSERT_TRUE(testing::read_file(std::string(testing::test_data_dir()) + "/" + rel, text));
    std::string out = "untouched";
    std::string want;
    const bool changes = reference_nfc(text, want);
    EXPECT_EQ(nfc_form(bytes_of(text), text.size(), out), changes) << rel;
    if (changes) EXPECT_EQ(out, want) << rel;
    else EXPECT_EQ(out, "untouched") << rel;
  }
}

}  // namespace
}  // namespace quorvel
