/*
 * Pins the exact text report_text builds from a message, its causes and its location, and checks
 * that wrapping a report turns its old message into a cause while its location and notes stay.
 */
#include <gtest/gtest.h>

#include "util/error_report.hpp"

using namespace quorvel;

TEST(ErrorReport, Texts) {
  SourceLocation loc{"src/load_tokenizer/hf.cpp", 12, 5};
  // A lone cause is indented by four spaces without a number; two or more are numbered from 0,
  // with later lines aligned under the first. Blank lines within a cause get no indent.
  struct Case {
    ErrorReport report;
    std::string text;
  } cases[] = {
      {{"plain", {}, loc, {"a note is no part of the text"}}, "plain\n\nLocation:\n    src/load_tokenizer/hf.cpp:12:5"},
      {{"Failed to read x", {"No such file or directory (os error 2)"}, loc, {}},
       "Failed to read x\n\nCaused by:\n    No such file or directory (os error 2)"
       "\n\nLocation:\n    src/load_tokenizer/hf.cpp:12:5"},
      {{"ctx", {"line one\n\nline three\n"}, loc, {}},
       "ctx\n\nCaused by:\n    line one\n\n    line three\n\n\nLocation:\n    src/load_tokenizer/hf.cpp:12:5"},
      {{"two", {"a\nb", "c"}, loc, {}},
       "two\n\nCaused by:\n   0: a\n      b\n   1: c\n\nLocation:\n    src/load_tokenizer/hf.cpp:12:5"},
  };
  for (const auto& c : cases) EXPECT_EQ(report_text(c.report), c.text);
}

TEST(ErrorReport, ElevenCausesNumberWidth) {
  // Numbering starts at 0, so eleven causes are the fewest that reach 10, which leaves two padding
  // spaces instead of three.
  ErrorReport r{"m", std::vector<std::string>(11, "x"), {"f", 1, 1}, {}};
  EXPECT_NE(report_text(r).find("\n  10: x"), std::string::npos);
}

TEST(ErrorReport, ContextKeepsInnerLocation) {
  ErrorReport inner = report_from_message("inner");
  inner.notes = {"which file"};
  // Read before the move below, after which inner can't be relied on.
  const uint32_t line = inner.location.line;
  ErrorReport outer = add_report_context(std::move(inner), "Failed to parse p");
  EXPECT_EQ(outer.notes, std::vector<std::string>{"which file"});
  EXPECT_EQ(outer.message, "Failed to parse p");
  ASSERT_EQ(outer.causes.size(), 1u);
  EXPECT_EQ(outer.causes[0], "inner");
  EXPECT_EQ(outer.location.line, line);
  EXPECT_EQ(outer.location.file, "tests/cpp/test_error_report.cpp");
}

TEST(ErrorReport, IoErrorText) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(report_from_io_error(21).message, "Is a directory (os error 21)");
  ErrorReport r = report_with_context("Failed to read p", os_error_text(13));
  EXPECT_EQ(r.causes, std::vector<std::string>{"Permission denied (os error 13)"});
}
