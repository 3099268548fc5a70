// SentencePiece normalizers: building the steps from tokenizer.json records (and their
// refusals), applying them, Metaspace, and the precompiled charsmap (format, shortest-key
// lookup, grapheme clusters, the ASCII tables and fast pass).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bpe/sentencepiece_normalize.hpp"
#include "load_tokenizer/hf_sentencepiece.hpp"
#include "util/base64.hpp"

using namespace quorvel;

namespace {

const std::string MS = "\xE2\x96\x81";  // "▁"

// Only the type is set, so every other field stays at its record default; the refusal tests use
// this to leave required fields out.
NormalizerJson node(std::string type) {
  NormalizerJson n;
  n.type = std::move(type);
  return n;
}

NormalizerJson replace_node(std::optional<std::string> string, std::optional<std::string> regex,
                            std::optional<std::string> content) {
  NormalizerJson n = node("Replace");
  // With neither argument the pattern record itself stays absent, which is a different case for
  // the loader from a record that is present.
  if (string || regex) n.pattern = PatternJson{std::move(regex), std::move(string)};
  n.content = std::move(content);
  return n;
}

std::string build_error(const NormalizerJson& n) {
  std::vector<Normalizer> out;
  // The result is an optional error, empty on success. Causes are joined with " | ", so one string
  // comparison covers the message and the chain beneath it.
  auto err = build_normalizers(n, out);
  if (!err) return "(built)";
  EXPECT_EQ(err->location.file, "src/load_tokenizer/hf.cpp");
  std::string text = err->message;
  for (const std::string& c : err->causes) text += " | " + c;
  return text;
}

// A charsmap in the stored format from (key, replacement) pairs: a double-array trie in
// which every node with children owns a 256-unit block, so the child of byte c of a node
// whose block starts at `base` sits at base + c (base XOR c, bases being multiples of 256)
// and a key's value sits at its node's own block start.
std::string make_charsmap(const std::map<std::string, std::string>& entries) {
  std::string replacements;
  std::map<std::string, uint32_t> value_of;
  for (const auto& [k, r] : entries) {
    // A key's value is the offset of its replacement, so it is taken before the text is appended.
    // With "e" to "E" and "z" to nothing, the pool is "E", NUL, NUL and the offsets are 0 and 2;
    // the terminator gives even an empty replacement its own place.
    value_of[k] = static_cast<uint32_t>(replacements.size());
    replacements += r;
    replacements.push_back('\0');
  }
  std::vector<uint32_t> units(256, 0);
  // Each trie node (a key prefix) gets a block; the root's is block 1.
  std::map<std::string, uint32_t> base;
  // Gives each prefix one block, created on first request, so keys with a common start share their
  // nodes. It can reallocate units, which is why the code keeps block indexes and no pointers or
  // references into the vector.
  auto block_of = [&](const std::string& prefix) {
    auto it = base.find(prefix);
    if (it != base.end()) return it->second;
    const uint32_t b = static_cast<uint32_t>(units.size());
    units.resize(units.size() + 256, 0);
    base[prefix] = b;
    return b;
  };
  // The root unit sits at index 0 and its offset, kept from bit 10 up, leads to block 256. Since
  // C++17 the right side of an assignment is evaluated first, so units[0] is located after
  // block_of has grown the vector.
  units[0] = block_of("") << 10;
  for (const auto& [k, r] : entries) {
    for (size_t i = 1; i <= k.size(); ++i) {
      const std::string parent = k.substr(0, i - 1), child = k.substr(0, i);
      const uint8_t c = static_cast<uint8_t>(k[i - 1]);
      const uint32_t pb = block_of(parent);
      const uint32_t cb = block_of(child);
      const uint32_t at = pb ^ c;
      const bool leaf = entries.count(child) > 0;
      // The offset is an XOR, so applying it to the unit's own position gives the child's block.
      // For a first key "e" (0x65) the unit is at 256 ^ 0x65 = 357 and the child block is 512; 357
      // ^ 512 = 869 is stored, and 357 ^ 869 leads back to 512. The 0x100 bit says that the prefix
      // is itself a key.
      units[at] = ((at ^ cb) << 10) | (leaf ? 0x100u : 0u) | c;
    }
  }
  // The value takes the slot that byte 0 would use in the key's block, so keys for this helper
  // must not contain a NUL byte.
  for (const auto& [k, r] : entries) units[base[k]] = value_of[k];
  std::string bytes(4, '\0');
  // The header gives the trie's length in bytes, not in units; the replacement text starts right
  // after that many bytes.
  const uint32_t size = static_cast<uint32_t>(units.size() * 4);
  std::memcpy(bytes.data(), &size, 4);
  bytes.append(reinterpret_cast<const char*>(units.data()), units.size() * 4);
  bytes += replacements;
  return bytes;
}

PrecompiledCharsmap charsmap(const std::map<std::string, std::string>& entries) {
  auto parsed = parse_precompiled_charsmap(make_charsmap(entries));
  EXPECT_TRUE(parsed.has_value());
  // The expectation above is not fatal, so a failed parse yields an empty charsmap instead of
  // dereferencing an empty optional.
  return parsed ? std::move(*parsed) : PrecompiledCharsmap{};
}

std::string normalize(const PrecompiledCharsmap& cm, std::string_view text) {
  std::string out;
  charsmap_normalize(cm, text, out);
  return out;
}

std::string apply(const std::vector<Normalizer>& steps, std::string_view text) {
  std::string storage;
  // The returned view may point into the local storage, so it is copied into a string before the
  // storage is destroyed.
  return std::string(apply_normalizers(steps, text, storage));
}

Normalizer step(Normalizer::Kind kind, std::string text = "", std::string content = "") {
  Normalizer n;
  n.kind = kind;
  n.text = std::move(text);
  n.content = std::move(content);
  return n;
}

Normalizer strip(bool left, bool right) {
  Normalizer n = step(Normalizer::Kind::Strip);
  n.strip_left = left;
  n.strip_right = right;
  return n;
}

Normalizer precompiled(const std::map<std::string, std::string>& entries) {
  Normalizer n = step(Normalizer::Kind::Precompiled);
  n.precompiled = build_precompiled_normalizer(charsmap(entries));
  return n;
}

}  // namespace

