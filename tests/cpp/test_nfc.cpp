// NFC against Hugging Face tokenizers' NFC normalizer, the reference for tokenizer.json
// files (it behaves as Unicode 9.0.0, the data of our tables): every code point alone and
// between neighbours that compose, reorder or cut, random mixes of the code points the
// quick check treats specially and of marks and compositions of later Unicode versions,
// and the edges of a text (malformed bytes, long stretches to normalise). The reference
// runs in the environment's python; a table of fixed cases needs none.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <utf8proc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bpe/nfc.hpp"
#include "bpe/nfc_data.hpp"
#include "exit_test_util.hpp"
#include "pretok_test_util.hpp"

namespace quorvel {
namespace {

using testing::bytes_of;

// Prints, for each text that NFC changes, its index and the byte length of its NFC on a
// line and then those bytes.
constexpr const char* HF_NFC_BODY = R"PY(
from tokenizers import normalizers
nfc = normalizers.NFC()
out = sys.stdout.buffer
for i, t in enumerate(oracle_texts()):
    r = nfc.normalize_str(t)
    if r != t:
        b = r.encode("utf-8")
        out.write(b"%d %d\n" % (i, len(b)))
        out.write(b)
)PY";

bool reference_available() {
  static const bool ok = testing::python_has("tokenizers");
  return ok;
}
#define REQUIRE_REFERENCE()                                                     \
  if (!reference_available())                                                   \
  GTEST_SKIP() << "python3 with Hugging Face tokenizers (the NFC reference) is not available"

// The reference NFC of each text; a text that is not valid UTF-8 is left as it is, as
// nfc_form leaves it. The texts without a line feed go to the reference as one text, a
// line apiece, which keeps runs over a million texts short: a line feed composes with
// nothing and nothing is reordered across it.
std::vector<std::string> reference_nfc(const std::vector<std::string>& texts) {
  std::vector<std::string> out = texts, sent(1);
  std::vector<size_t> lines, alone;  // indices of the texts in sent[0], and of those sent alone
  for (size_t i = 0; i < texts.size(); ++i) {
    if (!testing::is_valid_utf8(texts[i])) continue;
    if (texts[i].find('\n') != std::string::npos) {
      alone.push_back(i);
      sent.push_back(texts[i]);
    } else {
      if (!lines.empty()) sent[0] += '\n';
      lines.push_back(i);
      sent[0] += texts[i];
    }
  }
  static const std::string script = testing::write_oracle_script("hf_nfc.py", HF_NFC_BODY);
  bool ok = false;
  const std::string printed = testing::run_oracle(script, sent, ok);
  if (!ok) ADD_FAILURE() << "the NFC reference failed";
  for (size_t at = 0; ok && at < printed.size();) {
    const size_t nl = printed.find('\n', at);
    size_t k = 0, n = 0;
    std::istringstream head(printed.substr(at, nl - at));
    if (nl == std::string::npos || !(head >> k >> n) || k >= sent.size() || printed.size() - nl - 1 < n) {
      ADD_FAILURE() << "the NFC reference printed what cannot be read";
      break;
    }
    const std::string nfc = printed.substr(nl + 1, n);
    at = nl + 1 + n;
    if (k > 0) {
      out[alone[k - 1]] = nfc;
      continue;
    }
    size_t from = 0;
    for (const size_t i : lines) {
      const size_t to = std::min(nfc.find('\n', from), nfc.size());
      out[i] = nfc.substr(from, to - from);
      from = to + 1;
    }
    if (from != nfc.size() + 1) ADD_FAILURE() << "the NFC reference changed the number of lines";
  }
  return out;
}

// What differs between nfc_form and the reference, one line per text (at most `max`).
std::vector<std::string> disagreements(const std::vector<std::string>& texts, size_t max = 20) {
  const std::vector<std::string> want = reference_nfc(texts);
  std::vector<std::string> found;
  for (size_t i = 0; i < texts.size() && found.size() < max; ++i) {
    std::string got = "(untouched)";
    const bool changed = nfc_form(bytes_of(texts[i]), texts[i].size(), got);
    const bool want_changed = want[i] != texts[i];
    if (changed == want_changed && (!changed || got == want[i])) continue;
    found.push_back("text " + testing::hex_dump(texts[i]) + ": reference " +
                    (want_changed ? testing::hex_dump(want[i]) : "unchanged") + ", ours " +
                    (changed ? testing::hex_dump(got) : "unchanged"));
  }
  return found;
}

void expect_agreement(const std::vector<std::string>& texts) {
  for (const std::string& d : disagreements(texts)) ADD_FAILURE() << d;
}

std::string utf8(uint32_t cp) {
  uint8_t b[4];
  const utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), b);
  return std::string(reinterpret_cast<const char*>(b), static_cast<size_t>(n));
}

