// JSON Lines documents: member values in order, blank lines skipped, and the first line
// that gives no document reported with its offset and reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input/jsonl.hpp"

using namespace quorvel;

namespace {

// Documents read before an error are kept beside it, so a test can check both how far reading got
// and why it stopped.
struct Read {
  std::vector<std::string> docs;
  std::string error;  // "@offset: reason", empty when the range ended cleanly
};

Read read_all(std::string_view bytes, std::string_view field = "text") {
  Read r;
  JsonlDocuments it(bytes, field);
  std::string_view doc;
  for (;;) {
    // A blank line is no step of its own: next() passes over it and returns the following
    // document, an error or the end.
    const auto step = it.next(doc);
    if (step == JsonlDocuments::Step::Document) {
      // Copied at once, so the list does not depend on what the view points to after the following
      // call.
      r.docs.emplace_back(doc);
      continue;
    }
    // The offset and reason are taken before the extra call to next() below, which moves the
    // iterator on from the error.
    if (step == JsonlDocuments::Step::Error) r.error = "@" + std::to_string(it.line_offset()) + ": " + it.reason();
    // Once over, it stays over.
    EXPECT_EQ(it.next(doc), JsonlDocuments::Step::End);
    return r;
  }
}

}  // namespace

TEST(JsonlDocuments, Documents) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> docs;
  };
  // A line holding only spaces, tabs or a carriage return counts as blank, and the last line needs
  // no line feed. An empty string value is still a document, unlike an empty line.
  const Case cases[] = {
      {"empty range", "", {}},
      {"blank lines skipped", "\n{\"text\":\"a\"}\n\n\n{\"text\":\"b\"}\n", {"a", "b"}},
      {"last line without a line feed", "{\"text\":\"a\"}\n{\"text\":\"b\"}", {"a", "b"}},
      {"CR LF lines and CR LF blank lines", "{\"text\":\"a\"}\r\n\r\n \t\r\n{\"text\":\"b\"}\r\n", {"a", "b"}},
      {"escapes decoded", R"({"text":"a\nb\u00e9\ud83d\ude00\"\\"})", {"a\nb\xc3\xa9\xf0\x9f\x98\x80\"\\"}},
      {"empty value", R"({"text":""})", {""}},
      {"other members skipped", R"({"id":[1,{"text":"no"}],"meta":{"a":null},"text":"yes","x":1})", {"yes"}},
      {"first occurrence wins", R"({"text":"one","text":"two"})", {"one"}},
      {"whitespace around", "  {  \"text\" :  \"v\"  }  ", {"v"}},
  };
  for (const Case& c : cases) {
    const Read r = read_all(c.bytes);
    EXPECT_EQ(r.docs, c.docs) << c.name;
    EXPECT_EQ(r.error, "") << c.name;
  }
  // The member name is a parameter: with "body" the text member is skipped like any other.
  EXPECT_EQ(read_all(R"({"text":"a","body":"b"})", "body").docs, std::vector<std::string>{"b"});
}

TEST(JsonlDocuments, LinesThatGiveNoDocument) {
  struct Case {
    std::string line;
    std::string reason;
  };
  // The reasons come in two kinds. A well-formed line with the wrong shape names the field or the
  // missing object, without a column. Broken JSON gives the column within the line, counted from
  // one: in {"a" 1 the 1 stands at offset 5, so column 6, and text that ends early is reported at
  // its last byte, column 13 for the open string. Unlike json_fetch_string_member, which stops at
  // the match, this reader refuses a fault after the wanted member.
  const Case cases[] = {
      {R"({"text":5})", "field \"text\" is not a string"},
      {R"({"text":null})", "field \"text\" is not a string"},
      {R"({"text":{"a":"b"}})", "field \"text\" is not a string"},
      {R"({"text":["a"]})", "field \"text\" is not a string"},
      {R"({"other":"x"})", "missing field \"text\""},
      {R"({})", "missing field \"text\""},
      {R"(["text"])", "not a JSON object"},
      {"plain words", "not a JSON object"},
      {"\r", ""},  // blank: skipped, not an error
      {R"({"text":"open)", "invalid JSON: EOF while parsing at column 13"},
      {R"({"a" 1,"text":"x"})", "invalid JSON: Expected this character to be a ':' while parsing at column 6"},
      {R"({"text":"bad \x"})", "invalid JSON: Invalid escape chars at column 15"},
      {R"({"text" "x"})", "invalid JSON: Expected this character to be a ':' while parsing at column 9"},
      // The whole object is read, and nothing but whitespace may follow it.
      {R"({"text":"a"}{"text":"b"})",
       "invalid JSON: JSON has non-whitespace trailing characters after the value at column 13"},
      {R"({"text":"a"} x)", "invalid JSON: JSON has non-whitespace trailing characters after the value at column 14"},
      {R"({"text":"a"}})", "invalid JSON: JSON has non-whitespace trailing characters after the value at column 13"},
      {R"({"text":"a","n":tru})",
       "invalid JSON: Invalid literal (`true`, `false`, or a `null`) while parsing at column 20"},
      {R"({"text":"a",})", "invalid JSON: JSON has a comma after the last value in an array or object at column 13"},
      {R"({"text":"a")", "invalid JSON: EOF while parsing at column 11"},
  };
  for (const Case& c : cases) {
    // The tested line sits between two good ones, so the result shows whether reading went on past
    // it.
    const std::string bytes = "{\"text\":\"first\"}\n" + c.line + "\n{\"text\":\"after\"}\n";
    const Read r = read_all(bytes);
    // An empty reason marks the line as blank, so both neighbours must come through.
    if (c.reason.empty()) {
      EXPECT_EQ(r.docs, (std::vector<std::string>{"first", "after"})) << c.line;
      EXPECT_EQ(r.error, "");
      continue;
    }
    // The lines after the failing one are not read.
    EXPECT_EQ(r.docs, std::vector<std::string>{"first"}) << c.line;
    // The first line is 16 bytes and its line feed one more, so the tested line starts at offset
    // 17. The offset is that of the line, while the column inside the reason counts from the
    // line's own start.
    EXPECT_EQ(r.error, "@17: " + c.reason) << c.line;
  }
}

TEST(JsonlDocuments, ErrorMessageNamesFileAndLine) {
  const std::string text = "a\nb\n\nc";
  EXPECT_EQ(line_number_at(text, 0), 1u);
  EXPECT_EQ(line_number_at(text, 2), 2u);
  EXPECT_EQ(line_number_at(text, 5), 4u);
  // Takes a line number already worked out, not an offset, and puts the path first.
  EXPECT_EQ(jsonl_error_message("data/x.jsonl", 4, "missing field \"text\""),
            "data/x.jsonl: line 4: missing field \"text\"");
}
