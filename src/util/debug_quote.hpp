// Debug quoting of text, as error and progress lines show names and separators: the text
// between double quotes with escapes for backslash, double quote, \t \r \n \0, and
// \u{hex} for other control, invisible or combining characters.
#pragma once
#include <string>
#include <string_view>

namespace quorvel {

// `text` must be UTF-8.
std::string debug_quote(std::string_view text);

}  // namespace quorvel
