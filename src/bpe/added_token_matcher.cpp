/*
 * Finds added tokens in text with an Aho-Corasick automaton, and tells whether the character on
 * either side of a byte position is a word character. The two boundary tests decode one UTF-8
 * character next to the position and share a classifier, which handles ASCII and a few exceptions
 * directly and looks up the rest in the general category table.
 */
#include "bpe/added_token_matcher.hpp"

#include <algorithm>
#include <string_view>

#include "pretokenize/unicode.hpp"
#include "util/aho_corasick.hpp"
#include "util/internal_error.hpp"
#include "util/utf8.hpp"

namespace quorvel {

std::shared_ptr<const AddedTokenMatcher> build_added_token_matcher(const std::vector<AddedTokenEntry>& entries) {
  std::vector<std::string_view> patterns;
  patterns.reserve(entries.size());
  // One pattern per entry, in entry order, so a pattern's position is its entry's index. The views
  // borrow the entries' bytes.
  for (const auto& e : entries) patterns.push_back(e.bytes.view());
  auto built = AhoCorasick::build(patterns);
  if (!built) internal_error("added-token automaton construction cannot fail");
  return std::move(built.value());
}

std::optional<AddedTokenMatch> find_added_token(const AddedTokenMatcher& matcher, const uint8_t* text, size_t len) {
  const auto m = matcher.find(std::string_view(reinterpret_cast<const char*>(text), len));
  if (!m) return std::nullopt;
  return AddedTokenMatch{m->pattern, m->start, m->end};
}

namespace {

bool is_word_code_point(uint32_t cp) {
  // Setting bit 0x20 folds upper case to lower, and unsigned wraparound makes each range a single
  // comparison: 'Z' becomes 'z' and gives 25, while '@' gives a huge number and fails.
  if (cp < 0x80) return (cp | 0x20) - 'a' < 26 || cp - '0' < 10 || cp == '_';
  // The zero-width non-joiner and joiner are format characters, which the switch below would
  // reject.
  if (cp == 0x200C || cp == 0x200D) return true;
  // Symbols that are Other_Alphabetic: the circled and squared Latin letters.
  if ((cp >= 0x24B6 && cp <= 0x24E9) || (cp >= 0x1F130 && cp <= 0x1F149) || (cp >= 0x1F150 && cp <= 0x1F169) ||
      (cp >= 0x1F170 && cp <= 0x1F189))
    return true;
  const CategoryRange* end = GENERAL_CATEGORY_RANGES + GENERAL_CATEGORY_RANGE_COUNT;
  // Finds the first range starting above cp, so the one before it is the last starting at or
  // below. The range's end is not checked: the table must be sorted and leave no gaps, and its
  // first range must start no higher than 0x80.
  const CategoryRange* r = std::upper_bound(GENERAL_CATEGORY_RANGES, end, cp,
                                            [](uint32_t c, const CategoryRange& x) { return c < x.first; });
  switch (static_cast<GeneralCategory>((r - 1)->category)) {
    case GeneralCategory::Lu:
    case GeneralCategory::Ll:
    case GeneralCategory::Lt:
    case GeneralCategory::Lm:
    case GeneralCategory::Lo:
    case GeneralCategory::Mn:
    case GeneralCategory::Mc:
    case GeneralCategory::Me:
    case GeneralCategory::Nd:
    case GeneralCategory::Nl:
    case GeneralCategory::Pc: return true;
    default: return false;
  }
}

}  // namespace

bool word_char_before(const uint8_t* text, size_t at) {
  if (at == 0) return false;
  const std::string_view t(reinterpret_cast<const char*>(text), at);
  // The view stops at the position, so decoding cannot run past it. With the bytes C3 A9 and
  // position 2, the start is 0 and the character is U+00E9, a letter.
  const Utf8Char c = next_utf8_char(t, last_utf8_char_start(t, at));
  return c.cp >= 0 && is_word_code_point(static_cast<uint32_t>(c.cp));
}

bool word_char_at(const uint8_t* text, size_t at, size_t len) {
  // At the end of the text no character follows, so the answer is no, as it is at position 0 for
  // the test before. A negative decoded code point also counts as no word character.
  if (at >= len) return false;
  const Utf8Char c = next_utf8_char(std::string_view(reinterpret_cast<const char*>(text), len), at);
  return c.cp >= 0 && is_word_code_point(static_cast<uint32_t>(c.cp));
}

}  // namespace quorvel