TEST(SentencePieceNormalizers, BuildOrderAndDefaults) {
  NormalizerJson s = node("Strip");
  s.strip_left = false;
  NormalizerJson prepend = node("Prepend");
  prepend.prepend = MS;
  NormalizerJson pre = node("Precompiled");
  pre.precompiled_charsmap = "";
  NormalizerJson seq = node("Sequence");
  NormalizerJson inner = node("Sequence");
  inner.normalizers = {prepend, replace_node(" ", std::nullopt, MS)};
  seq.normalizers = {s, inner};
  std::vector<Normalizer> out;
  ASSERT_FALSE(build_normalizers(seq, out));
  // The inner Sequence is flattened into the outer order, giving three steps: Strip, Prepend,
  // Replace. The right side of Strip was never set, so its true below is the default.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].kind, Normalizer::Kind::Strip);
  EXPECT_FALSE(out[0].strip_left);
  EXPECT_TRUE(out[0].strip_right);
  EXPECT_EQ(out[1].kind, Normalizer::Kind::Prepend);
  EXPECT_TRUE(is_space_to_metaspace_replace(out[2]));
  // The test for the space replacement is exact: a pattern of two spaces or a space-run step
  // doesn't qualify, even when the content is a metaspace.
  EXPECT_FALSE(is_space_to_metaspace_replace(step(Normalizer::Kind::Replace, "  ", MS)));
  EXPECT_FALSE(is_space_to_metaspace_replace(step(Normalizer::Kind::ReplaceSpaceRuns, "", MS)));

  std::vector<Normalizer> both;
  // When a record has both kinds of pattern the literal one wins and the regex isn't examined: "["
  // on its own would be refused as unsupported.
  ASSERT_FALSE(build_normalizers(replace_node("x", "[", "y"), both));
  EXPECT_EQ(both[0].kind, Normalizer::Kind::Replace);
  EXPECT_EQ(both[0].text, "x");
  std::vector<Normalizer> runs;
  ASSERT_FALSE(build_normalizers(replace_node(std::nullopt, " {2,}", MS), runs));
  EXPECT_EQ(runs[0].kind, Normalizer::Kind::ReplaceSpaceRuns);
}

