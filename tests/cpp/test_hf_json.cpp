// Reading tokenizer.json text into its records: the common record rules, each record's
// fields and refusals, positions of record-level refusals, and the whole-text checks.
#include <gtest/gtest.h>

#include <string>

#include "load_tokenizer/hf.hpp"

using namespace quorvel;

namespace {

// The smallest model text that parses: `vocab` and `merges` are the two required members, and the
// rest may be absent. The wrappers below put it ahead of the member under test, so the model is
// already read when that member is reached and a refusal can be pinned on the member.
const std::string M = R"({"vocab": {}, "merges": []})";

// The description of the refusal of a whole text, or "ok".
std::string refusal(const std::string& text) {
  // Leaves out the line, column and snippet, so a table of wordings need not count bytes. A text
  // that parses gives "ok", which lets accepted and refused texts share one table.
  auto r = parse_tokenizer_json(text);
  return r.ok() ? "ok" : r.error().description;
}

// The full text form of the refusal, or "ok".
std::string refusal_text(const std::string& text) {
  // Same parse as refusal(), but json_read_error_text also appends the position and the marked
  // snippet where the refusal has them.
  auto r = parse_tokenizer_json(text);
  return r.ok() ? "ok" : json_read_error_text(r.error());
}

// A fatal gtest assertion needs a void function, so a refused text is reported with EXPECT_TRUE
// and a default record is returned. The calling test then runs on with empty contents, and its
// later failures follow from the first one.
TokenizerJson parsed(const std::string& text) {
  auto r = parse_tokenizer_json(text);
  EXPECT_TRUE(r.ok()) << text << "\n" << (r.ok() ? "" : json_read_error_text(r.error()));
  return r.ok() ? std::move(r.value()) : TokenizerJson{};
}

// The argument is pasted in as raw text and not checked, so a row can pass malformed JSON such as
// a list with a trailing comma.
std::string with_model(const std::string& model) { return R"({"model": )" + model + "}"; }
std::string with_added(const std::string& list) { return R"({"model": )" + M + R"(, "added_tokens": )" + list + "}"; }
std::string with_pre(const std::string& node) { return R"({"model": )" + M + R"(, "pre_tokenizer": )" + node + "}"; }
// Builds on with_pre, so the pattern sits two objects below the top level, inside a node whose
// required `type` is already present.
std::string with_pattern(const std::string& pattern) {
  return with_pre(R"({"type": "Split", "pattern": )" + pattern + "}");
}
std::string with_norm(const std::string& node) { return R"({"model": )" + M + R"(, "normalizer": )" + node + "}"; }

using Pairs = std::vector<std::pair<std::string, std::string>>;

}  // namespace

