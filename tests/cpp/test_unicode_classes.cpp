/*
 * Checks three classings of code points (basic, letter/mark and letter/case) and a UTF-8 decoder
 * that accepts malformed input. The classes are compared first with a hand-picked table, then for
 * the whole range up to 0x10FFFF with classes worked out again from the Unicode category file. The
 * remaining tests cover the range that can skip the table, the pointer that threads get when they
 * ask for a table at once, and the value and length decoded from broken, cut-off or out-of-range
 * bytes.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pretok_test_util.hpp"
#include "pretokenize/pretokenize.hpp"
#include "pretokenize/unicode.hpp"

namespace quorvel {
namespace {

TEST(UnicodeClasses, KnownCodePoints) {
  struct Case {
    uint32_t cp;
    uint32_t basic, letter_mark, letter_case;
  };
  // The rows show where the classings part: U+0301 is a mark in two of them but Other in the basic
  // one, and U+20AC is a symbol only in the letter/mark one.
  const Case cases[] = {
      {0x0041, BASIC_LETTER, LM_LETTER, LC_UPPER_OR_TITLE},
      {0x00E9, BASIC_LETTER, LM_LETTER, LC_LOWER},
      {0x0661, BASIC_NUMBER, LM_NUMBER, LC_NUMBER},
      {0x2167, BASIC_NUMBER, LM_NUMBER, LC_NUMBER},
      {0x00B2, BASIC_NUMBER, LM_NUMBER, LC_NUMBER},
      {0x00A0, BASIC_WHITESPACE, LM_WHITESPACE, LC_WHITESPACE},
      {0x0085, BASIC_WHITESPACE, LM_WHITESPACE, LC_WHITESPACE},
      {0x0009, BASIC_WHITESPACE, LM_WHITESPACE, LC_WHITESPACE},
      {0x3000, BASIC_WHITESPACE, LM_WHITESPACE, LC_WHITESPACE},
      {0x200B, BASIC_OTHER, LM_OTHER, LC_OTHER},
      {0x180E, BASIC_OTHER, LM_OTHER, LC_OTHER},
      {0x0301, BASIC_OTHER, LM_MARK, LC_MARK},
      {0xD800, BASIC_OTHER, LM_OTHER, LC_OTHER},
      {0x10FFFF, BASIC_OTHER, LM_OTHER, LC_OTHER},
      {0x00AB, BASIC_OTHER, LM_PUNCT_OR_SYMBOL, LC_OTHER},
      {0x20AC, BASIC_OTHER, LM_PUNCT_OR_SYMBOL, LC_OTHER},
      {0xE000, BASIC_OTHER, LM_OTHER, LC_OTHER},
      {0x01C5, BASIC_LETTER, LM_LETTER, LC_UPPER_OR_TITLE},
      {0x00DF, BASIC_LETTER, LM_LETTER, LC_LOWER},
      {0x4E00, BASIC_LETTER, LM_LETTER, LC_CASELESS_LETTER},
      {0x02B0, BASIC_LETTER, LM_LETTER, LC_CASELESS_LETTER},
      {0x0903, BASIC_OTHER, LM_MARK, LC_MARK},
      {0x0294, BASIC_LETTER, LM_LETTER, LC_CASELESS_LETTER},
      {0x0295, BASIC_LETTER, LM_LETTER, LC_CASELESS_LETTER},  // Lo since 17.0 (Ll before)
      {0x10940, BASIC_LETTER, LM_LETTER, LC_CASELESS_LETTER},  // Sidetic, new in 17.0
      {0x323B0, BASIC_LETTER, LM_LETTER, LC_CASELESS_LETTER},  // CJK Extension J, new in 17.0
  };
  for (const Case& c : cases) {
    EXPECT_EQ(basic_class(c.cp), c.basic) << std::hex << c.cp;
    EXPECT_EQ(letter_mark_class(c.cp), c.letter_mark) << std::hex << c.cp;
    EXPECT_EQ(letter_case_class(c.cp), c.letter_case) << std::hex << c.cp;
  }
}

// Every code point against the data file itself (not the generated ranges).
TEST(UnicodeClasses, EveryCodePointMatchesTheDataFile) {
  std::ifstream f(QUORVEL_SOURCE_ROOT "tools/ucd-17.0/DerivedGeneralCategory.txt");
  ASSERT_TRUE(f) << "tools/ucd-17.0/DerivedGeneralCategory.txt is missing";
  // One slot per code point; a slot left empty means the file gave no category for it.
  std::vector<std::string> cat(0x110000);
  std::string line;
  while (std::getline(f, line)) {
    line = line.substr(0, line.find('#'));
    const size_t semi = line.find(';');
    // Blank and comment-only lines have no semicolon left once the text from '#' on is cut.
    if (semi == std::string::npos) continue;
    std::string cps = line.substr(0, semi), gc;
    std::istringstream(line.substr(semi + 1)) >> gc;
    const size_t dots = cps.find("..");
    const uint32_t first = std::stoul(cps.substr(0, dots), nullptr, 16);
    // A line for "0041..005A" fills 0x41 to 0x5A, while one without dots fills a single slot.
    // stoul stops at the padding after the digits.
    const uint32_t last = dots == std::string::npos ? first : std::stoul(cps.substr(dots + 2), nullptr, 16);
    for (uint32_t cp = first; cp <= last; ++cp) cat[cp] = gc;
  }
  // White space can't be read off the category: tab is Cc, like other controls that class as
  // Other, so a separate list decides it and is consulted first.
  std::vector<bool> ws(0x110000);
  for (uint32_t cp : WHITE_SPACE_CODE_POINTS) ws[cp] = true;
  size_t bad = 0;
  for (uint32_t cp = 0; cp < 0x110000; ++cp) {
    const std::string& g = cat[cp];
    // Without this stop an unlisted code point would fall through the branches below and be
    // expected as Other.
    ASSERT_FALSE(g.empty()) << "no category for " << std::hex << cp;
    uint32_t basic = BASIC_OTHER, lm = LM_OTHER, lc = LC_OTHER;
    if (ws[cp]) {
      basic = BASIC_WHITESPACE;
      lm = LM_WHITESPACE;
      lc = LC_WHITESPACE;
    } else if (g[0] == 'L') {
      basic = BASIC_LETTER;
      lm = LM_LETTER;
      // Titlecase (Lt) counts with uppercase; what remains, Lm and Lo, is caseless, such as U+02B0
      // and U+4E00.
      lc = (g == "Lu" || g == "Lt") ? LC_UPPER_OR_TITLE : g == "Ll" ? LC_LOWER : LC_CASELESS_LETTER;
    } else if (g[0] == 'N') {
      basic = BASIC_NUMBER;
      lm = LM_NUMBER;
      lc = LC_NUMBER;
    } else if (g[0] == 'M') {
      lm = LM_MARK;
      lc = LC_MARK;
    } else if (g[0] == 'P' || g[0] == 'S') {
      lm = LM_PUNCT_OR_SYMBOL;
    }
    if (basic_class(cp) != basic || letter_mark_class(cp) != lm || letter_case_class(cp) != lc) {
      // Only the first nine mismatches are printed, but counting goes on so that the final check
      // shows the total.
      if (++bad < 10) ADD_FAILURE() << "U+" << std::hex << cp << " " << g;
    }
  }
  EXPECT_EQ(bad, 0u);
}

// Scanners class code points past BASIC_OTHER_FROM as Other without the table.
TEST(UnicodeClasses, OtherFromPlaneFourOn) {
  uint32_t not_other = 0;
  for (uint32_t cp = BASIC_OTHER_FROM; cp < 0x110000; ++cp) not_other += basic_class(cp) != BASIC_OTHER;
  EXPECT_EQ(not_other, 0u);
}

TEST(UnicodeClasses, ConcurrentFirstUseSeesABuiltTable) {
  // Whichever thread builds the table, all of them read the same finished pointer.
  std::vector<const uint8_t*> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes its own element, so no lock is needed; i is captured by value because the
  // loop keeps changing it.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = letter_case_classes(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(letter_case_class(0x4E00), LC_CASELESS_LETTER);
}

TEST(DecodeCodePoint, LenientDecoding) {
  struct Case {
    std::string bytes;
    uint32_t cp;
    uint32_t len;
  };
  // Payload bits are combined without validation and capped at 0x10FFFF: F4 90 80 80 gives
  // 0x110000, hence the cap, and the overlong F0 80 80 A0 gives 0x20. A stray 0x80 acts as a
  // two-byte lead, so with 'A' (0x41 & 0x3F) it yields 1. Sequences cut short give 0x10FFFF and
  // the length of what is there.
  const Case cases[] = {
      {"\xF4\x90\x80\x80", 0x10FFFF, 4},
      {"\xF0\x80\x80\xA0", 0x20, 4},
      {"\x80"
       "A",
       0x01, 2},
      {"\xE2\x82", 0x10FFFF, 2},
      {"\xC3", 0x10FFFF, 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE4\xB8\xAD", 0x4E2D, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xFF\xBF\xBF\xBF", 0x10FFFF, 4},
  };
  for (const Case& c : cases) {
    const auto* p = reinterpret_cast<const uint8_t*>(c.bytes.data());
    const DecodedChar d = decode_code_point(p, c.bytes.size(), 0);
    EXPECT_EQ(d.cp, c.cp) << testing::hex_dump(c.bytes);
    EXPECT_EQ(d.len, c.len) << testing::hex_dump(c.bytes);
    // The four-byte form is given no length, so it is called only where four bytes exist, and must
    // then agree with the general one.
    if (c.bytes.size() >= 4) {
      const DecodedChar d4 = decode_code_point4(p);
      EXPECT_EQ(d4.cp, d.cp);
      EXPECT_EQ(d4.len, d.len);
    }
  }
}

}  // namespace
}  // namespace quorvel