TEST(SentencePieceNormalizers, Refusals) {
  NormalizerJson pre = node("Precompiled");
  EXPECT_EQ(build_error(pre), "Precompiled normalizer without a `precompiled_charsmap`");
  pre.precompiled_charsmap = "";
  EXPECT_EQ(build_error(pre), "Failed to parse precompiled_charsmap: Cannot parse precompiled_charsmap");
  pre.precompiled_charsmap = "AAAA\nAAA";
  // Line breaks inside the base64 text aren't skipped; the newline is reported as symbol 10 at
  // offset 4.
  EXPECT_EQ(build_error(pre), "Failed to base64-decode precompiled_charsmap | Invalid symbol 10, offset 4.");
  EXPECT_EQ(build_error(node("Prepend")), "Prepend normalizer without a `prepend` string");
  // Content is checked before the pattern: with both missing, the message names the content.
  EXPECT_EQ(build_error(replace_node(std::nullopt, std::nullopt, std::nullopt)),
            "Replace normalizer without a `content` string");
  EXPECT_EQ(build_error(replace_node(std::nullopt, std::nullopt, "x")), "Replace normalizer without a pattern");
  EXPECT_EQ(build_error(replace_node(std::nullopt, " +", "x")),
            "Unsupported Replace normalizer regex: \" +\" (only \" {2,}\" is supported)");
  // The regex is quoted in escaped form, so its single backslash appears doubled in the message.
  EXPECT_EQ(build_error(replace_node(std::nullopt, "\\s", "x")),
            "Unsupported Replace normalizer regex: \"\\\\s\" (only \" {2,}\" is supported)");
  EXPECT_EQ(build_error(node("sequence")), "Unsupported normalizer type for SentencePiece tokenizers: sequence");
  EXPECT_EQ(build_error(node("NFC")), "Unsupported normalizer type for SentencePiece tokenizers: NFC");
  // The first failing element ends a Sequence.
  NormalizerJson seq = node("Sequence");
  seq.normalizers = {node("Strip"), node("NFKC"), node("Prepend")};
  // The Prepend at the end lacks its text and would give an error of its own, so seeing only the
  // NFKC message shows that building stopped there.
  EXPECT_EQ(build_error(seq), "Unsupported normalizer type for SentencePiece tokenizers: NFKC");
}

TEST(SentencePieceNormalizers, Base64Errors) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: decodes
  } cases[] = {
      {"", nullptr},
      {"QUI=", nullptr},
      {"QQ==", nullptr},
      {"QUJD", nullptr},
      {"QU I=", "Invalid symbol 32, offset 2."},
      {"QQ==QQ==", "Invalid symbol 61, offset 2."},
      {"QUJDR", "Invalid input length: 5"},
      {"QQ", "Invalid padding"},
      {"QQ=", "Invalid padding"},
      {"QUI==", "Invalid padding"},
      {"QR==", "Invalid last symbol 82, offset 1."},
  };
  for (const Case& c : cases) {
    auto r = base64_decode_checked(c.text);
    EXPECT_EQ(r.ok() ? std::string("(ok)") : r.error().text, c.error ? c.error : "(ok)") << c.text;
  }
}

TEST(SentencePieceNormalizers, CharsmapFormat) {
  std::string seven(4, '\0');
  seven[0] = 7;
  seven += std::string(4, '\0') + "xyz";  // one unit, then bytes 8.. are the text
  auto p = parse_precompiled_charsmap(seven);
  ASSERT_TRUE(p);
  // A size of 7 is rounded down to whole four-byte units, 7 / 4 = 1, so the text begins at byte 8
  // and all of "xyz" belongs to it.
  EXPECT_EQ(p->trie_units.size(), 1u);
  EXPECT_EQ(p->replacements, "xyz");
  EXPECT_FALSE(parse_precompiled_charsmap(std::string("\x08\0\0\0\0\0\0\0\xff", 9)));  // text not UTF-8
  // The explicit length of 8 keeps the embedded NULs, where the plain C-string constructor would
  // stop. The header asks for 16 trie bytes and only 4 follow.
  EXPECT_FALSE(parse_precompiled_charsmap(std::string("\x10\0\0\0\0\0\0\0", 8)));      // trie cut short
  EXPECT_FALSE(parse_precompiled_charsmap("abc"));
  // A trie without units, and transitions out of the unit array, find nothing.
  EXPECT_FALSE(charsmap_transform(PrecompiledCharsmap{}, "a"));
  // Every offset bit of the single unit is set, so the first transition points far outside the
  // array and must end the lookup, not read there. Building the tables below runs on the same trie
  // and has to return normally.
  PrecompiledCharsmap wild{{0xFFFFFC00u}, ""};
  EXPECT_FALSE(charsmap_transform(wild, "a"));
  build_precompiled_normalizer(wild);
}

