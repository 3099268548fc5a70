#include "bpe/added_token_matcher.hpp"

#include <algorithm>
#include <string_view>

#include "pretokenize/unicode.hpp"

#include "util/aho_corasick.hpp"
#include "util/internal_error.hpp"

namespace quorvel {

std::shared_ptr<const AddedTokenMatcher> build_added_token_matcher(const std::vector<AddedTokenEntry>& entries) {
  std::vector<std::string_view> patterns;
  patterns.reserve(entries.size());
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
  if (cp < 0x80) return (cp | 0x20) - 'a' < 26 || cp - '0' < 10 || cp == '_';
  if (cp == 0x200C || cp == 0x200D) return true;
  // Symbols that are Other_Alphabetic: the circled and squared Latin letters.
  if ((cp >= 0x24B6 && cp <= 0x24E9) || (cp >= 0x1F130 && cp <= 0x1F149) || (cp >= 0x1F150 && cp <= 0x1F169) ||
      (cp >= 0x1F170 && cp <= 0x1F189))
    return true;
  const CategoryRange* end = GENERAL_CATEGORY_RANGES + GENERAL_CATEGORY_RANGE_COUNT;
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

// The code point of the well-formed UTF-8 character at p[0, n), or -1.
int32_t decode_char(const uint8_t* p, size_t n) {
  const uint8_t b = p[0];
  const size_t need = b < 0x80                ? 1
                      : b >= 0xC2 && b < 0xE0 ? 2
                      : b >= 0xE0 && b < 0xF0 ? 3
                      : b >= 0xF0 && b < 0xF5 ? 4
                                              : 0;
  if (need == 0 || need > n) return -1;
  if (need == 1) return b;
  uint32_t cp = b & (0x7F >> need);
  for (size_t i = 1; i < need; ++i) {
    if ((p[i] & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[need] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return -1;
  return static_cast<int32_t>(cp);
}

}  // namespace

bool word_char_before(const uint8_t* text, size_t at) {
  if (at == 0) return false;
  size_t s = at - 1;
  while (s > 0 && at - s < 4 && (text[s] & 0xC0) == 0x80) --s;
  const int32_t cp = decode_char(text + s, at - s);
  // The character must end exactly at `at`.
  if (cp < 0 || s + (cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4) != at) return false;
  return is_word_code_point(static_cast<uint32_t>(cp));
}

bool word_char_at(const uint8_t* text, size_t at, size_t len) {
  if (at >= len) return false;
  const int32_t cp = decode_char(text + at, len - at);
  return cp >= 0 && is_word_code_point(static_cast<uint32_t>(cp));
}

}  // namespace quorvel