bool surrogate(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

TEST(NfcQuickCheck, EveryCodePointAloneAndBetweenNeighbours) {
  REQUIRE_REFERENCE();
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
      {"a", "\xE1\xB7\xB6"},              // before U+1DF6, a mark of Unicode 10.0 (class 0 in 9.0)
      {"\xF0\x91\xA4\xB5", "\xF0\x91\xA4\xB0"},  // U+11935 and U+11930, composed only from Unicode 13.0
  };
  for (const Context& ctx : contexts) {
    std::vector<std::string> texts;
    for (uint32_t cp = 0; cp < 0x110000; ++cp)
      if (!surrogate(cp)) texts.push_back(ctx.before + utf8(cp) + ctx.after);
    expect_agreement(texts);
  }
}

// The combining class in the generated runs.
uint8_t combining_class(uint32_t cp) {
  const NfcRun* end = NFC_COMBINING_CLASS_RUNS + NFC_COMBINING_CLASS_RUN_COUNT;
  return std::prev(std::upper_bound(NFC_COMBINING_CLASS_RUNS, end, cp,
                                    [](uint32_t c, const NfcRun& r) { return c < r.first; }))
      ->value;
}

// The table's promises, one code point at a time: a passing code point is unchanged alone.
TEST(NfcQuickCheck, PassingCodePointsAreTheirOwnNfc) {
  REQUIRE_REFERENCE();
  std::vector<uint32_t> cps;
  std::vector<std::string> texts;
  for (uint32_t cp = 0; cp < 0x110000; ++cp) {
    if (surrogate(cp) || nfc_quick_check(cp) == NFC_QUICK_CHECK_MAYBE) continue;
    cps.push_back(cp);
    texts.push_back(utf8(cp));
  }
  const std::vector<std::string> want = reference_nfc(texts);
  size_t boundaries = 0, marks = 0;
  for (size_t i = 0; i < cps.size(); ++i) {
    const uint8_t v = nfc_quick_check(cps[i]);
    ASSERT_EQ(want[i], texts[i]) << std::hex << cps[i];
    ASSERT_EQ(v, combining_class(cps[i])) << std::hex << cps[i];
    (v == NFC_QUICK_CHECK_BOUNDARY ? boundaries : marks) += 1;
  }
  // Nearly every code point passes (a check that passes nothing would be correct but slow).
  EXPECT_GT(boundaries, 1000000u);
  EXPECT_GT(marks, 500u);
  // Marks and compositions of later Unicode versions are plain starters here.
  for (uint32_t cp : {0x41u, 0xE9u, 0x4E2Du, 0xAC00u, 0x0915u, 0x0E01u, 0x1DF6u, 0x1ACDu, 0x11930u, 0x11938u})
    EXPECT_EQ(nfc_quick_check(cp), NFC_QUICK_CHECK_BOUNDARY) << std::hex << cp;
  for (uint32_t cp : {0x0301u, 0x0323u, 0x1161u, 0x11A8u, 0x0344u, 0x212Bu, 0x0958u})
    EXPECT_EQ(nfc_quick_check(cp), NFC_QUICK_CHECK_MAYBE) << std::hex << cp;
}

// Random texts over the code points that compose, reorder, cut or decompose, here or in
// the later Unicode versions of utf8proc's data (which picks them, nothing more), with
// ASCII and now and then a malformed byte; then random bytes.
TEST(NfcQuickCheck, RandomMixesMatchTheReference) {
  REQUIRE_REFERENCE();
  std::vector<bool> decomposes(0x110000);
  for (size_t i = 0; i < NFC_DECOMPOSITION_COUNT; ++i) decomposes[NFC_DECOMPOSITIONS[i].cp] = true;
  std::vector<std::string> pool;
  for (uint32_t cp = 0x80; cp < 0x110000; ++cp) {
    if (surrogate(cp)) continue;
    const utf8proc_property_t* later = utf8proc_get_property(static_cast<utf8proc_int32_t>(cp));
    const bool special = nfc_quick_check(cp) != NFC_QUICK_CHECK_BOUNDARY || decomposes[cp] ||
                         later->combining_class != 0 || later->decomp_seqindex != UINT16_MAX;
    if (special || (cp >= 0xAC00 && cp <= 0xD7A3 && cp % 97 == 0)) pool.push_back(utf8(cp));
    if (later->decomp_seqindex == UINT16_MAX) continue;
    // And the parts of a later canonical decomposition (U+11938: U+11935 U+11930).
    utf8proc_int32_t parts[8];
    const utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), parts, 8,
                                                       UTF8PROC_STABLE, nullptr);
    for (utf8proc_ssize_t k = 0; k < n && n <= 8; ++k) pool.push_back(utf8(static_cast<uint32_t>(parts[k])));
  }
  for (const char* s : {"a", "e", " ", "\xE4\xB8\xAD", "\xE0\xA4\x95", "\xE1\x84\x80", "\xEA\xB0\x80"})
    for (int k = 0; k < 200; ++k) pool.push_back(s);
  std::mt19937_64 rng(17);
  const int rounds = std::getenv("QUORVEL_SANITIZED") ? 20000 : 200000;
  std::vector<std::string> texts;
  for (int i = 0; i < rounds; ++i) {
    std::string text;
    const size_t n = rng() % (i % 100 == 0 ? 600 : 12);
    for (size_t k = 0; k < n; ++k) {
      if (rng() % 500 == 0) text += static_cast<char>(0x80 | rng() % 0x80);
      else text += pool[rng() % pool.size()];
    }
    texts.push_back(std::move(text));
  }
  // Random bytes, mostly not ASCII, and a decomposed character so that a text that is
  // taken for valid UTF-8 changes.
  for (int i = 0; i < rounds; ++i) {
    std::string text = "e\xCC\x81";
    for (size_t k = rng() % 16; k > 0; --k) text += static_cast<char>(rng() % 8 ? 0x80 | rng() : rng());
    texts.push_back(std::move(text));
  }
  expect_agreement(texts);
}