TEST(SentencePieceNormalizers, CharsmapShortestKeyAndClusters) {
  const std::string e_acute = "e\xCC\x81";  // e + U+0301, one cluster of three bytes
  PrecompiledCharsmap both = charsmap({{"e", "E"}, {e_acute, "\xC3\xA9"}, {"\xEF\xAC\x81", "fi"}, {"z", ""}});
  EXPECT_EQ(charsmap_transform(both, e_acute), std::optional<std::string_view>("E"));
  EXPECT_EQ(normalize(both, e_acute), "E");  // the shorter key wins: the mark is lost
  PrecompiledCharsmap longer = charsmap({{e_acute, "\xC3\xA9"}});
  // Without the key "e" the lookup goes on to the full three-byte key, so the accent is kept this
  // time and "x" passes through.
  EXPECT_EQ(normalize(longer, e_acute + "x"), "\xC3\xA9x");
  // A cluster of 6 bytes or more is looked up character by character.
  EXPECT_EQ(normalize(longer, e_acute + "\xCC\x81\xCC\x81"), e_acute + "\xCC\x81\xCC\x81");
  EXPECT_EQ(normalize(both, "a\xEF\xAC\x81z!"), "afi!");                     // "z" maps to nothing
  EXPECT_EQ(normalize(both, std::string("\0e", 2)), std::string("\0E", 2));  // NUL passes through
  EXPECT_FALSE(charsmap_transform(both, std::string("\0e", 2)));
}

TEST(SentencePieceNormalizers, PrecompiledAsciiTables) {
  auto tables = [](const std::map<std::string, std::string>& e) { return build_precompiled_normalizer(charsmap(e)); };
  // Mapping "A" to itself counts as untouched and stores no replacement, so such a charsmap still
  // qualifies for the fast pass.
  EXPECT_TRUE(tables({{"A", "A"}})->printable_ascii_untouched);
  EXPECT_FALSE(tables({{"A", "A"}})->ascii_replacements['A']);
  EXPECT_FALSE(tables({{"A", "a"}})->printable_ascii_untouched);
  auto deleted = tables({{"A", ""}});
  EXPECT_FALSE(deleted->printable_ascii_untouched);
  // A deleted character is stored as an empty string, which must stay distinct from no entry: one
  // removes the character, the other keeps it.
  EXPECT_EQ(deleted->ascii_replacements['A'], std::optional<std::string>(""));
  auto tab = tables({{"\t", " "}, {"\r\n", "\n"}});
  // Tab and line breaks aren't printable, so replacing them doesn't clear the flag. "\r\n" forms
  // one cluster of two ASCII bytes and has its own replacement, which a table indexed by single
  // bytes couldn't hold.
  EXPECT_TRUE(tab->printable_ascii_untouched);
  EXPECT_EQ(tab->ascii_replacements['\t'], std::optional<std::string>(" "));
  EXPECT_EQ(tab->crlf_replacement, std::optional<std::string>("\n"));
}

