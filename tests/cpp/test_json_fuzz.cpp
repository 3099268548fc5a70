// Malformed input never crashes the reader: truncations, byte replacements, random
// edits, deep nesting and huge numbers all end as a positioned error value (or a
// record, when an edit happens to stay valid).
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "load_tokenizer/hf.hpp"

using namespace quorvel;

namespace {

// Mixes the object and array spellings of tokens, normalizers and merges with escapes, a raw
// multi-byte character and several number forms, so that one damaged byte can land in many
// different reading paths. The tests edit copies of it. A line feed follows the last brace.
const std::string SAMPLE = R"({
  "version": "1.0",
  "truncation": null,
  "added_tokens": [
    {"id": 3, "content": "<|end|>", "special": true, "lstrip": false, "rstrip": false, "normalized": false},
    [4, "\u2581x\ud83d\ude00", false]
  ],
  "normalizer": {"type": "Sequence", "normalizers": [{"type": "NFC"}, ["Replace", [], null, {"String": " "}, "\u2581"]]},
  "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
    {"type": "Split", "pattern": {"Regex": "\\p{N}{1,3}| ?[^\\s\\p{L}]+\r\n"}, "behavior": "Isolated", "invert": false},
    {"type": "ByteLevel", "add_prefix_space": false, "trim_offsets": true, "use_regex": false}]},
  "decoder": {"numbers": [0, -1, 2.5e-3, 1E+2, -0.0], "flags": [true, false, null]},
  "model": {"type": "BPE", "dropout": null, "vocab": {"a": 0, "b": 1, "ab": 2, "\u0120": 3, "é": 4},
            "merges": ["a b", ["ab", "b"]], "byte_fallback": false, "ignore_merges": true}
}
)";

// Parses and checks the outcome is well-formed; also runs the JSON Lines fetch.
void check(const std::string& text) {
  // Either outcome is accepted, because an edit may leave valid JSON; only a refusal has more to
  // prove.
  auto r = parse_tokenizer_json(text);
  if (!r.ok()) {
    const JsonReadError& e = r.error();
    ASSERT_FALSE(e.description.empty());
    // Lines and columns count from one, so a zero would mean a refusal without a position. A
    // failed ASSERT leaves only this helper, and the caller's loop goes on.
    ASSERT_GE(e.line, 1u);
    ASSERT_GE(e.column, 1u);
    ASSERT_FALSE(json_read_error_text(e).empty());
  }
  // Runs on accepted and refused texts alike. Its result is ignored, since the point is that it
  // returns.
  std::string out;
  (void)json_fetch_string_member(text, "type", out);
}

}  // namespace

// The edits below mean little unless they start from a valid text: a sample refused early would
// hide the rest of the reader from them.
TEST(JsonFuzz, SampleIsValid) {
  auto r = parse_tokenizer_json(SAMPLE);
  ASSERT_TRUE(r.ok()) << json_read_error_text(r.error());
  EXPECT_TRUE(r.value().model.ignore_merges);
  EXPECT_EQ(r.value().added_tokens.at(1).content, "\xE2\x96\x81x\xF0\x9F\x98\x80");
}

TEST(JsonFuzz, TruncationsBitFlipsAndByteReplacements) {
  // The bound is the index of the last brace, so even the longest prefix lacks it and must be
  // refused. A prefix that lost only the final line feed would still be valid.
  for (size_t n = 0; n <= SAMPLE.rfind('}'); ++n) {
    auto r = parse_tokenizer_json(SAMPLE.substr(0, n));
    ASSERT_FALSE(r.ok()) << n;
    ASSERT_GE(r.error().line, 1u);
  }
  const char replacements[] = {'\0', '"', '[', ']', '{', '}',    ',',    ':',    '\\',
                               '-',  '0', 'e', ' ', 'n', '\x7f', '\xff', '\xc3', '\x80'};
  for (size_t i = 0; i < SAMPLE.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string t = SAMPLE;
      // One flipped bit can turn one structural byte into another: { is 0x7B, and with bit 5
      // flipped it is 0x5B, which is [.
      t[i] = static_cast<char>(t[i] ^ (1 << bit));
      check(t);
    }
    for (char c : replacements) {
      std::string t = SAMPLE;
      t[i] = c;
      check(t);
      // Takes the replaced byte out again, so the second check sees the sample one byte short.
      t.erase(i, 1);
      check(t);
    }
  }
}

TEST(JsonFuzz, RandomEdits) {
  // The fixed seed makes a failure repeat with the same edits.
  std::mt19937_64 rng(12345);
  // Holds structural characters, letters of the literals and single bytes of multi-byte
  // characters, so edits can also leave broken UTF-8.
  const std::string alphabet = "{}[],:\"\\ 0123456789-+.eEtrufalsn\x01\x7f\xc3\xa9\xff\xe2\x96\x81u";
  for (int iter = 0; iter < 20000; ++iter) {
    std::string t = SAMPLE;
    const int edits = 1 + static_cast<int>(rng() % 4);
    // Deletions could empty the text, and the modulo by its size below would then divide by zero.
    for (int k = 0; k < edits && !t.empty(); ++k) {
      const size_t at = rng() % t.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: t[at] = c; break;
        case 1: t.insert(t.begin() + static_cast<long>(at), c); break;
        // Removes one to eight bytes; erase() clips the count at the end of the text.
        default: t.erase(at, 1 + rng() % 8);
      }
    }
    check(t);
  }
}

TEST(JsonFuzz, DeepNestingAndHugeValues) {
  const size_t deep = 1000000;
  const std::string model = R"({"vocab": {}, "merges": []})";
  // Depth is tried in the places that are read differently: at the top, under an unknown key, in
  // the model, in the merges and in nested pre-tokenizers. The numbers are huge by exponent, by
  // digit count or by leading zeros after the point.
  const std::string cases[] = {
      std::string(deep, '['),
      std::string(deep, '{'),
      std::string(deep, '[') + std::string(deep, ']'),
      R"({"model": )" + std::string(deep, '['),
      R"({"x": )" + std::string(deep, '['),
      [&] {
        std::string s = R"({"x": )";
        for (size_t i = 0; i < deep; ++i) s += R"({"a":)";
        return s;
      }(),
      R"({"model": {"vocab": {}, "merges": [)" + std::string(deep, '['),
      R"({"model": )" + model + R"(, "pre_tokenizer": )" +
          [&] {
            std::string s;
            for (int i = 0; i < 100000; ++i) s += R"({"type": "Sequence", "pretokenizers": [)";
            return s;
          }(),
      R"({"model": {"vocab": {"a": 1e999999999999999999999999}, "merges": []}})",
      R"({"model": {"vocab": {"a": )" + std::string(100000, '9') + R"(}, "merges": []}})",
      R"({"model": {"vocab": {"a": 0.)" + std::string(100000, '0') + R"(1}, "merges": []}})",
      R"({"x": )" + std::string(100000, '9') + R"(, "model": )" + model + "}",
      R"({"model": )" + model + R"(, "added_tokens": [{"id": -)" + std::string(1000, '9') + R"(, "content": ""}]})",
  };
  for (const auto& t : cases) check(t);
}
