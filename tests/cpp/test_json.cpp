// The JSON reader on its own: positions and excerpts, numbers, strings, skipping, the
// nesting limit, the JSON Lines member fetch, and the quoted form of texts.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "util/debug_quote.hpp"
#include "util/json.hpp"

using namespace quorvel;

namespace {

// The text form of whatever refusal `read` leaves in a reader over `text`, or "ok".
template <class F>
std::string outcome(std::string_view text, F&& read) {
  JsonReader r(text);
  if (read(r)) return "ok";
  // A read that returns false must have left its refusal in the reader, or the text built from
  // error() below would describe nothing.
  EXPECT_TRUE(r.failed());
  return json_read_error_text(r.error());
}

// Gives the reason without position or excerpt, so a table can check the wording alone. It takes a
// plain function pointer, which a lambda converts to only when it captures nothing.
std::string description_of(std::string_view text, bool (*read)(JsonReader&)) {
  JsonReader r(text);
  if (read(r)) return "ok";
  return r.error().description;
}

}  // namespace

TEST(JsonReadError, TextWithPositionExcerptAndMarker) {
  struct Case {
    std::string text;
    size_t offset;
    std::string expected;
  } cases[] = {
      {"{}", 1, "d at line 1 column 2\n\n\t{}\n\t.^\n"},
      {"", 0, "d at line 1 column 1\n\n\t\n\t^\n"},
      // Eight bytes on either side; line and column count bytes after the last line feed.
      {"0123456789abcdefghij", 10, "d at line 1 column 11\n\n\t23456789abcdefgh\n\t........^.......\n"},
      {"ab\ncd\nefgh", 7, "d at line 3 column 2\n\n\tab\ncd\nefgh\n\t.......^..\n"},
      // A cut inside a character widens the excerpt to the whole character; the marker
      // still counts bytes.
      {"\xC3\xA9"
       "1234567X",
       9,
       "d at line 1 column 10\n\n\t\xC3\xA9"
       "1234567X\n\t.........^\n"},
      {"X1234567\xE2\x96\x81", 1, "d at line 1 column 2\n\n\tX1234567\xE2\x96\x81\n\t.^.........\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_read_error_text(make_json_read_error(c.text, c.offset, "d")), c.expected) << c.text;
  }
  // An error with line and column zero prints as its bare description, with no position, excerpt
  // or marker.
  JsonReadError no_position{"too large", 0, 0, "", ""};
  EXPECT_EQ(json_read_error_text(no_position), "too large");
}

TEST(JsonReader, IdsAndNumberDescriptions) {
  // finish() runs only after a successful read, so the first refusal is the one reported. For "01"
  // the read takes the 0 and finish() then refuses the 1 as trailing.
  auto read_id = [](JsonReader& r) {
    uint32_t id;
    return r.read_u32(id) && r.finish();
  };
  // The wording shows how a number was classified before it was refused as an id. Whole numbers
  // from -9223372036854775808 to 18446744073709551615 are named as integers; one step past either
  // end they become floating point and print rounded, as 18446744073709552000.0. A fraction or
  // exponent also makes a number floating point, even when its value is whole, and so does "-0".
  // Too small a magnitude becomes 0.0 (1e-400), while too large a one is an error of its own
  // (1e400).
  struct Case {
    const char* text;
    const char* expected;  // description, or "ok"
  } cases[] = {
      {"0", "ok"},
      {"4294967295", "ok"},
      {" 17 ", "ok"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected u32"},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u32"},
      {"1.0", "invalid type: floating point `1.0`, expected u32"},
      {"5e2", "invalid type: floating point `500.0`, expected u32"},
      {"1.5E+1", "invalid type: floating point `15.0`, expected u32"},
      {"-0", "invalid type: floating point `0.0`, expected u32"},
      {"0.1", "invalid type: floating point `0.1`, expected u32"},
      {"1e-7", "invalid type: floating point `0.0000001`, expected u32"},
      {"1e-400", "invalid type: floating point `0.0`, expected u32"},
      {"18446744073709551616", "invalid type: floating point `18446744073709552000.0`, expected u32"},
      {"-9223372036854775809", "invalid type: floating point `-9223372036854776000.0`, expected u32"},
      {"123456789012345678901234567890",
       "invalid type: floating point `123456789012345680000000000000.0`, expected u32"},
      {"1e400", "Number is bigger than the maximum value of its type"},
      {"-1e999999999999999999999", "Number is bigger than the maximum value of its type"},
      {"01", "JSON has non-whitespace trailing characters after the value"},
      {"-", "EOF while parsing"},
      {"-a", "Invalid number"},
      {"1.", "EOF while parsing"},
      {"1.x", "Invalid number"},
      {"1e+", "EOF while parsing"},
      {"1e+x", "Invalid number"},
      {"+5", "Invalid JSON value"},
      {".5", "Invalid JSON value"},
      {"\"5\"", "invalid type: string \"5\", expected u32"},
      {"true", "invalid type: boolean `true`, expected u32"},
      {"null", "invalid type: null, expected u32"},
      {"[1]", "invalid type: sequence, expected u32"},
      {"{\"a\": 1}", "invalid type: map, expected u32"},
      {"nul", "EOF while parsing"},
      {"nulx", "Invalid literal (`true`, `false`, or a `null`) while parsing"},
  };
  for (const auto& c : cases) {
    // The unary plus turns the lambda into the function pointer that description_of takes.
    EXPECT_EQ(description_of(c.text, +read_id), c.expected) << c.text;
  }
  // The table checks only acceptance or refusal, so the largest id is read again here to check the
  // number that is stored.
  uint32_t id = 0;
  JsonReader r("4294967295");
  ASSERT_TRUE(r.read_u32(id));
  EXPECT_EQ(id, 4294967295u);
  // A type error points at the last byte of the offending value.
  EXPECT_EQ(outcome("  [1, [2]] ", read_id),
            "invalid type: sequence, expected u32 at line 1 column 10\n\n\t [1, [2]] \n\t........^.\n");
}

TEST(JsonReader, Strings) {
  auto read = [](std::string_view text, std::string& out) {
    JsonReader r(text);
    // The second argument is the wording a type error ends with: reading 5 gives "expected a
    // string".
    if (r.read_string(out, "a string") && r.finish()) return std::string("ok");
    return r.error().description;
  };
  struct Case {
    const char* text;
    std::string value;  // when ok
    const char* expected;
  } cases[] = {
      {R"("plain")", "plain", "ok"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t", "ok"},
      {R"("\u003c\u00e9\u20AC")", "<\xC3\xA9\xE2\x82\xAC", "ok"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80", "ok"},
      {R"("\u0000")", std::string("\0", 1), "ok"},
      {"\"\xE4\xBD\xA0\"", "\xE4\xBD\xA0", "ok"},
      {R"("a\x")", "", "Invalid escape chars"},
      {R"("\u12G4")", "", "Invalid escape chars"},
      {R"("\ude00")", "", "Invalid surrogate Unicode code point"},
      {R"("\ud83dx")", "", "Invalid surrogate Unicode code point"},
      {R"("\ud83d\u0041")", "", "Invalid unicode code point"},
      {"\"a\tb\"", "", "Control character found while parsing a string"},
      {"\"abc", "", "EOF while parsing"},
      {"\"ab\\", "", "EOF while parsing"},
      {"5", "", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(read(c.text, out), c.expected) << c.text;
    // After a refusal the contents of out are left unchecked, so callers should not rely on them.
    if (std::string_view(c.expected) == "ok") {
      EXPECT_EQ(out, c.value) << c.text;
    }
  }
  // Long strings cross the 16-byte scan blocks with specials at every offset.
  for (size_t at = 0; at < 40; ++at) {
    // Forty positions span more than two blocks, so the special byte meets each place within a
    // block as well as the block edges.
    std::string body(40, 'x');
    body[at] = '\n';
    std::string out;
    const std::string quote = "\"";
    EXPECT_EQ(read(quote + body + quote, out), "Control character found while parsing a string");
    // The y marks the place just after the inserted escape. With at = 3 the text holds xxx\"yxxx
    // and must decode to xxx"yxxx, so a byte lost or doubled where plain copying resumes would
    // show.
    body[at] = 'y';
    std::string text = quote + body.substr(0, at) + "\\\"" + body.substr(at) + quote;
    // Stops the test on a refusal, since the comparison of out below means something only after a
    // successful read.
    ASSERT_EQ(read(text, out), "ok");
    EXPECT_EQ(out, body.substr(0, at) + quote + body.substr(at));
  }
}

TEST(JsonReader, SkipsAnyWellFormedValueAndRefusesMalformedOnes) {
  // skip_value() stops at the end of one value, so "[1] x" is refused only by finish().
  auto skip = [](JsonReader& r) { return r.skip_value() && r.finish(); };
  // The two containers word a trailing comma differently: after a comma an array expects a value
  // and calls the bracket an invalid one, while an object has a message of its own. The vertical
  // tab case shows that whitespace here is narrower than C's isspace.
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {R"({"a": [1, -2.5e3, true, false, null, "x\"y", {}, [], {"b": {"c": []}}]})", "ok"},
      {" [ ] ", "ok"},
      {"[1,]", "Invalid JSON value"},
      {"[,1]", "Invalid JSON value"},
      {R"({"a": 1,})", "JSON has a comma after the last value in an array or object"},
      {R"({"a": 1 "b": 2})", "Expected this character to be either a ',' or a '}' while parsing"},
      {"[1 2]", "Expected this character to be either a ',' or a ']' while parsing"},
      {R"({"a" 1})", "Expected this character to be a ':' while parsing"},
      {R"({1: 2})", "Expected this character to be '\"' or '}'"},
      {R"({,})", "Expected this character to be '\"' or '}'"},
      {"[1] x", "JSON has non-whitespace trailing characters after the value"},
      {"[tru]", "Invalid literal (`true`, `false`, or a `null`) while parsing"},
      {"/* c */ 1", "Invalid JSON value"},
      {"\v1", "Invalid JSON value"},
      {"[{\"a\": [", "EOF while parsing"},
      {"", "EOF while parsing"},
      {"  ", "EOF while parsing"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(description_of(c.text, +skip), c.expected) << c.text;
  }
  EXPECT_EQ(outcome("[1,\n  ]", skip), "Invalid JSON value at line 2 column 3\n\n\t[1,\n  ]\n\t......^\n");
  // Running out of text is reported at the last byte, offset 1 here, not one past it.
  EXPECT_EQ(outcome("  ", skip), "EOF while parsing at line 1 column 2\n\n\t  \n\t.^\n");
}

TEST(JsonReader, DeepNestingIsSkippedIterativelyAndCountedWhereItMatters) {
  // Deep enough that a skip using one stack frame per level would overflow a usual stack.
  const size_t deep = 1000000;
  std::string arrays = std::string(deep, '[') + std::string(deep, ']');
  JsonReader r(arrays);
  EXPECT_TRUE(r.skip_value());
  EXPECT_TRUE(r.finish());

  std::string objects;
  for (size_t i = 0; i < deep; ++i) objects += "{\"a\":";
  objects += "1";
  objects += std::string(deep, '}');
  JsonReader r2(objects);
  EXPECT_TRUE(r2.skip_value());

  // Unclosed: the end of the text, not the stack, stops it.
  const std::string unclosed(deep, '[');
  JsonReader r3(unclosed);
  EXPECT_FALSE(r3.skip_value());
  EXPECT_EQ(r3.error().description, "EOF while parsing");

  // Counted skipping: levels 1..254 pass, level 255 is refused at its bracket.
  auto counted = [](size_t levels) {
    std::string text = std::string(levels, '[') + std::string(levels, ']');
    JsonReader reader(text);
    if (reader.skip_value_nested()) return std::string("ok");
    JsonReadError e = reader.error();
    // The text is one line of brackets, so the column is also the level: @255 is the 255th opening
    // bracket.
    return e.description + " @" + std::to_string(e.column);
  };
  EXPECT_EQ(counted(254), "ok");
  EXPECT_EQ(counted(255), "Encountered nesting of JSON maps and arrays more than 128 layers deep @255");
}

TEST(JsonReader, FetchesOneStringMemberOfALine) {
  struct Case {
    const char* line;
    const char* field;
    const char* expected;  // nullptr: no document
  } cases[] = {
      {R"({"text": "a\nb"})", "text", "a\nb"},
      {R"({"id": 1, "meta": {"text": "inner"}, "text": "outer"})", "text", "outer"},
      {"{\"text\": \"\"}\r", "text", ""},
      {R"({"te\u0078t": "escaped key"})", "text", "escaped key"},
      {R"({"text": "first", "text": "second"})", "text", "first"},
      {R"({"text": "ok"} trailing garbage)", "text", "ok"},
      {R"({"text": 5})", "text", nullptr},
      {R"({"text": null})", "text", nullptr},
      {R"({"other": "x"})", "text", nullptr},
      {R"(["text", "x"])", "text", nullptr},
      {R"({"a": [1,, "text": "x"})", "text", nullptr},
      {"\r", "text", nullptr},
      {"", "text", nullptr},
  };
  for (const auto& c : cases) {
    std::string out;
    const bool found = json_fetch_string_member(c.line, c.field, out);
    EXPECT_EQ(found, c.expected != nullptr) << c.line;
    // A wrong result is already reported above; testing both conditions also keeps a null expected
    // out of the string comparison.
    if (found && c.expected) {
      EXPECT_EQ(out, c.expected) << c.line;
    }
  }
}

TEST(DebugQuote, RustStyleEscapes) {
  struct Case {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"ab c", "\"ab c\""},
      {"a\"b\\c'", "\"a\\\"b\\\\c'\""},
      {std::string("\t\r\n\0", 4), "\"\\t\\r\\n\\0\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"\\p{N}{1,3}", "\"\\\\p{N}{1,3}\""},
      {"\xC3\xA9\xE4\xBD\xA0\xE2\x96\x81", "\"\xC3\xA9\xE4\xBD\xA0\xE2\x96\x81\""},  // é你▁
      {"e\xCC\x81", "\"e\\u{301}\""},                                                // combining acute
      {"\xC2\xAD\xC2\xA0\xE2\x80\xA8\xE2\x80\x8D", "\"\\u{ad}\\u{a0}\\u{2028}\\u{200d}\""},
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "\"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD\""},  // thumbs up, skin tone
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.text), c.quoted) << c.text;
}
