// Normalisation of the SentencePiece backend: the normalizer steps a tokenizer.json model
// lists (prepend, replace, space runs, strip, precompiled charsmap), the Metaspace step,
// and the precompiled charsmap itself (a double-array trie of replacement strings).
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// The decoded `precompiled_charsmap`: trie units and NUL-separated replacement texts.
struct PrecompiledCharsmap {
  std::vector<uint32_t> trie_units;
  std::string replacements;  // valid UTF-8
};

// The charsmap plus tables derived from it once, so that ASCII text never reaches the trie.
struct PrecompiledTables {
  PrecompiledCharsmap charsmap;
  // Per ASCII byte: what the charsmap turns the lone byte into, when that differs from it.
  std::array<std::optional<std::string>, 128> ascii_replacements;
  std::optional<std::string> crlf_replacement;
  bool printable_ascii_untouched = true;
};

struct Normalizer {
  enum class Kind : uint8_t { Prepend, Replace, ReplaceSpaceRuns, Strip, Precompiled };
  Kind kind = Kind::Prepend;
  std::string text;     // Prepend: the prefix; Replace: the pattern
  std::string content;  // Replace and ReplaceSpaceRuns: the replacement
  bool strip_left = false;
  bool strip_right = false;
  std::shared_ptr<const PrecompiledTables> precompiled;
};

enum class PrependScheme : uint8_t { Never = 0, Always = 1, First = 2 };

struct MetaspaceConfig {
  bool split = true;
  PrependScheme prepend_scheme = PrependScheme::Always;
};

// Charsmap bytes: u32 trie size S, floor(S / 4) units, then the replacement text, which must
// be valid UTF-8. Nothing on failure.
std::optional<PrecompiledCharsmap> parse_precompiled_charsmap(std::string_view bytes);
// The replacement of the shortest key that prefixes `chunk`, or nothing. Never reads outside
// the units or the replacement text: a transition out of the trie ends the search, and a
// value outside the text or inside a character counts as no match.
std::optional<std::string_view> charsmap_transform(const PrecompiledCharsmap& charsmap, std::string_view chunk);
// Grapheme cluster by cluster: a cluster under 6 bytes is replaced whole when it has a
// match, otherwise each character is replaced by its own match or kept. Appends to `out`.
void charsmap_normalize(const PrecompiledCharsmap& charsmap, std::string_view text, std::string& out);
std::shared_ptr<const PrecompiledTables> build_precompiled_normalizer(PrecompiledCharsmap charsmap);

// True for a Replace of the single space by "▁".
bool is_space_to_metaspace_replace(const Normalizer& step);

// The normalised text: `text` itself when no step changed it, else a view of `storage`.
// With `lead`: on entry the length of the text's leading bytes that stand for the
// document's first character, on return the same for the result as the reference's
// alignments give it (0 once the steps removed that character); a Metaspace prefix of
// scheme "first" goes only before a piece that still starts with it.
std::string_view apply_normalizers(const std::vector<Normalizer>& steps, std::string_view text, std::string& storage,
                                   size_t* lead = nullptr);
// Spaces to "▁" and the "▁" prefix the scheme asks for (`first`: the document's first
// piece). Returns `text` itself or a view of `storage`.
std::string_view apply_metaspace(const std::optional<MetaspaceConfig>& metaspace, std::string_view text, bool first,
                                 std::string& storage);

// The Unicode White_Space property (25 code points).
bool is_white_space(uint32_t cp);
// The text without its trailing / leading White_Space characters (a sub-range, no copy).
std::string_view trim_end_whitespace(std::string_view text);
std::string_view trim_start_whitespace(std::string_view text);

}  // namespace quorvel