TEST(SentencePieceNormalizers, PrecompiledFastPassEqualsWholeText) {
  // With printable ASCII untouched, the fast pass gives what the whole-text routine gives.
  const std::map<std::string, std::string> entries = {{"\t", " "},
                                                      {"\r", "<r>"},
                                                      {"\r\n", "<crlf>"},
                                                      {"e\xCC\x81", "\xC3\xA9"},
                                                      {"\xD8\x80", "[600]"},
                                                      {"\xD8\x80"
                                                       "1",
                                                       "[600+1]"},
                                                      {"\xE3\x80\x80", " "},
                                                      {"\x7f", ""}};
  Normalizer n = precompiled(entries);
  ASSERT_TRUE(n.precompiled->printable_ascii_untouched);
  const PrecompiledCharsmap& cm = n.precompiled->charsmap;
  // The texts put the awkward spots at the edges of ASCII runs: a mark that joins the letter
  // before it, a mark at the very start, U+0600, which joins what follows, and that same character
  // at the end with nothing to join.
  const char* texts[] = {"plain text",
                         "ab\r\ncd\rx\ty\x7f",
                         "e\xCC\x81x",
                         "\xD8\x80"
                         "12",
                         "a\xE3\x80\x80"
                         "b",
                         "\xCC\x81"
                         "a",
                         "x\xD8\x80",
                         "",
                         "\r\n\r\n\r"};
  for (const char* t : texts) EXPECT_EQ(apply({n}, t), normalize(cm, t)) << t;
  // The pair "\r\n" is one cluster and is replaced as a whole once its shortest key matches, so
  // the newline vanishes with it and "<crlf>" is never used.
  EXPECT_EQ(apply({n}, "ab\r\ncd\rx"), "ab<r>cd<r>x");  // "\r" is the shortest key of "\r\n"
  EXPECT_EQ(apply({n},
                  "\xD8\x80"
                  "12"),
            "[600]2");
  Normalizer crlf = precompiled({{"\r\n", "\n"}});
  // With only the pair as a key, the lone "\r" before "c" matches nothing and stays.
  EXPECT_EQ(apply({crlf}, "a\r\nb\rc"), "a\nb\rc");  // U+0600 prepends to "1": one cluster, shortest key
}

TEST(SentencePieceNormalizers, Steps) {
  const Normalizer pre = step(Normalizer::Kind::Prepend, MS);
  EXPECT_EQ(apply({pre}, ""), "");
  EXPECT_EQ(apply({pre}, "a"), MS + "a");
  // Matches are taken from the left without overlap: the first two letters become "x" and the
  // third has no partner.
  EXPECT_EQ(apply({step(Normalizer::Kind::Replace, "aa", "x")}, "aaa"), "xa");
  EXPECT_EQ(apply({step(Normalizer::Kind::Replace, "", "x")}, "ab"), "xaxbx");
  EXPECT_EQ(apply({step(Normalizer::Kind::Replace, "", "x")}, "\xC3\xA9"), "x\xC3\xA9x");
  EXPECT_EQ(apply({step(Normalizer::Kind::ReplaceSpaceRuns, "", " ")}, "a   b c"), "a b c");
  EXPECT_EQ(apply({strip(true, true)}, " a\xE3\x80\x80"), "a");
  // 0x1C isn't whitespace under Unicode's White_Space property, though some languages' strip
  // functions remove it, so it must survive. The ideographic space above does have the property
  // and goes.
  EXPECT_EQ(apply({strip(true, true)},
                  "\x1c"
                  "a\x1c"),
            "\x1c"
            "a\x1c");
  EXPECT_EQ(apply({strip(true, false), pre}, " a"), MS + "a");
  // Steps run in list order: after Prepend the text starts with a metaspace, which Strip doesn't
  // count as whitespace, so it shields the space behind it. In the check above, Strip runs first
  // and removes that space.
  EXPECT_EQ(apply({pre, strip(true, true)}, " a"), MS + " a");
  // An unchanged text is the input itself, not a copy.
  const std::string_view text = "no pattern here";
  std::string storage;
  // Comparing the data pointers, not the contents, shows that no copy was made. Callers must
  // therefore keep the input alive as long as they use the result.
  EXPECT_EQ(apply_normalizers({step(Normalizer::Kind::Replace, "zz", "y")}, text, storage).data(), text.data());
}

