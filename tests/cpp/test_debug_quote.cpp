/*
 * Checks debug_quote against a table of inputs and exact expected outputs, covering control bytes,
 * quotes, backslashes and UTF-8 text.
 */
#include "util/debug_quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

struct QuoteCase {
  std::string text;
  // Includes the enclosing double quotes, so empty text expects two characters.
  std::string quoted;
};

TEST(DebugQuote, EscapesAsDocumented) {
  // The NUL case passes its length, 3, because construction from a bare literal would stop before
  // the NUL.
  const QuoteCase cases[] = {
      {"", "\"\""},
      {"text", "\"text\""},
      {"\n", "\"\\n\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("\t\r\0", 3), "\"\\t\\r\\0\""},
      {"it's", "\"it's\""},  // single quotes stay
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"caf\xc3\xa9 \xe2\x98\x95", "\"caf\xc3\xa9 \xe2\x98\x95\""},  // printable non-ASCII stays
      {"e\xcc\x81", "\"e\\u{301}\""},                                // combining mark
      {"\xe2\x80\x8b\xc2\xa0\xe2\x80\xa8", "\"\\u{200b}\\u{a0}\\u{2028}\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.text), c.quoted) << c.text;
}

}  // namespace
}  // namespace quorvel
