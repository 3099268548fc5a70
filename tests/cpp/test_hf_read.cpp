// Reading tokenizer.json from a path: I/O failures, parse failures with their full
// report texts, and the real files of the test data.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "load_tokenizer/hf.hpp"

using namespace quorvel;

namespace {

// Each object owns a fresh directory for one test: files go in through write(), and everything
// under it is deleted when the object leaves scope, on an early return from a failed ASSERT too.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // array, not a pointer to a literal. path_ then takes its own copy, since this array ends with
    // the constructor.
    char tmpl[] = "/tmp/quorvel_hf_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string write(const std::string& name, const std::string& bytes) const {
    std::string p = path_ + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the caller gets the path to read. Binary mode and the string's own length keep the bytes
    // exact.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

 private:
  std::string path_;
};

// Builds file:line:column from the report itself, so the expected texts survive edits that move
// lines in the reader's source.
std::string location_text(const ErrorReport& r) {
  return r.location.file + ":" + std::to_string(r.location.line) + ":" + std::to_string(r.location.column);
}

// Null when the variable is unset, so check it before building a std::string from it.
const char* data_dir() { return std::getenv("QUORVEL_TEST_DATA"); }

}  // namespace

TEST(ReadTokenizerJson, ReportTexts) {
  TempDir dir;
  // The parse report on its own (the in-memory road): one level, excerpt unindented.
  auto direct = parse_tokenizer_json("{}");
  ASSERT_FALSE(direct.ok());
  // Kept for the whole test: its line number is what the table below compares each report with.
  ErrorReport inner = tokenizer_json_parse_error(direct.error());
  EXPECT_EQ(inner.location.file, "src/load_tokenizer/hf.cpp");
  EXPECT_EQ(report_text(inner),
            "Failed to parse tokenizer JSON: missing field `model` at line 1 column 2\n\n\t{}\n\t.^\n"
            "\n\nLocation:\n    " +
                location_text(inner));

  // As a cause, the parse report is indented by four spaces, except on its blank line. The marker
  // row counts bytes: the BOM case has three BOM bytes plus {}, so ^.... is five wide.
  struct Case {
    // The NUL case passes an explicit length of 4, otherwise the literal would end at /a. The \xFF
    // byte shows up in the report as EF BF BD, the UTF-8 replacement character.
    std::string path;
    std::string expected;  // the report text without its location
    bool at_parse_site;    // located where the parse report is made
  } cases[] = {
      {dir.write("empty.json", "{}"),
       "Failed to parse " + dir.path() +
           "/empty.json\n\nCaused by:\n"
           "    Failed to parse tokenizer JSON: missing field `model` at line 1 column 2\n\n    \t{}\n    \t.^\n",
       true},
      {dir.write("zero.json", ""),
       "Failed to parse " + dir.path() +
           "/zero.json\n\nCaused by:\n"
           "    Failed to parse tokenizer JSON: EOF while parsing at line 1 column 1\n\n    \t\n    \t^\n",
       true},
      {dir.write("bom.json", "\xEF\xBB\xBF{}"),
       "Failed to parse " + dir.path() +
           "/bom.json\n\nCaused by:\n"
           "    Failed to parse tokenizer JSON: Invalid JSON value at line 1 column 1\n\n    \t\xEF\xBB\xBF{}\n    "
           "\t^....\n",
       true},
      {dir.path() + "/missing.json",
       "Failed to read " + dir.path() + "/missing.json\n\nCaused by:\n    No such file or directory (os error 2)",
       false},
      {dir.path(), "Failed to read " + dir.path() + "\n\nCaused by:\n    Is a directory (os error 21)", false},
      {dir.path() + std::string("/a\0b", 4),
       "Failed to read " + dir.path() + std::string("/a\0b", 4) +
           "\n\nCaused by:\n    file name contained an unexpected NUL byte",
       false},
      {dir.path() + "/bad\xFFname.json",
       "Failed to read " + dir.path() +
           "/bad\xEF\xBF\xBDname.json\n\nCaused by:\n    No such file or directory (os error 2)",
       false},
  };
  for (const auto& c : cases) {
    auto r = read_tokenizer_json(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    const ErrorReport& e = r.error();
    EXPECT_EQ(report_text(e), c.expected + "\n\nLocation:\n    " + location_text(e)) << c.path;
    EXPECT_EQ(e.location.file, "src/load_tokenizer/hf.cpp");
    // "Failed to parse" keeps the location of the inner report.
    EXPECT_EQ(e.location.line == inner.location.line, c.at_parse_site) << c.path;
  }
}

TEST(ReadTokenizerJson, NonUtf8PathIsOpenedUnchanged) {
  TempDir dir;
  // A lone E9 byte before the dot is not valid UTF-8. If the reader opened the path with that byte
  // replaced, as it is in report texts, this file would not be found.
  const std::string path = dir.write("n\xE9.json", R"({"model": {"vocab": {"a": 0}, "merges": []}})");
  auto r = read_tokenizer_json(path);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().model.vocab.at("a"), 0u);
}