// Descriptions are compared as exact strings, so a change of one quote or backtick in a message
// fails here. Where a text has several faults, its row also fixes which one is reported: an empty
// model names `vocab` and not `merges`, and an empty added token names `id` and not `content`.
TEST(TokenizerJsonRecords, Refusals) {
  // Shared by the merge entries that are neither a string nor a list of exactly two strings. A
  // string entry without a space gets a different message, which quotes the entry.
  const char* variant = "data did not match any variant of untagged enum Merge";
  // Expected when an array holds more elements than its record has fields. In ["BPE", {}, [],
  // true, false, 1] the five fields of Model are filled, and the comma before the sixth element is
  // refused.
  const char* list_sep = "Expected this character to be either a ',' or a ']' while parsing";
  // Merge entries are refused in two stages. An entry's shape is checked as it is read, while
  // strings are split on their space after the list has ended. So ["ab", 1] reports the bad shape
  // of 1 although "ab" comes first, and ["a b", "cd", "ef"] gets through the reading and then
  // reports "cd", the first string that cannot be split.
  struct Case {
    // Null is judged by field. An optional one such as `split` accepts it and still counts as
    // present, so a second `split` is a duplicate. A plain flag such as `special` refuses null,
    // and so do the lists `pretokenizers` and `normalizers`.
    std::string text;
    // The length in "invalid length" is the index of the first required element that is missing,
    // which can differ from the number given. For Model both [] and ["BPE"] report 1, because the
    // type at index 0 has a default and the vocabulary at index 1 has none. AddedToken has no
    // default for its id, so [] reports 0 there.
    std::string expected;
  } cases[] = {
      // Model
      {with_model(R"({"merges": []})"), "missing field `vocab`"},
      {with_model(R"({"vocab": {}})"), "missing field `merges`"},
      {with_model("{}"), "missing field `vocab`"},
      {with_model(R"({"vocab": {}, "merges": [], "vocab": {}})"), "duplicate field `vocab`"},
      {with_model(R"({"type": null, "vocab": {}, "merges": []})"), "invalid type: null, expected a string"},
      {with_model(R"({"vocab": {}, "merges": [], "byte_fallback": null})"), "invalid type: null, expected a boolean"},
      {with_model(R"({"vocab": {}, "merges": [], "ignore_merges": 1})"),
       "invalid type: integer `1`, expected a boolean"},
      {with_model(R"({"vocab": [], "merges": []})"), "invalid type: sequence, expected a map"},
      // A BPE model keeps the refusal of its vocabulary; another type is read for its
      // type alone, but its JSON must still be well-formed.
      {with_model(R"({"type": "BPE", "vocab": [["a", 0.0]]})"), "invalid type: sequence, expected a map"},
      {with_model(R"({"vocab": [["a", 0.0]], "type": "BPE"})"), "invalid type: sequence, expected a map"},
      {with_model(R"({"type": "Unigram", "vocab": [["a", 0.0],]})"), "Invalid JSON value"},
      {with_model(R"({"type": 1, "vocab": [["a", 0.0]]})"), "invalid type: integer `1`, expected a string"},
      {with_model(R"({"vocab": null, "merges": []})"), "invalid type: null, expected a map"},
      {with_model(R"({"vocab": {}, "merges": {}})"), "invalid type: map, expected a sequence"},
      {with_model(R"({"vocab": {"a": -1}, "merges": []})"), "invalid value: integer `-1`, expected u32"},
      {with_model(R"({"vocab": {"a": 01}, "merges": []})"),
       "Expected this character to be either a ',' or a '}' while parsing"},
      {with_model(R"({"vocab": {}, "merges": ["ab"]})"), "invalid merge entry: \"ab\""},
      {with_model(R"({"vocab": {}, "merges": [""]})"), "invalid merge entry: \"\""},
      {with_model(R"({"vocab": {}, "merges": ["a\tb"]})"), "invalid merge entry: \"a\\tb\""},
      // The first bad Joined entry decides, and a later duplicate key is never reached.
      {with_model(R"({"vocab": {}, "merges": ["a b", "cd", "ef"], "vocab": {}})"), "invalid merge entry: \"cd\""},
      {with_model(R"({"vocab": {}, "merges": [["a"]]})"), variant},
      {with_model(R"({"vocab": {}, "merges": [["a", "b", "c"]]})"), variant},
      {with_model(R"({"vocab": {}, "merges": [["a", 1]]})"), variant},
      {with_model(R"({"vocab": {}, "merges": [["a", ["b"]]]})"), variant},
      {with_model(R"({"vocab": {}, "merges": [1]})"), variant},
      {with_model(R"({"vocab": {}, "merges": [null]})"), variant},
      {with_model(R"({"vocab": {}, "merges": [{}]})"), variant},
      {with_model(R"({"vocab": {}, "merges": [[]]})"), variant},
      {with_model(R"({"vocab": {}, "merges": ["ab", 1]})"), variant},  // the later variant error wins
      {R"({"model": {"vocab": {}, "merges": [["a", "b")", "EOF while parsing"},
      {with_model(R"({"vocab": {}, "merges": [["a", "b",]]})"), "Invalid JSON value"},
      {with_model("[]"), "invalid length 1, expected struct Model with 5 elements"},
      {with_model(R"(["BPE"])"), "invalid length 1, expected struct Model with 5 elements"},
      {with_model(R"(["BPE", {}])"), "invalid length 2, expected struct Model with 5 elements"},
      {with_model(R"(["BPE", {}, [], true, false, 1])"), list_sep},
      {with_model("null"), "invalid type: null, expected struct Model"},
      // AddedToken
      {with_added(R"([{"content": "<x>"}])"), "missing field `id`"},
      {with_added("[{}]"), "missing field `id`"},
      {with_added(R"([{"id": 5}])"), "missing field `content`"},
      {with_added(R"([{"Id": 5, "content": "<x>"}])"), "missing field `id`"},
      {with_added(R"([{"id": 1, "id": 2, "content": "a"}])"), "duplicate field `id`"},
      {with_added(R"([{"id": 1, "special": true, "content": "a", "special": true}])"), "duplicate field `special`"},
      {with_added(R"([{"id": 1, "content": "a", "special": null}])"), "invalid type: null, expected a boolean"},
      {with_added(R"([{"id": 1, "content": null}])"), "invalid type: null, expected a string"},
      {with_added(R"([{"id": 1, "content": "a", "special": 1}])"), "invalid type: integer `1`, expected a boolean"},
      {with_added(R"([{"id": 4294967296, "content": "a"}])"), "invalid value: integer `4294967296`, expected u32"},
      {with_added(R"([{"id": 1.0, "content": "a"}])"), "invalid type: floating point `1.0`, expected u32"},
      {with_added(R"([{"id": "5", "content": "a"}])"), "invalid type: string \"5\", expected u32"},
      {with_added("[[]]"), "invalid length 0, expected struct AddedToken with 6 elements"},
      {with_added("[[5]]"), "invalid length 1, expected struct AddedToken with 6 elements"},
      {with_added(R"([[5, "x", true, false, false, true, false]])"), list_sep},
      {with_added(R"([[5, "x", null]])"), "invalid type: null, expected a boolean"},
      {with_added("null"), "invalid type: null, expected a sequence"},
      {with_added(R"(["<x>"])"), "invalid type: string \"<x>\", expected struct AddedToken"},
      {with_added(R"([{"id": 1, "content": "a"},])"), "Invalid JSON value"},
      // PatternJson
      {with_pattern(R"({"Regex": "a", "Regex": "b"})"), "duplicate field `Regex`"},
      {with_pattern(R"({"String": null, "String": " "})"), "duplicate field `String`"},
      {with_pattern(R"({"Regex": 5})"), "invalid type: integer `5`, expected a string"},
      {with_pattern(R"({"String": true})"), "invalid type: boolean `true`, expected a string"},
      {with_pattern(R"(" ")"), "invalid type: string \" \", expected struct PatternJson"},
      {with_pattern(R"(["a", "b", "c"])"), list_sep},
      // PreTokenizerJson
      {with_pre(R"({"pattern": {"Regex": "a"}})"), "missing field `type`"},
      {with_pre(R"({"type": null})"), "invalid type: null, expected a string"},
      {with_pre(R"({"type": "Sequence", "pretokenizers": null})"), "invalid type: null, expected a sequence"},
      {with_pre(R"({"type": "Metaspace", "split": "true"})"), "invalid type: string \"true\", expected a boolean"},
      {with_pre(R"({"type": "Metaspace", "split": null, "split": true})"), "duplicate field `split`"},
      {with_pre(R"({"type": "Sequence", "pretokenizers": [null]})"),
       "invalid type: null, expected struct PreTokenizerJson"},
      {with_pre(R"("ByteLevel")"), "invalid type: string \"ByteLevel\", expected struct PreTokenizerJson"},
      {with_pre("[]"), "invalid length 0, expected struct PreTokenizerJson with 8 elements"},
      {with_pre(R"(["Split", [], null, null, null, null, null, null, null])"), list_sep},
      // NormalizerJson
      {with_norm(R"({"type": "Strip", "strip_left": false, "strip_left": false})"), "duplicate field `strip_left`"},
      {with_norm(R"({"type": "Prepend", "prepend": null, "prepend": "x"})"), "duplicate field `prepend`"},
      {with_norm(R"({"normalizers": []})"), "missing field `type`"},
      {with_norm("{}"), "missing field `type`"},
      {with_norm(R"({"type": null})"), "invalid type: null, expected a string"},
      {with_norm(R"({"type": "Sequence", "normalizers": null})"), "invalid type: null, expected a sequence"},
      {with_norm(R"({"type": "Strip", "strip_left": "true"})"), "invalid type: string \"true\", expected a boolean"},
      {with_norm(R"({"type": "Prepend", "prepend": 1})"), "invalid type: integer `1`, expected a string"},
      {with_norm("[]"), "invalid length 0, expected struct NormalizerJson with 8 elements"},
      {with_norm(R"(["Sequence", [], null, null, null, null, null, null, null])"), list_sep},
      {with_norm(R"({"type": "Sequence", "normalizers": [null]})"),
       "invalid type: null, expected struct NormalizerJson"},
      {with_norm(R"({"type": "Sequence", "normalizers": ["NFC"]})"),
       "invalid type: string \"NFC\", expected struct NormalizerJson"},
      // TokenizerJson
      {"{}", "missing field `model`"},
      {R"({"Model": )" + M + "}", "missing field `model`"},
      {R"({"model": )" + M + R"(, "pre_tokenizer": null, "pre_tokenizer": {"type": "ByteLevel"}})",
       "duplicate field `pre_tokenizer`"},
      {R"({"model": )" + M + R"(, "normalizer": null, "normalizer": null})", "duplicate field `normalizer`"},
      {R"({"model": )" + M + R"(, "model": )" + M + "}", "duplicate field `model`"},
      {R"({"model": )" + M + R"(, "added_tokens": [], "added_tokens": []})", "duplicate field `added_tokens`"},
      {"[]", "invalid length 0, expected struct TokenizerJson with 4 elements"},
      {"[" + M + ", [], null, null, 1]", list_sep},
      {R"("x")", "invalid type: string \"x\", expected struct TokenizerJson"},
      {"5", "invalid type: integer `5`, expected struct TokenizerJson"},
      {"true", "invalid type: boolean `true`, expected struct TokenizerJson"},
      {"null", "invalid type: null, expected struct TokenizerJson"},
      // Whole texts
      {"", "EOF while parsing"},
      {" \n\t", "EOF while parsing"},
      {"\xEF\xBB\xBF" + with_model(M), "Invalid JSON value"},
      {with_model(M) + " x", "JSON has non-whitespace trailing characters after the value"},
      {R"({"model": )" + M + R"(, "a": 1,})", "JSON has a comma after the last value in an array or object"},
      {R"({"model": )" + M + ", \"x\": \"\xff\"}", "Invalid UTF-8 characters in json"},
      {"{,\xC0", "Invalid UTF-8 characters in json"},
  };
  // EXPECT keeps the loop going after a mismatch, and the streamed text tells which row failed.
  // The last rows also fix the order of the whole-text checks: in "{,\xC0" the comma is the
  // earlier fault, yet the bad UTF-8 byte is what gets reported.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.expected) << c.text;
}