TEST(SentencePieceNormalizers, LeadFollowsTheFirstCharacter) {
  // The bytes that still stand for the document's first character after the steps, as the
  // reference aligns them; 0 once the steps removed it.
  const Normalizer drop_cc = precompiled({{"\x01", ""}, {"\xE2\x80\x8B", " "}, {"\xEF\xAC\x81", "fi"}});
  struct Case {
    std::vector<Normalizer> steps;
    std::string text;
    size_t lead;
  };
  // An insertion in front counts towards the lead: prepending the three-byte metaspace to "ab"
  // gives 3 + 1 = 4. After Strip has removed the first character the lead is 0, and a later
  // Prepend doesn't raise it again. Replacing "a" with "QQ" makes it 2.
  const Case cases[] = {
      {{}, "ab", 1},
      {{strip(true, true)}, " Hello", 0},
      {{strip(false, true)}, " Hello ", 1},
      {{strip(true, true)}, "a ", 1},
      {{step(Normalizer::Kind::Prepend, MS)}, "ab", 4},
      {{strip(true, false), step(Normalizer::Kind::Prepend, MS)}, " ab", 0},
      {{step(Normalizer::Kind::Replace, "a", "")}, "aab", 0},
      {{step(Normalizer::Kind::Replace, "a", "QQ")}, "aab", 2},
      {{step(Normalizer::Kind::Replace, "ab", "Q")}, "abc", 0},  // aligned with "b"
      {{step(Normalizer::Kind::Replace, "\xC3\xA9", "e")}, "\xC3\xA9x", 1},
      {{step(Normalizer::Kind::Replace, "x", "")}, "ab", 1},
      {{step(Normalizer::Kind::Replace, "", "x")}, "ab", 3},
      {{step(Normalizer::Kind::ReplaceSpaceRuns, "", MS)}, "  a", 0},
      {{step(Normalizer::Kind::ReplaceSpaceRuns, "", MS)}, "a  b", 1},
      {{drop_cc}, "\x01Hello", 1},  // a cluster removed at the start is not counted
      {{drop_cc, strip(true, true)}, "\x01 Hello", 0},
      {{drop_cc, strip(true, true)}, "\xE2\x80\x8B Hello", 0},
      {{drop_cc}, "\xEF\xAC\x81x", 2},
      {{drop_cc}, "a\x01\x01x", 1},
  };
  for (const Case& c : cases) {
    std::string storage;
    const uint8_t b = static_cast<uint8_t>(c.text[0]);
    // The caller passes in the byte length of the first character, read from its leading UTF-8
    // byte, so the texts here must not be empty. The steps then update it in place: "\xC3\xA9"
    // starts at 2 and ends at 1 once replaced by "e".
    size_t lead = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;  // the first character
    apply_normalizers(c.steps, c.text, storage, &lead);
    EXPECT_EQ(lead, c.lead) << c.text;
  }
}

TEST(SentencePieceNormalizers, MetaspaceAndTrims) {
  auto meta = [](PrependScheme s, std::string_view t, bool first) {
    std::string storage;
    return std::string(apply_metaspace(MetaspaceConfig{false, s}, t, first, storage));
  };
  EXPECT_EQ(meta(PrependScheme::Always, " Hello", true), MS + "Hello");
  // Always ignores the first-segment flag, while First depends on it: "Hello" stays bare in a
  // later segment and gets the prefix in the first.
  EXPECT_EQ(meta(PrependScheme::Always, "Hello", false), MS + "Hello");
  EXPECT_EQ(meta(PrependScheme::Always, "", true), "");
  EXPECT_EQ(meta(PrependScheme::First, "Hello", false), "Hello");
  EXPECT_EQ(meta(PrependScheme::First, "Hello", true), MS + "Hello");
  // Never only drops the prefix; spaces inside the text still become metaspaces. Without any
  // Metaspace configuration, as checked below, they stay spaces.
  EXPECT_EQ(meta(PrependScheme::Never, "a b", true), "a" + MS + "b");
  std::string storage;
  EXPECT_EQ(apply_metaspace(std::nullopt, "a b", true, storage), "a b");
  // Trimming covers multi-byte whitespace, here U+00A0 and U+200A, and removes whole characters.
  // The next check does the same for U+0085 at the start and leaves the trailing space alone.
  EXPECT_EQ(trim_end_whitespace("a \xC2\xA0\xE2\x80\x8A"), "a");
  EXPECT_EQ(trim_start_whitespace("\xC2\x85\t x "), "x ");
  // 0x1F is a control character without the White_Space property, so it is kept, in line with 0x1C
  // in the Strip step.
  EXPECT_EQ(trim_end_whitespace("a\x1f"), "a\x1f");
}
