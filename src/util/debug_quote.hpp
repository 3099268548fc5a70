// The quoted form of a text that messages show for "{:?}": between double quotes, with
// \" \\ \t \r \n \0 escaped, control, non-printable and combining (grapheme-extending)
// characters written as \u{hex}, and every other character copied.
#pragma once
#include <string>
#include <string_view>

namespace quorvel {

// Appends the quoted form of `text` (UTF-8; an invalid byte is shown as U+FFFD, or as
// \xHH with `hex_invalid_bytes`, the form file paths are shown in).
void append_debug_quoted(std::string& out, std::string_view text, bool hex_invalid_bytes = false);
std::string debug_quote(std::string_view text, bool hex_invalid_bytes = false);

}  // namespace quorvel