TEST(NfcQuickCheck, EdgesOfTheText) {
  REQUIRE_REFERENCE();
  std::string long_marks = "a", long_mixed;
  for (int i = 0; i < 1000; ++i) long_marks += "\xCC\x81\xCC\xA3";  // reordered: more than the stack buffer holds
  for (int i = 0; i < 300; ++i) long_mixed += (i % 3 ? "caf\xC3\xA9 " : "cafe\xCC\x81 ") + std::string(i % 7, 'x');
  const std::vector<std::string> cases = {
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
  expect_agreement(cases);
}

// The reference's results where Unicode versions part ways, and the usual cases, fixed
// here so that no python is needed: marks that came after Unicode 9.0 have class 0 (they
// are not reordered) and compose with nothing.
TEST(NfcQuickCheck, FixedCasesOfTheReference) {
  struct Case {
    const char* text;
    const char* nfc;  // nullptr: unchanged
  };
  const Case cases[] = {
      {"\xE1\xAB\x8D\xE1\xAA\xB6", nullptr},              // U+1ACD (14.0) before U+1AB6 (220)
      {"a\xE1\xB7\xB6\xCC\xB2", nullptr},                   // U+1DF6 (10.0) before U+0332 (220)
      {"\xCD\x83\xE1\xAB\x8A", "\xCC\x93\xE1\xAB\x8A"},        // U+0343 becomes U+0313; U+1ACA (14.0) stays
      {"\xF0\x91\xA4\xB5\xF0\x91\xA4\xB0", nullptr},         // U+11935 U+11930: U+11938 only from 13.0
      {"e\xCC\x81", "\xC3\xA9"},                             // composed
      {"a\xCC\x81\xCC\xA3", "\xE1\xBA\xA1\xCC\x81"},            // reordered, then composed
      {"\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", "\xEA\xB0\x81"},  // Hangul L V T
      {"\xEA\xB0\x80\xE1\x86\xA7", nullptr},                 // U+11A7 after an LV syllable: kept
      {"\xE2\x84\xAB", "\xC3\x85"},                         // Angstrom sign
      {"\xE0\xA5\x98", "\xE0\xA4\x95\xE0\xA4\xBC"},             // excluded from composition
      {"\xCD\x84", "\xCC\x88\xCC\x81"},                      // a decomposition that starts with a mark
  };
  for (const Case& c : cases) {
    const std::string text = c.text;
    std::string got;
    const bool changed = nfc_form(bytes_of(text), text.size(), got);
    EXPECT_EQ(changed, c.nfc != nullptr) << testing::hex_dump(text);
    if (changed && c.nfc) {
      EXPECT_EQ(got, c.nfc) << testing::hex_dump(text);
    }
  }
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
  REQUIRE_REFERENCE();
  std::vector<std::string> texts;
  for (const std::string& rel : testing::corpus_files()) {
    ASSERT_TRUE(testing::read_file(std::string(testing::test_data_dir()) + "/" + rel, texts.emplace_back()));
  }
  const std::vector<std::string> want = reference_nfc(texts);
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string out = "untouched";
    const bool changes = want[i] != texts[i];
    EXPECT_EQ(nfc_form(bytes_of(texts[i]), texts[i].size(), out), changes) << i;
    if (changes) EXPECT_EQ(out, want[i]) << i;
    else EXPECT_EQ(out, "untouched") << i;
  }
}

// A thread that the exit does not wait for (a Python daemon thread's call) may normalize
// after exit() destroyed every static object: the tables are not among them (they were,
// and such a read was a use after free, which AddressSanitizer reports). The process is
// this test run afresh.
TEST(NfcQuickCheck, NormalizesWhileTheProcessExits) {
  const std::string text = "cafe\xCC\x81";  // e and a combining acute: one code point in NFC
  std::string first;
  nfc_form(bytes_of(text), text.size(), first);  // the tables are made before the exit
  const test::Finished run = test::run_afresh_exiting_with_late_thread(
      "NfcQuickCheck.NormalizesWhileTheProcessExits",
      [text] {
        std::string got;
        nfc_form(bytes_of(text), text.size(), got);
        std::printf("nfc: %s\n", got == "caf\xC3\xA9" ? "right" : "wrong");
        std::fflush(stdout);
      },
      3, std::chrono::seconds(20));
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 3) << run.status << "\n" << run.output;
  EXPECT_NE(run.output.find("nfc: right\n"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace quorvel