TEST(ReadTokenizerJson, UnknownSizeIsReadWhole) {
  // A FIFO reports no size, so reading grows the buffer as the writer goes on.
  TempDir dir;
  const std::string path = dir.path() + "/fifo.json";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  std::string text = R"({"model": {"vocab": {)";
  // The entries come to about 318,000 bytes. Each one ends in a comma, which the "end" entry after
  // the loop makes valid JSON.
  for (int i = 0; i < 20000; ++i) text += "\"t" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  text += R"("end": 20000}, "merges": []}})";
  // Opening a FIFO blocks until the other end is opened as well, so writer and reader need
  // separate threads.
  std::thread writer([&] {
    int fd = open(path.c_str(), O_WRONLY);
    for (size_t off = 0; off < text.size();) {
      // write may accept less than asked, so the offset advances by the count returned.
      ssize_t n = write(fd, text.data() + off, std::min<size_t>(1000, text.size() - off));
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    // The reader sees end of file only once the write end is closed.
    close(fd);
  });
  auto r = read_tokenizer_json(path);
  // Join before any ASSERT: a failing one returns from the test, and destroying a joinable thread
  // terminates the program. The thread also uses path and text by reference.
  writer.join();
  ASSERT_TRUE(r.ok()) << report_text(r.error());
  // t0 to t19999 plus "end" make 20001 entries; finding "end" shows the tail arrived too.
  EXPECT_EQ(r.value().model.vocab.size(), 20001u);
  EXPECT_EQ(r.value().model.vocab.at("end"), 20000u);
}

TEST(ReadTokenizerJson, RealFilesParseOrAreRefusedWithTheirTexts) {
  // The skip returns from the test, so the null pointer never reaches the std::string below.
  if (!data_dir()) GTEST_SKIP() << "QUORVEL_TEST_DATA is not set";
  const std::string hf = std::string(data_dir()) + "/hf/";
  struct Case {
    const char* name;
    bool byte_fallback;
  } readable[] = {
      {"gpt2", false},
      {"roberta-base", false},
      {"phi-2", false},
      {"whisper-large-v3", false},
      {"gpt-3.5-turbo", false},
      {"llama-3.1", false},
      {"qwen2.5", false},
      {"deepseek-v3", false},
      {"gpt-4o", false},
      {"mistral-nemo", false},
      {"falcon", false},
      {"mistral-7b-v0.1", true},
      {"yi", true},
      {"gemma2", true},
      {"chatglm", true},
      {"_malformed/llama2-nbsp-lost", true},
  };
  for (const auto& c : readable) {
    auto r = read_tokenizer_json(hf + c.name + "/tokenizer.json");
    ASSERT_TRUE(r.ok()) << c.name << "\n" << report_text(r.error());
    EXPECT_EQ(r.value().model.byte_fallback, c.byte_fallback) << c.name;
  }
  // The damaged Llama 2 copy: a merge of three spaces splits at its first space.
  auto nbsp = read_tokenizer_json(hf + "_malformed/llama2-nbsp-lost/tokenizer.json");
  bool found = false;
  // Three spaces split at the first one give an empty left part and two spaces on the right.
  for (const auto& m : nbsp.value().model.merges) found |= m.first.empty() && m.second == "  ";
  EXPECT_TRUE(found);

  struct Refused {
    const char* name;
    // Already indented as a cause, without heading or location. The caret is ninth, under the
    // closing brace of rges": {}, and the marker counts a line break as one character: 9+1+3+1+1 =
    // 15.
    std::string cause;
  } refused[] = {
      {"_malformed/added-tokens-merges-object",
       "Failed to parse tokenizer JSON: invalid type: map, expected a sequence at line 187 column 16\n\n"
       "    \trges\": {}\n      }\n    }\n    \t........^......\n"},
  };
  // Unigram models are read for their type alone (t5-small has none: its list of
  // [piece, score] pairs says Unigram), so the builders refuse them by name.
  for (const char* name : {"t5-small", "nmt-unigram"}) {
    auto r = read_tokenizer_json(hf + name + "/tokenizer.json");
    ASSERT_TRUE(r.ok()) << name << "\n" << report_text(r.error());
    EXPECT_EQ(r.value().model.type, "Unigram") << name;
    EXPECT_TRUE(r.value().model.vocab.empty()) << name;
  }
  for (const auto& c : refused) {
    const std::string path = hf + c.name + "/tokenizer.json";
    auto r = read_tokenizer_json(path);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(report_text(r.error()), "Failed to parse " + path + "\n\nCaused by:\n    " + c.cause +
                                          "\n\nLocation:\n    " + location_text(r.error()));
  }
}