// Columns are byte counts starting at 1. The snippet shows up to 8 bytes before the position, the
// byte itself and up to 7 after it, with a caret line of the same length. For column 26 in the [1,
// 2] row that gives bytes 18 to 33, hence eight dots, the caret and seven dots.
TEST(TokenizerJsonRecords, RefusalPositions) {
  struct Case {
    // Spaces are skipped before a position that lies after something. In the row with [1 , 2] the
    // entry ends at column 36 and the refusal points at the comma in column 38, not at the space
    // in 37. The list ["ab"] ends at column 40 and its refusal is at the brace in column 42.
    std::string text;
    // The snippet is itself valid UTF-8: the lone byte \xE9 is shown as U+FFFD, three bytes long,
    // but takes one mark in the caret line. A byte order mark is valid UTF-8, so it is copied
    // unchanged and takes three marks, one for each byte.
    std::string expected;
  } cases[] = {
      {"{}", "missing field `model` at line 1 column 2\n\n\t{}\n\t.^\n"},
      {"", "EOF while parsing at line 1 column 1\n\n\t\n\t^\n"},
      // A missing field points at the closing brace of its object.
      {"{\n  \"model\": {\"merges\": []}\n}",
       "missing field `vocab` at line 2 column 25\n\n\tges\": []}\n}\n\t........^..\n"},
      // A duplicate field at the first byte after the repeated key: normally its colon.
      {R"({"model": {"vocab": {}, "vocab" : {}}})",
       "duplicate field `vocab` at line 1 column 33\n\n\t\"vocab\" : {}}}\n\t........^.....\n"},
      // A too-short array at its closing bracket.
      {R"({"model": ["BPE", {}]})",
       "invalid length 2, expected struct Model with 5 elements at line 1 column 21\n\n\tBPE\", {}]}\n\t........^.\n"},
      // Too many elements: at the comma that introduces the extra one.
      {R"([{"vocab": {}, "merges": []}, [], null, null , 5])",
       "Expected this character to be either a ',' or a ']' while parsing at line 1 column 46\n\n\tl, null , "
       "5]\n\t........^...\n"},
      // The Merge refusal points at the byte after the entry, the split refusal at the
      // byte after the whole list.
      {R"({"model": {"vocab": {}, "merges": [1 , 2]}})",
       "data did not match any variant of untagged enum Merge at line 1 column 38\n\n\tes\": [1 , "
       "2]}}\n\t........^.....\n"},
      {R"({"model": {"vocab": {}, "merges": ["ab"] }})",
       "invalid merge entry: \"ab\" at line 1 column 42\n\n\t [\"ab\"] }}\n\t........^.\n"},
      // A wrong type at the last byte of the value.
      {R"({"model": {"vocab": [1, 2], "merges": []}})",
       "invalid type: sequence, expected a map at line 1 column 26\n\n\t\": [1, 2], \"merg\n\t........^.......\n"},
      {"[" + M + "]  x",
       "JSON has non-whitespace trailing characters after the value at line 1 column 32\n\n\t: []}]  x\n\t........^\n"},
      {"\xEF\xBB\xBF{}", "Invalid JSON value at line 1 column 1\n\n\t\xEF\xBB\xBF{}\n\t^....\n"},
      {"{\"model\": 1, \"x\": \"a\xE9z\"}",
       "Invalid UTF-8 characters in json at line 1 column 21\n\n\t \"x\": \"a\xEF\xBF\xBDz\"}\n\t........^...\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_text(c.text), c.expected) << c.text;
}

// Covers what an accepted model leaves in the record: defaults, repeated keys, the two ways to
// write a merge, models of other types, and the array form.
TEST(TokenizerJsonRecords, ModelContents) {
  TokenizerJson t = parsed(with_model(R"({"vocab": {"a": 0}, "merges": []})"));
  // The text has no `type`, so this is the default. The checks below do the same for the flags and
  // for the optional top-level members.
  EXPECT_EQ(t.model.type, "BPE");
  EXPECT_EQ(t.model.vocab.size(), 1u);
  EXPECT_TRUE(t.model.merges.empty());
  EXPECT_FALSE(t.model.byte_fallback);
  EXPECT_FALSE(t.model.ignore_merges);
  EXPECT_TRUE(t.added_tokens.empty());
  EXPECT_FALSE(t.pre_tokenizer.has_value());
  EXPECT_FALSE(t.normalizer.has_value());

  EXPECT_EQ(parsed(with_model(R"({"type": "Other", "vocab": {}, "merges": []})")).model.type, "Other");
  // Keys inside `vocab` are data and not record fields, so a repeated token is no duplicate error:
  // the last id wins and "a" ends as 2. Two tokens may share an id, and an unknown key such as
  // `other` may repeat with values of different kinds.
  t = parsed(with_model(R"({"vocab": {"a": 1, "a": 2, "b": 2}, "merges": [], "extra": null,
                             "other": {"x": [1]}, "other": 5, "byte_fallback": true,
                             "ignore_merges": true})"));
  EXPECT_EQ(t.model.vocab.size(), 2u);
  EXPECT_EQ(t.model.vocab.at("a"), 2u);
  EXPECT_EQ(t.model.vocab.at("b"), 2u);
  EXPECT_TRUE(t.model.byte_fallback);
  EXPECT_TRUE(t.model.ignore_merges);
  // The empty string is a legal token and keeps its id.
  EXPECT_EQ(parsed(with_model(R"({"vocab": {"": 7}, "merges": []})")).model.vocab.at(""), 7u);

  struct MergeCase {
    std::string merges;
    Pairs pairs;
  } merge_cases[] = {
      {R"(["a b", ["c", "d"]])", {{"a", "b"}, {"c", "d"}}},
      {R"(["a b c"])", {{"a", "b c"}}},
      {R"(["a  b"])", {{"a", " b"}}},
      {R"([" b"])", {{"", "b"}}},
      {R"(["a "])", {{"a", ""}}},
      {R"([["a b", "c"]])", {{"a b", "c"}}},
      {R"([["", ""], "\u0041 \u00e9"])", {{"", ""}, {"A", "\xC3\xA9"}}},
  };
  for (const auto& c : merge_cases) {
    EXPECT_EQ(parsed(with_model(R"({"vocab": {}, "merges": )" + c.merges + "}")).model.merges, c.pairs) << c.merges;
  }

  // Other models are read for their type alone, wherever it stands; without a type, a
  // list of pairs and no merges is Unigram's shape.
  struct OtherModel {
    // The guess for a model without a type needs both signs. A `vocab` list together with a
    // `merges` member is read as BPE and refused, as the table of refusals shows, and so is a list
    // under an explicit "BPE", whichever of the two comes first.
    std::string model;
    std::string type;
  } others[] = {
      {R"({"type": "Unigram", "unk_id": 0, "vocab": [["a", -1.5], ["b", 0.0]]})", "Unigram"},
      {R"({"unk_id": 0, "vocab": [["a", -1.5]], "type": "Unigram"})", "Unigram"},
      {R"({"type": "WordPiece", "unk_token": "[UNK]", "vocab": {"a": 0}})", "WordPiece"},
      {R"({"vocab": {"a": 0}, "unk_token": "x", "type": "WordLevel"})", "WordLevel"},
      {R"({"unk_id": 2, "vocab": [["a", 0.0]]})", "Unigram"},
      {R"(["WordPiece", {"a": 0}])", "WordPiece"},
  };
  for (const auto& c : others) {
    t = parsed(with_model(c.model));
    EXPECT_EQ(t.model.type, c.type) << c.model;
    // Holds for the WordPiece and WordLevel rows too, although their vocabulary is a map that
    // would fit the record.
    EXPECT_TRUE(t.model.vocab.empty() && t.model.merges.empty()) << c.model;
  }

  // The array form: the type takes its default when absent, missing flags are false.
  t = parsed(with_model(R"(["BPE", {"x": 3}, ["x x"]])"));
  // Array elements are taken by position: type, vocabulary, merges, then the flags. Three elements
  // are enough here because the flags have defaults.
  EXPECT_EQ(t.model.vocab.at("x"), 3u);
  EXPECT_EQ(t.model.merges, (Pairs{{"x", "x"}}));
  EXPECT_FALSE(t.model.byte_fallback);
  // The fourth element lands in byte_fallback, which fixes the order of the flags. Swapping fields
  // in the record would change the meaning of array texts without any parse error.
  t = parsed(with_model(R"(["Other", {}, [], true])"));
  EXPECT_EQ(t.model.type, "Other");
  EXPECT_TRUE(t.model.byte_fallback);
}

TEST(TokenizerJsonRecords, AddedTokenContents) {
  // Mixes objects with keys in different orders, an unknown member with a nested value, a repeated
  // id and two array forms, so that one list also shows that entries stay in file order.
  TokenizerJson t = parsed(with_added(R"([
      {"id": 5, "content": "<x>"},
      {"content": "<y>", "extra": {"a": [1, 2]}, "id": 4294967295, "special": true,
       "lstrip": true, "rstrip": false, "normalized": true},
      {"id": 5, "content": ""},
      {"id": 6, "content": "\u003c"},
      [7, "x"],
      [8, "z", true, false, false, true]])"));
  // Fatal on purpose, since the lines below index elements 0 to 5 directly.
  ASSERT_EQ(t.added_tokens.size(), 6u);
  // This reference and `b` below point into `t`, so `t` must not be assigned again while they are
  // in use. The last check therefore parses into a temporary.
  const AddedToken& a = t.added_tokens[0];
  EXPECT_EQ(a.id, 5u);
  EXPECT_EQ(a.content, "<x>");
  EXPECT_FALSE(a.special || a.lstrip || a.rstrip || a.normalized);
  const AddedToken& b = t.added_tokens[1];
  // The largest value a u32 holds. The table of refusals has the next one, 4294967296, which is
  // turned down.
  EXPECT_EQ(b.id, 4294967295u);
  EXPECT_TRUE(b.special && b.lstrip && !b.rstrip && b.normalized);
  EXPECT_EQ(t.added_tokens[2].id, 5u);  // same id kept as its own entry, in order
  EXPECT_EQ(t.added_tokens[2].content, "");
  EXPECT_EQ(t.added_tokens[3].content, "<");
  EXPECT_EQ(t.added_tokens[4].id, 7u);
  EXPECT_FALSE(t.added_tokens[4].special);
  // The array form [8, "z", true, false, false, true] puts special third and normalized sixth. The
  // shorter [7, "x"] above shows that the four flags may be left off.
  EXPECT_TRUE(t.added_tokens[5].special && t.added_tokens[5].normalized);
  EXPECT_TRUE(parsed(with_added("[]")).added_tokens.empty());
}

// Both members of a pattern are optional and independent, so neither, one or both may be set, and
// the reader does not choose between them.
TEST(TokenizerJsonRecords, PatternContents) {
  using Opt = std::optional<std::string>;
  struct Case {
    std::string pattern;
    Opt regex;
    Opt string;
  } cases[] = {
      {R"({"Regex": "\\s+"})", "\\s+", std::nullopt},
      {R"({"String": " "})", std::nullopt, " "},
      {R"({"Regex": "a", "String": "b"})", "a", "b"},
      {"{}", std::nullopt, std::nullopt},
      {R"({"Regex": null})", std::nullopt, std::nullopt},
      {R"({"String": null, "Regex": null})", std::nullopt, std::nullopt},
      {"[]", std::nullopt, std::nullopt},
      {R"({"regex": "a"})", std::nullopt, std::nullopt},
      {R"({"Regex": "a", "flags": {"i": true}})", "a", std::nullopt},
      {R"(["a"])", "a", std::nullopt},
      {R"([null, " "])", std::nullopt, " "},
      {R"({"R\u0065gex": ""})", "", std::nullopt},
  };
  for (const auto& c : cases) {
    TokenizerJson t = parsed(with_pattern(c.pattern));
    // Checks both optionals before the lines below dereference them.
    ASSERT_TRUE(t.pre_tokenizer && t.pre_tokenizer->pattern) << c.pattern;
    EXPECT_EQ(t.pre_tokenizer->pattern->regex, c.regex) << c.pattern;
    EXPECT_EQ(t.pre_tokenizer->pattern->string, c.string) << c.pattern;
  }
  // A null pattern leaves the whole optional empty, unlike {} and [] in the table, which give a
  // pattern that is present with nothing in it.
  EXPECT_FALSE(parsed(with_pattern("null")).pre_tokenizer->pattern.has_value());
}

// Checks that nested nodes keep their order and depth, and that each optional setting can tell
// "not given" from "given as false".
TEST(TokenizerJsonRecords, PreTokenizerTree) {
  TokenizerJson t = parsed(with_pre(R"({"type": "ByteLevel"})"));
  ASSERT_TRUE(t.pre_tokenizer);
  EXPECT_EQ(t.pre_tokenizer->type, "ByteLevel");
  EXPECT_TRUE(t.pre_tokenizer->pretokenizers.empty());
  // These operands are optionals, so the condition tests whether a value is present. A setting
  // that held false would still make this check fail.
  EXPECT_FALSE(t.pre_tokenizer->pattern || t.pre_tokenizer->replacement || t.pre_tokenizer->prepend_scheme ||
               t.pre_tokenizer->add_prefix_space || t.pre_tokenizer->split || t.pre_tokenizer->behavior);

  t = parsed(with_pre(R"({"type": "Sequence", "pretokenizers": [
      {"type": "Split", "pattern": {"Regex": "\\p{N}"}, "behavior": "Isolated", "invert": false},
      {"type": "ByteLevel", "add_prefix_space": false, "trim_offsets": true, "use_regex": false},
      {"type": "Sequence", "pretokenizers": [{"type": "Metaspace", "replacement": "\u2581",
                                              "prepend_scheme": "first", "split": null}]}]})"));
  // `seq`, and `meta` taken from it below, refer into `t`. They must not be used after `t` is
  // assigned again further down.
  const PreTokenizerJson& seq = *t.pre_tokenizer;
  ASSERT_EQ(seq.pretokenizers.size(), 3u);
  EXPECT_EQ(seq.pretokenizers[0].type, "Split");
  EXPECT_EQ(seq.pretokenizers[0].pattern->regex, "\\p{N}");
  EXPECT_EQ(seq.pretokenizers[0].behavior, "Isolated");
  // An empty optional does not compare equal to false, so this passes only if the setting was read
  // from the text and is false.
  EXPECT_EQ(seq.pretokenizers[1].add_prefix_space, false);
  const PreTokenizerJson& meta = seq.pretokenizers[2].pretokenizers.at(0);
  // U+2581 written as an escape arrives as its three UTF-8 bytes.
  EXPECT_EQ(meta.replacement, "\xE2\x96\x81");
  EXPECT_EQ(meta.prepend_scheme, "first");
  EXPECT_FALSE(meta.split.has_value());

  // The second element has to be an empty list, because null is refused for `pretokenizers`. The
  // pattern comes third, and the elements after it may be left off because they are optional.
  t = parsed(with_pre(R"(["Split", [], {"Regex": "a"}])"));
  EXPECT_EQ(t.pre_tokenizer->type, "Split");
  EXPECT_EQ(t.pre_tokenizer->pattern->regex, "a");
  // Sets the sixth and seventh elements to different values, so a swap of add_prefix_space and
  // split would show. The nulls before them skip optional fields without setting them.
  t = parsed(with_pre(R"(["Metaspace", [], null, null, null, false, true])"));
  EXPECT_EQ(t.pre_tokenizer->add_prefix_space, false);
  EXPECT_EQ(t.pre_tokenizer->split, true);
  EXPECT_FALSE(parsed(with_pre("null")).pre_tokenizer.has_value());
}

// The same tree rules as for pre-tokenizers, applied to the normalizer record with its own fields
// and its own array order.
TEST(TokenizerJsonRecords, NormalizerTree) {
  TokenizerJson t = parsed(with_norm(
      R"({"type": "Sequence", "normalizers": [{"type": "Strip"}, {"type": "Prepend", "prepend": "\u2581"}]})"));
  // Refers into `t`, so its checks have to stay above the next assignment to `t`.
  const NormalizerJson& seq = *t.normalizer;
  ASSERT_EQ(seq.normalizers.size(), 2u);
  EXPECT_EQ(seq.normalizers[0].type, "Strip");
  // Tests presence, not the flag's value: a Strip node without these members leaves both unset and
  // does not fill in a default.
  EXPECT_FALSE(seq.normalizers[0].strip_left || seq.normalizers[0].strip_right);
  EXPECT_EQ(seq.normalizers[1].prepend, "\xE2\x96\x81");

  t = parsed(with_norm(R"({"type": "Strip", "strip_left": null, "strip_right": false})"));
  // Null reads as absent, while the false given for strip_right in the same text stays a present
  // value.
  EXPECT_FALSE(t.normalizer->strip_left.has_value());
  EXPECT_EQ(t.normalizer->strip_right, false);
  // The unknown member is skipped with its nested contents, and precompiled_charsmap is kept as
  // the text written in the file, without decoding.
  t = parsed(with_norm(R"({"type": "Lowercase", "unknown": {"deep": [[]]}, "precompiled_charsmap": "AA=="})"));
  EXPECT_EQ(t.normalizer->type, "Lowercase");
  EXPECT_EQ(t.normalizer->precompiled_charsmap, "AA==");
  // In array form the pattern is fourth and the content fifth. The null in third place leaves its
  // field unset.
  t = parsed(with_norm(R"(["Replace", [], null, {"String": " "}, "\u2581"])"));
  EXPECT_EQ(t.normalizer->type, "Replace");
  EXPECT_EQ(t.normalizer->pattern->string, " ");
  EXPECT_EQ(t.normalizer->content, "\xE2\x96\x81");
  EXPECT_FALSE(t.normalizer->prepend || t.normalizer->strip_left || t.normalizer->precompiled_charsmap);
  // The type alone is enough in array form, and the missing list reads as empty.
  t = parsed(with_norm(R"(["Sequence"])"));
  EXPECT_TRUE(t.normalizer->normalizers.empty());
}

TEST(TokenizerJsonRecords, TopLevelForms) {
  // The escaped key decodes to `model`, so it satisfies the one required member. `truncation` is
  // unknown and skipped, and null for the two optional trees leaves them unset.
  TokenizerJson t = parsed(R"({"version": "1.0", "mod\u0065l": )" + M +
                           R"(, "truncation": null, "pre_tokenizer": null, "normalizer": null})");
  EXPECT_FALSE(t.pre_tokenizer || t.normalizer);
  t = parsed("[" + M + "]");
  EXPECT_TRUE(t.added_tokens.empty());
  // Array order at the top level is model, added tokens, pre-tokenizer, normalizer. Whitespace
  // after the closing bracket is allowed, whereas other trailing characters are refused.
  t = parsed("[" + M + R"(, [[1, "a"]], {"type": "ByteLevel"}, {"type": "NFC"}] )" + "\n\r\t");
  EXPECT_EQ(t.added_tokens.at(0).content, "a");
  EXPECT_EQ(t.pre_tokenizer->type, "ByteLevel");
  EXPECT_EQ(t.normalizer->type, "NFC");
}

// Pins the deepest level accepted, for nodes read by recursion and for merge entries, and shows
// which values stay outside the count.
TEST(TokenizerJsonRecords, NestingLimit) {
  // Each Sequence level costs two levels (its list and the node); the top-level object is
  // level 1 and the outermost node level 2, so n wrappers put the innermost node at 2 + 2n.
  auto nested = [](int wrappers) {
    std::string node = R"({"type": "ByteLevel"})";
    // Wraps from the inside out, so the ByteLevel node written first ends up deepest.
    for (int i = 0; i < wrappers; ++i) node = R"({"type": "Sequence", "pretokenizers": [)" + node + "]}";
    return with_pre(node);
  };
  // 126 wrappers put the innermost node at level 2 + 252 = 254, which is accepted; 127 put it at
  // 256, which is not. The number in the message is part of its wording and is not the level at
  // which these texts start to fail.
  EXPECT_EQ(refusal(nested(126)), "ok");
  EXPECT_EQ(refusal(nested(127)), "Encountered nesting of JSON maps and arrays more than 128 layers deep");
  // Values under unknown keys are not counted.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The 100000 open brackets are far past the limit, so this passes only because a skipped value
  // adds nothing to the count.
  EXPECT_EQ(refusal(R"({"model": )" + M + R"(, "x": )" + deep + "}"), "ok");
  // A merge element is buffered with its levels counted: the merges list is level 3.
  auto merge_depth = [](size_t levels) {
    return with_model(R"({"vocab": {}, "merges": [)" + std::string(levels, '[') + std::string(levels, ']') + "]}");
  };
  // With the list at level 3, 251 brackets reach level 254. The entry is then read in full and
  // refused for its shape. One more bracket reaches 255, and the depth refusal comes first.
  // Together with the rows above this fixes the limit at exactly 254.
  EXPECT_EQ(refusal(merge_depth(251)), "data did not match any variant of untagged enum Merge");
  EXPECT_EQ(refusal(merge_depth(252)), "Encountered nesting of JSON maps and arrays more than 128 layers deep");
}

// The view below claims more bytes than exist, so the length check has to stay ahead of the UTF-8
// check and of the parser.
TEST(TokenizerJsonRecords, SizeLimitComesBeforeEverything) {
  // The limit is checked on the length alone; a view of 4 GiB over a small buffer is
  // never read.
  static const char byte = '\xff';
  // The shift gives 4294967296, the first length refused as 4 GB, and needs a size_t of 64 bits.
  // The one real byte is not valid UTF-8, so a check that looked at it would give a different
  // message.
  auto r = parse_tokenizer_json(std::string_view(&byte, size_t{1} << 32));
  ASSERT_FALSE(r.ok());
  // No line, column or snippet follows the message, unlike other refusals: producing them would
  // mean reading the text.
  EXPECT_EQ(json_read_error_text(r.error()),
            "Only support JSON less than 4 GB, the input JSON is too large here, len is 4294967296");
}

// A top-level `version` other than the string "1.0" replaces the refusal that the reading itself
// would give, provided the text is well-formed up to that member. It is also checked when the
// reading succeeds.
TEST(TokenizerJsonRecords, FormatVersion) {
  // Expected texts are put together as this prefix, the version as shown to the user, and the
  // ending below.
  const std::string refused = "unsupported tokenizer.json format version ";
  const std::string reads =
      ": this loader reads version \"1.0\", which releases of Hugging Face tokenizers before 1.0 write";
  // A pre_tokenizer as the next format writes it: the 1.0 reading fails on its pattern.
  const std::string next_pre =
      R"("pre_tokenizer": {"type": "Split", "pattern": {"Regex": {"pattern": "a", "syntax": "fancy_regex"}}})";
  // 80 bytes of two-byte characters. Placed after a single "a", they make the 64-byte display
  // limit fall inside a character: "a" and 31 characters take 63 bytes and a 32nd would end at 65,
  // so the expected text keeps 62 bytes of this string.
  const std::string e_acute_40 = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "\xC3\xA9";
    return s;
  }();
  struct Case {
    // A string version is shown in quotes with its escapes, cut to at most 64 bytes of content,
    // with the dots inside the quotes. Other values are shown as their JSON text, cut the same way
    // without a closing bracket: "[", 40 ones, ", " and 21 twos make 64. Tabs and line breaks in
    // that text become one space for each byte, so "\r\n " shows as three spaces.
    std::string text;
    std::string expected;  // "ok" or the refusal's description
  } cases[] = {
      {R"({"version": "2.0", "model": )" + M + "}", refused + "\"2.0\"" + reads},
      {R"({"model": )" + M + R"(, "version": "2.0"})", refused + "\"2.0\"" + reads},
      // The reading fails on another member first; the version found past it decides.
      {"{" + next_pre + R"(, "model": )" + M + R"(, "version": "2.0"})", refused + "\"2.0\"" + reads},
      {R"({"model": )" + M + R"(, "model": )" + M + R"(, "version": "2.0"})", refused + "\"2.0\"" + reads},
      {R"({"model": {"vocab": {}}, "version": "2.0"})", refused + "\"2.0\"" + reads},
      {R"({"version": "1.0", )" + next_pre + R"(, "version": "2.0", "model": )" + M + "}",
       refused + "\"2.0\"" + reads},
      // Without another version the reading's own refusal stands.
      {"{" + next_pre + R"(, "model": )" + M + "}", "invalid type: map, expected a string"},
      {R"({"version": "1.0", )" + next_pre + R"(, "model": )" + M + "}", "invalid type: map, expected a string"},
      // So it does when the text cannot be read up to the version.
      {R"({"model": {"vocab": {,}}, "version": "2.0"})", "Expected this character to be '\"' or '}'"},
      {R"({"version": "2.0", "model": )" + M + ", \"x\": \"\xff\"}", "Invalid UTF-8 characters in json"},
      {R"({"version": [2,], "model": )" + M + "}", "Invalid JSON value"},
      {R"({"version": "2.0)", "EOF while parsing"},
      // Every occurrence is checked; "1.0" may repeat.
      {R"({"version": "1.0", "model": )" + M + R"(, "version": "2.0"})", refused + "\"2.0\"" + reads},
      {R"({"version": "1.0", "model": )" + M + R"(, "version": "1.0"})", "ok"},
      {R"({"v\u0065rsion": "2.0", "model": )" + M + "}", refused + "\"2.0\"" + reads},
      {R"({"version": "2\u002e0", "model": )" + M + "}", refused + "\"2.0\"" + reads},
      {R"({"version": "1\u002e0", "model": )" + M + "}", "ok"},
      {R"({"version": "1.0", "model": )" + M + "}", "ok"},
      {with_model(M), "ok"},
      {"[" + M + "]", "ok"},
      {with_model(R"({"version": "2.0", "vocab": {}, "merges": []})"), "ok"},  // not the file's version
      {R"({"Version": "2.0", "model": )" + M + "}", "ok"},
      // Anything else than the string "1.0", shown as a string or as its JSON text.
      {R"({"version": "1.0 ", "model": )" + M + "}", refused + "\"1.0 \"" + reads},
      {R"({"version": "1", "model": )" + M + "}", refused + "\"1\"" + reads},
      {R"({"version": "", "model": )" + M + "}", refused + "\"\"" + reads},
      {R"({"version": "\"\n", "model": )" + M + "}", refused + "\"\\\"\\n\"" + reads},
      {R"({"version": 2, "model": )" + M + "}", refused + "2" + reads},
      {R"({"version": 1.0, "model": )" + M + "}", refused + "1.0" + reads},
      {R"({"version": null, "model": )" + M + "}", refused + "null" + reads},
      {"{\"version\": {\"major\":\t2,\r\n \"minor\": [0]}, \"model\": " + M + "}",
       refused + "{\"major\": 2,   \"minor\": [0]}" + reads},
      {R"({"version": ")" + std::string(70, 'x') + "\"}", refused + "\"" + std::string(64, 'x') + "...\"" + reads},
      {R"({"version": "a)" + e_acute_40 + "\"}", refused + "\"a" + e_acute_40.substr(0, 62) + "...\"" + reads},
      {R"({"version": [)" + std::string(40, '1') + ", " + std::string(40, '2') + "]}",
       refused + "[" + std::string(40, '1') + ", " + std::string(21, '2') + "..." + reads},
      // A character of 3 or 4 bytes across the limit is left out whole.
      {R"({"version": ")" + std::string(63, 'a') + R"(\u20ac"})", refused + "\"" + std::string(63, 'a') + "...\"" + reads},
      {R"({"version": ")" + std::string(62, 'a') + R"(\ud83d\ude00"})",
       refused + "\"" + std::string(62, 'a') + "...\"" + reads},
      {R"({"version": ")" + std::string(63, 'a') + R"(\ud83d\ude00"})",
       refused + "\"" + std::string(63, 'a') + "...\"" + reads},
      {R"({"version": [")" + std::string(61, 'a') + "\xE2\x82\xAC\"]}", refused + "[\"" + std::string(61, 'a') + "..." + reads},
  };
  // Compares descriptions alone, since the rows are about which refusal wins and how the version
  // is shown. The two checks below cover the position.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.expected) << c.text;

  // At the value's last byte, as every refusal of a value is.
  EXPECT_EQ(refusal_text(R"({"version": "2.0", "model": {}})"),
            refused + "\"2.0\"" + reads + " at line 1 column 17\n\n\tn\": \"2.0\", \"mode\n\t........^.......\n");
  EXPECT_EQ(refusal_text("{\n  " + next_pre + ",\n  \"version\": null\n}"),
            refused + "null" + reads + " at line 3 column 17\n\n\ton\": null\n}\n\t........^..\n");
}
