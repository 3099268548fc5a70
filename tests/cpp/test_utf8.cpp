/*
 * Checks a UTF-8 validator that has one scalar and several vector implementations, and a lossy
 * converter that replaces broken bytes. The scalar tier serves as the reference: a table of known
 * results pins it down, and expect_tiers_agree then holds the dispatching entry and the available
 * vector tiers to the same three result fields. The fuzz, damage and large-text tests check
 * agreement alone, so an error shared by all tiers would show only in the tests with fixed
 * expectations. Random inputs come from append_piece with fixed seeds, so a failing run can be
 * repeated.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "util/utf8.hpp"

using namespace quorvel;
using namespace std::string_literals;

namespace {

constexpr Utf8Tier ALL_TIERS[] = {Utf8Tier::Scalar, Utf8Tier::Sse42, Utf8Tier::Avx2, Utf8Tier::Avx512};
const char* tier_name(Utf8Tier t) {
  switch (t) {
    case Utf8Tier::Scalar: return "scalar";
    case Utf8Tier::Sse42: return "sse42";
    case Utf8Tier::Avx2: return "avx2";
    case Utf8Tier::Avx512: return "avx512";
  }
  // Reached only for a value outside the enumerators; with no default label, compilers can warn
  // when a new tier lacks a name.
  return "?";
}

std::string hex(const std::string& s) {
  std::string out;
  char buf[4];
  // The unsigned type matters: a negative char would be sign-extended for %02x and print as
  // ffffff.. instead of two digits, overrunning the space buf has for them.
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

Utf8Check run(Utf8Tier tier, const std::string& s) {
  return validate_utf8_with(tier, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Every available tier (and the dispatching entry) must agree with the scalar routine;
// a disagreement prints the input as a reproducer.
void expect_tiers_agree(const std::string& s) {
  const Utf8Check ref = run(Utf8Tier::Scalar, s);
  const Utf8Check dispatched = validate_utf8(s);
  // A failed ASSERT returns from this helper only, so a calling loop goes on to its next input and
  // may report several reproducers.
  ASSERT_TRUE(dispatched.valid == ref.valid && dispatched.valid_up_to == ref.valid_up_to &&
              dispatched.error_len == ref.error_len)
      << "dispatch disagrees on " << hex(s);
  for (Utf8Tier t : ALL_TIERS) {
    // A tier this machine lacks is skipped silently, so a pass says nothing about that tier.
    if (!utf8_tier_available(t)) continue;
    const Utf8Check got = run(t, s);
    ASSERT_TRUE(got.valid == ref.valid && got.valid_up_to == ref.valid_up_to && got.error_len == ref.error_len)
        << tier_name(t) << " says (" << got.valid << ", " << got.valid_up_to << ", " << int(got.error_len)
        << "), scalar (" << ref.valid << ", " << ref.valid_up_to << ", " << int(ref.error_len) << ") on " << hex(s);
  }
}

// One random character or, with `bad` set, one kind of broken sequence.
void append_piece(std::mt19937_64& rng, std::string& s, bool bad) {
  // The first five entries must stay single ASCII bytes, because the rng() % 5 branch below picks
  // from just those.
  static const std::vector<std::string> valid = {"a",
                                                 " ",
                                                 "\n",
                                                 "Z",
                                                 "\x7f",
                                                 "\xc2\x80",
                                                 "\xc3\xa9",
                                                 "\xdf\xbf",
                                                 "\xe0\xa0\x80",
                                                 "\xe2\x82\xac",
                                                 "\xed\x9f\xbf",
                                                 "\xee\x80\x80",
                                                 "\xef\xbf\xbf",
                                                 "\xf0\x90\x80\x80",
                                                 "\xf0\x9f\x98\x80",
                                                 "\xf3\xbf\xbf\xbf",
                                                 "\xf4\x8f\xbf\xbf"};
  // Each entry is broken on its own, but not always in context: "\xc2" followed by the piece
  // "\x80" forms a valid character. Callers therefore can't assume that a bad piece makes the
  // whole string invalid.
  static const std::vector<std::string> broken = {"\x80",
                                                  "\xbf",
                                                  "\xc0\x80",
                                                  "\xc1\xbf",
                                                  "\xc2",
                                                  "\xe0\x80\x80",
                                                  "\xe0\x9f\xbf",
                                                  "\xe0\xa0",
                                                  "\xed\xa0\x80",
                                                  "\xed\xbf\xbf",
                                                  "\xf0\x80\x80\x80",
                                                  "\xf0\x8f\xbf\xbf",
                                                  "\xf0\x90\x80",
                                                  "\xf4\x90\x80\x80",
                                                  "\xf5\x80\x80\x80",
                                                  "\xf8",
                                                  "\xfe",
                                                  "\xff",
                                                  "\xe2\x82",
                                                  "\xf0\x90",
                                                  "\x80\x80\x80\x80"};
  if (bad) s += broken[rng() % broken.size()];
  else if (rng() % 2) s += valid[rng() % 5];  // plenty of ASCII, so the ASCII blocks are hit too
  else s += valid[rng() % valid.size()];
}

}  // namespace

TEST(Utf8, KnownCasesAsPythonDecodes) {
  // Expectations from Python's UTF-8 decoder: the error's start, and its end - start, or
  // 0 where it reports "unexpected end of data".
  struct Case {
    std::string text;
    bool valid;
    // Length in bytes of the longest valid prefix, which is the whole size for valid text.
    size_t valid_up_to;
    // For "\x78\xf1\x80\x80\xc0" the prefix is 1 byte and the error 3: f1 80 80 could begin a
    // character, but c0 can't continue it. In "\x61\xc3" the text ends while c3 may still be
    // completed, hence 0. Valid text has 0 too, so the valid flag must tell the two apart.
    uint8_t error_len;
  } cases[] = {
      {""s, true, 0, 0},
      {"\x61"s, true, 1, 0},
      {"\x68\x65\x6c\x6c\x6f"s, true, 5, 0},
      {"\xc3\xa9"s, true, 2, 0},
      {"\xe2\x82\xac"s, true, 3, 0},
      {"\xf0\x9f\x98\x80"s, true, 4, 0},
      {"\x61\xe2\x82\xac\xf0\x9f\x98\x80\xc3\xa9"s, true, 10, 0},
      {"\x80"s, false, 0, 1},
      {"\xbf"s, false, 0, 1},
      {"\xc0\x80"s, false, 0, 1},
      {"\xc1\xbf"s, false, 0, 1},
      {"\xc2"s, false, 0, 0},
      {"\xc2\x41"s, false, 0, 1},
      {"\xc2\x80"s, true, 2, 0},
      {"\xdf\xbf"s, true, 2, 0},
      {"\xe0"s, false, 0, 0},
      {"\xe0\x80"s, false, 0, 1},
      {"\xe0\x9f\x80"s, false, 0, 1},
      {"\xe0\xa0"s, false, 0, 0},
      {"\xe0\xa0\x80"s, true, 3, 0},
      {"\xe0\xa0\x41"s, false, 0, 2},
      {"\xed\x9f\xbf"s, true, 3, 0},
      {"\xed\xa0\x80"s, false, 0, 1},
      {"\xed\xbf\xbf"s, false, 0, 1},
      {"\xee\x80"s, false, 0, 0},
      {"\xef\xbf\xbf"s, true, 3, 0},
      {"\xf0"s, false, 0, 0},
      {"\xf0\x80\x80\x80"s, false, 0, 1},
      {"\xf0\x8f\xbf\xbf"s, false, 0, 1},
      {"\xf0\x90"s, false, 0, 0},
      {"\xf0\x90\x80"s, false, 0, 0},
      {"\xf0\x90\x80\x80"s, true, 4, 0},
      {"\xf0\x90\x80\x41"s, false, 0, 3},
      {"\xf0\x90\x41"s, false, 0, 2},
      {"\xf4\x8f\xbf\xbf"s, true, 4, 0},
      {"\xf4\x90\x80\x80"s, false, 0, 1},
      {"\xf5\x80\x80\x80"s, false, 0, 1},
      {"\xf8\x88\x80\x80\x80"s, false, 0, 1},
      {"\xfe"s, false, 0, 1},
      {"\xff"s, false, 0, 1},
      {"\x61\x62\xff\x63\x64"s, false, 2, 1},
      {"\x61\x62\x63\xe2\x82"s, false, 3, 0},
      {"\x61\x62\x63\xe2\x82\xac\x64\xe2"s, false, 7, 0},
      {"\xe2\x82\xac\x80"s, false, 3, 1},
      {"\x61\xc3"s, false, 1, 0},
      {"\xc3\xa9\xc3"s, false, 2, 0},
      {"\x78\xf1\x80\x80\xc0"s, false, 1, 3},
  };
  for (const auto& c : cases) {
    // The same case at the start, after a 63-byte and after a 64-byte ASCII prefix, so the
    // vector tiers see it inside and across blocks.
    for (size_t pad : {0, 63, 64, 130}) {
      // A pad of 130 places the case two bytes into the third 64-byte block.
      const std::string text = std::string(pad, 'x') + c.text;
      const Utf8Check r = run(Utf8Tier::Scalar, text);
      EXPECT_EQ(r.valid, c.valid) << hex(text);
      // The ASCII prefix only shifts the error: "\x61\x62\xff\x63\x64" expects 2 alone and 65
      // after 63 bytes, with error_len unchanged.
      EXPECT_EQ(r.valid_up_to, c.valid_up_to + pad) << hex(text);
      EXPECT_EQ(r.error_len, c.error_len) << hex(text);
      expect_tiers_agree(text);
    }
  }
}

TEST(Utf8, ErrorAtEveryOffsetAroundBlockEdges) {
  // A valid mixed text, broken at each offset in turn by each kind of damage; and the same
  // text cut at each length (which leaves unfinished characters at the end).
  std::mt19937_64 rng(99);
  // Grows by whole characters and is never cut, so the undamaged text is valid and ends up 300 to
  // 303 bytes long.
  std::string base;
  while (base.size() < 300) append_piece(rng, base, false);
  const std::vector<std::string> damage = {"\xff", "\x80", "\xc2", "\xe0\x80", "\xed\xa0", "\xf4\x90", "\xf0\x90\x80"};
  for (size_t k = 0; k < base.size(); ++k) {
    for (const auto& d : damage) {
      std::string s = base;
      // Overwrites bytes in place, except near the end, where the text grows: with 300 bytes, k =
      // 299 and three bytes of damage, one byte is removed and three go in, giving 302.
      s.replace(k, std::min(d.size(), s.size() - k), d);
      expect_tiers_agree(s);
    }
    // Runs from the empty string up to one byte short of the full text.
    expect_tiers_agree(base.substr(0, k));
  }
}

TEST(Utf8, UnfinishedLeadBeforeAnAsciiBlock) {
  // A lead in the last one to three bytes of a 64-byte block followed by a block of ASCII:
  // the vector tiers see the error only through the carried "incomplete" state.
  for (const std::string& lead : {"\xc3"s, "\xe2"s, "\xe2\x82"s, "\xf0"s, "\xf0\x9f"s, "\xf0\x9f\x98"s}) {
    for (size_t block_end : {16, 32, 64, 128}) {
      // Makes the lead end exactly at block_end: for "\xe2\x82" and 64, 62 letters come first, the
      // lead fills bytes 62 and 63, and the 'b' run starts at 64.
      std::string s(block_end - lead.size(), 'a');
      s += lead;
      // 130 bytes are enough to cover at least one whole aligned 64-byte block after the lead,
      // even when block_end is 16.
      s += std::string(130, 'b');
      expect_tiers_agree(s);
      const Utf8Check r = validate_utf8(s);
      EXPECT_FALSE(r.valid);
      EXPECT_EQ(r.valid_up_to, block_end - lead.size());
      // The whole lead is the error, since 'b' can't continue it; 0 would be wrong because the
      // text doesn't end there.
      EXPECT_EQ(r.error_len, lead.size());
    }
  }
}

TEST(Utf8, DifferentialFuzz) {
  std::mt19937_64 rng(2024);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  for (size_t n : {255, 256, 257, 511, 512, 513, 1000, 4099}) lengths.push_back(n);
  for (int round = 0; round < 40; ++round) {
    for (size_t n : lengths) {
      std::string s;
      // Every fourth round uses valid pieces only; the others break between 1 and 200 pieces in a
      // thousand, so errors also turn up late in long texts.
      const int error_rate = round % 4 == 0 ? 0 : 1 + static_cast<int>(rng() % 200);
      while (s.size() < n) append_piece(rng, s, error_rate > 0 && static_cast<int>(rng() % 1000) < error_rate);
      // Trims the overshoot of the last piece to hit n exactly, which can split a character, so
      // even a round without bad pieces may end in an unfinished one.
      s.resize(n);
      expect_tiers_agree(s);
    }
  }
  // Plain random bytes, mostly invalid early.
  for (int round = 0; round < 2000; ++round) {
    std::string s(rng() % 300, '\0');
    for (auto& c : s) c = static_cast<char>(rng() % 256);
    expect_tiers_agree(s);
  }
}

TEST(Utf8, LargeTexts) {
  std::mt19937_64 rng(5);
  std::string s;
  while (s.size() < (1u << 20)) append_piece(rng, s, false);
  s.resize(1u << 20);  // may cut the last character
  expect_tiers_agree(s);
  // The byte 0xff occurs nowhere in valid UTF-8, so this guarantees an error deep in the text, 17
  // bytes into a 64-byte block. If it lands inside a character, the valid prefix ends at that
  // character's first byte.
  s[s.size() / 2 + 17] = static_cast<char>(0xff);
  expect_tiers_agree(s);
}

TEST(Utf8, Lossy) {
  struct Case {
    // Some literals below are split because a hex escape takes in all hex digits that follow:
    // "\xffb" would be read as one escape.
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\xe0\x80", "\xef\xbf\xbd\xef\xbf\xbd"},  // two maximal subparts
      {"\xf0\x90\x80"
       "x",
       "\xef\xbf\xbd"
       "x"},                                 // one subpart of three bytes
      {"ok\xf0\x90\x80", "ok\xef\xbf\xbd"},  // cut short at the end
      {"\xc3\xa9\x80\x80", "\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd"},
  };
  // One U+FFFD (ef bf bd) stands for each maximal subpart: e0 can't be followed by 80, so
  // "\xe0\x80" gives two, while f0 90 80 gives one, both before "x" and at the end of the text.
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << hex(c.in);
}
