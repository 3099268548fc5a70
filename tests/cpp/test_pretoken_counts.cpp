// Pretoken counting: in-memory parts, the JSON Lines part counter, streamed documents of
// compressed files and the per-file counter, against a plain one-scan reference.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "batch/count_file_pretokens.hpp"
#include "batch/pretoken_counts.hpp"
#include "bpe_train/file_source_counts.hpp"
#include "input/decompress.hpp"
#include "input/separator_pieces.hpp"
#include "input/streamed_documents.hpp"
#include "interrupt_test_util.hpp"
#include "pretokenize/fast/r50k.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using Counts = std::map<std::string, uint64_t>;

// Counts the pretokens of texts and files by several routes and compares the results with a plain
// reference. The reference cuts the text at the separator in one pass and feeds each piece to the
// scalar iterator; the routes under test split the text into parts, stream it from zstd files or
// take documents out of JSON Lines. as_map copies a result into an ordered map with its own
// strings, so that comparison goes by content and not by table order. The file tests write their
// input to a temporary directory that the fixture makes and removes.
Counts as_map(const PretokenCounts& c) {
  Counts out;
  for (const auto& [k, n] : c.map) out[std::string(k.view())] = n;
  return out;
}

void add_pretokens(Counts& out, std::string_view doc) {
  PretokenCursor cur = make_cursor(reinterpret_cast<const uint8_t*>(doc.data()), doc.size());
  for (PretokenRange r; (r = r50k_next_pretoken_scalar(cur)).found;)
    ++out[std::string(doc.substr(r.start, r.end - r.start))];
}

// One scan of the whole text at the separator, pretokens by the scalar iterator.
Counts reference(std::string_view text, std::string_view sep) {
  Counts out;
  SeparatorPieces pieces(text, sep);
  while (auto p = pieces.next()) add_pretokens(out, *p);
  return out;
}

// A fixed seed repeats the same text on each run. About one draw in 40 adds the separator; the
// others add a fragment, among them whitespace runs and multi-byte characters that can join their
// neighbours into longer pretokens. The last addition may take the text past n.
std::string corpus(size_t n, uint64_t seed, std::string_view sep) {
  std::mt19937_64 rng(seed);
  static const char* words[] = {
      "Hello", " world", "'s", " 123", "  ", "\n\n", " caf\xc3\xa9", "!?", "\xe4\xb8\xad\xe6\x96\x87", "\t"};
  std::string s;
  while (s.size() < n) {
    if (rng() % 40 == 0) s += sep;
    else s += words[rng() % 10];
  }
  return s;
}

TEST(PretokenCounts, PartsMatchOneScan) {
  const std::string sep = "<|endoftext|>";
  const std::string text = corpus(300000, 1, sep);
  for (std::string_view s : {std::string_view(sep), std::string_view(""), std::string_view("\n")}) {
    const Counts want = reference(text, s);
    for (size_t parts : {1, 2, 3, 8, 64}) {
      const std::vector<size_t> b = part_bounds(text, s, parts);
      std::vector<SeparatorPart> list;
      // There may be fewer parts than asked for. Neighbouring bounds form adjacent ranges, so no
      // byte is left out or counted twice.
      for (size_t i = 0; i + 1 < b.size(); ++i) list.push_back({b[i], b[i + 1]});
      EXPECT_EQ(as_map(count_pretokens_parts(text, s, list)), want) << parts << " parts, separator " << s;
    }
    EXPECT_EQ(as_map(count_pretokens_parallel(text, s)), want);
  }
  EXPECT_TRUE(count_pretokens_parallel("", sep).map.empty());
}

// A bound goes right after the first separator, at or past floor(i * n / t), that one scan would
// also cut at. For xaaayaaz in three parts the targets are 2 and 5; both lead to the "aa" at 5, so
// bound 7 is listed once and two parts remain. Empty text has the single bound 0 and therefore no
// parts.
TEST(PretokenCounts, PartBounds) {
  struct Case {
    std::string text, sep;
    size_t parts;
    std::vector<size_t> want;
  } cases[] = {
      {"x<s>y<s>z", "<s>", 2, {0, 8, 9}},   // the search from floor(9 / 2) finds the second <s>
      {"x<s>yyyyyyyy", "<s>", 2, {0, 12}},  // only before floor(n / t): one part
      {"xaaay", "aa", 2, {0, 5}},           // "aa" at 2 overlaps the one at 1: one scan skips it
      {"xaaayaaz", "aa", 3, {0, 7, 8}},     // so the search moves on to the "aa" at 5
      {"abc", "", 4, {0, 3}},
      {"", "<s>", 4, {0}},
  };
  for (const Case& c : cases) EXPECT_EQ(part_bounds(c.text, c.sep, c.parts), c.want) << c.text;
  // A bound at 4 would give xaaay the pieces x, a and y; one scan gives x and ay.
  EXPECT_EQ(as_map(count_pretokens_parts("xaaay", "aa", {{0, 4}, {4, 5}})), (Counts{{"x", 1}, {"a", 1}, {"y", 1}}));
  EXPECT_EQ(reference("xaaay", "aa"), (Counts{{"x", 1}, {"ay", 1}}));
}

TEST(PretokenCounts, MergeAndOwnedKeys) {
  PretokenCounts a, b;
  count_document_pretokens(a, "one two two");
  {
    std::string temporary = "two three";
    count_document_pretokens(b, temporary);
    temporary.assign(temporary.size(), 'X');  // keys were copied
  }
  EXPECT_EQ(as_map(merge_pretoken_counts(std::move(a), std::move(b))),
            (Counts{{"one", 1}, {" two", 2}, {"two", 1}, {" three", 1}}));
  PretokenCounts empty, c;
  count_document_pretokens(c, "x");
  EXPECT_EQ(as_map(merge_pretoken_counts(std::move(empty), std::move(c))), (Counts{{"x", 1}}));
  std::string text = "abc abc";
  // The keys become owned before the text is overwritten; a key still viewing the text would read
  // as dashes.
  PretokenCounts owned = to_owned_counts(count_pretokens_parallel(text, ""));
  text.assign(text.size(), '-');
  EXPECT_EQ(as_map(owned), (Counts{{"abc", 1}, {" abc", 1}}));
}

TEST(PretokenCounts, JoinsGrowTheLargerMapAsTheyFold) {
  // Keys 0..99999 once and 50000..139999 twice: the union outgrows the larger map's table.
  PretokenCounts a, b;
  Counts want;
  // a gets 100000 keys and b 90000, with 50000 to 99999 in both. A shared key such as 60000 must
  // end at 1 + 2 = 3, and the union has 140000 keys.
  for (int i = 0; i < 140000; ++i) {
    const std::string key = std::to_string(i);
    if (i < 100000) {
      a.add_owned(std::string_view(key));
      ++want[key];
    }
    if (i >= 50000) {
      b.add_owned(std::string_view(key));
      b.add_owned(std::string_view(key));
      want[key] += 2;
    }
  }
  // The capacity is read before the move, since the join takes over a's map.
  const size_t capacity = a.map.capacity();
  PretokenCounts joined = merge_pretoken_counts(std::move(a), std::move(b));
  EXPECT_GT(joined.map.capacity(), capacity);
  EXPECT_EQ(as_map(joined), want);
}

// A stop must surface as Interrupted from both the count and the join, not as a partial result.
TEST(PretokenCounts, AStopEndsCountsAndJoins) {
  test::StoppedInterrupt stop;
  const std::string sep = "<|endoftext|>";
  const std::string text = corpus(300000, 5, sep);
  EXPECT_THROW((void)count_pretokens_parallel(text, sep, stop.get()), Interrupted);
  std::vector<PretokenCounts> maps(4);
  for (size_t i = 0; i < maps.size(); ++i) count_document_pretokens(maps[i], corpus(20000, 6 + i, sep));
  EXPECT_THROW((void)merge_all_pretoken_counts(std::move(maps), stop.get()), Interrupted);
}

TEST(PretokenCounts, JsonlPartsFailAtTheFirstBadLineOfTheText) {
  const std::string good = "{\"text\": \"a b\"}\n\n{\"t\": \"d\", \"text\": \"e\\nf\"}\n";
  // The middle bound is the start of a line. The blank line adds nothing, the field t is ignored,
  // and the escaped newline is decoded before counting, so it separates e from f.
  auto counted = count_jsonl_parts(good, {0, good.find("{\"t\":"), good.size()}, "text");
  ASSERT_TRUE(counted.ok());
  EXPECT_EQ(as_map(counted.value()), (Counts{{"a", 1}, {" b", 1}, {"e", 1}, {"\n", 1}, {"f", 1}}));

  const std::string text = "{\"text\": \"c\"}\nnot json\n{\"text\": \"x\"}\n{\"text\": 1}\n";
  const size_t bad = text.find("not"), later = text.find("{\"text\": 1");
  // Whichever part a bad line falls in, the first of the text is reported.
  for (const std::vector<size_t>& bounds : std::vector<std::vector<size_t>>{
           {0, text.size()}, {0, later, text.size()}, {0, bad, text.size()}, {0, bad + 9, later, text.size()}}) {
    auto r = count_jsonl_parts(text, bounds, "text");
    ASSERT_FALSE(r.ok());
    // The offset counts from the start of the text, not of the part. With a bound at bad, which is
    // 14, the line opens its part and 14 is still reported. The bound bad + 9 lies just past "not
    // json" and its newline.
    EXPECT_EQ(r.error().offset, bad);
    EXPECT_EQ(r.error().reason, "not a JSON object");
  }
}

// Each non-zero case takes the largest unit that leaves at least 1 before the point, and drops
// trailing zeros of the fraction: 1500000000 gives 1.5s, while 950000 is short of a millisecond
// and stays in microseconds. The bytes c2 b5 are the micro sign in UTF-8.
TEST(PretokenCounts, DurationText) {
  const std::pair<uint64_t, const char*> cases[] = {
      {2000000000, "2s"},
      {1500000000, "1.5s"},
      {12345678, "12.345678ms"},
      {12000000, "12ms"},
      {950000, "950\xc2\xb5s"},
      {1001, "1.001\xc2\xb5s"},
      {80, "80ns"},
      {0, "0ns"},
  };
  for (const auto& [ns, want] : cases) EXPECT_EQ(format_duration(ns), want);
}

class FileCounts : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quorvel-counts-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the path is stored only after the call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    // The stream is a temporary: it is flushed and closed at the end of this statement, before a
    // reader opens the path.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  static std::string zstd(const std::string& data) {
    // ZSTD_compressBound gives the worst-case size, so the output fits; the resize then cuts the
    // buffer to the bytes written.
    std::string out(ZSTD_compressBound(data.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
    return out;
  }
  static Counts counted(const FileFormat& f, const std::string& path) {
    auto r = count_file_pretokens(f, path);
    // ASSERT macros work only in functions that return void, so a failure is recorded here and an
    // empty map returned.
    EXPECT_TRUE(r.ok());
    return r.ok() ? as_map(r.value()) : Counts{};
  }
  std::string dir_;
};

TEST_F(FileCounts, StreamedSeparatorPiecesMatchOneScan) {
  // Separators land on every offset against the 8 KiB reads; runs of them give empty pieces.
  for (const std::string sep : {"<|endoftext|>", "\n", "ab"}) {
    std::string text;
    std::mt19937_64 rng(7);
    while (text.size() < 200000) {
      text += std::string(rng() % 700, 'a' + static_cast<char>(rng() % 3));
      text += sep;
      if (rng() % 5 == 0) text += sep;
    }
    const std::string path = write("s.zst", zstd(text));
    auto reader = open_zstd_reader(path);
    ASSERT_TRUE(reader.ok());
    StreamedDocuments docs(reader.value(), TextFormat{sep});
    // The lists keep the order and the empty pieces, which a comparison of counts would miss. Each
    // view is copied at once, so the result does not rest on how long it stays valid.
    std::vector<std::string> got, want;
    for (std::string_view d; docs.next(d);) got.emplace_back(d);
    SeparatorPieces pieces(text, sep);
    while (auto p = pieces.next()) want.emplace_back(*p);
    EXPECT_EQ(got, want) << sep;
  }
}

TEST_F(FileCounts, FormatsAndCompressions) {
  const std::string sep = "<|endoftext|>";
  const std::string text = corpus(100000, 3, sep);
  // whole counts the separator as ordinary text, which is what a TextFormat with no separator or
  // an empty one must do.
  const Counts by_pieces = reference(text, sep), whole = reference(text, "");
  EXPECT_EQ(counted(TextFormat{sep}, write("a.txt", text)), by_pieces);
  EXPECT_EQ(counted(TextFormat{sep}, write("a.txt.zst", zstd(text))), by_pieces);
  EXPECT_EQ(counted(TextFormat{}, write("b.jsonl", text)), whole);  // the source's format wins over the name
  EXPECT_EQ(counted(TextFormat{}, write("b.zst", zstd(text))), whole);
  EXPECT_EQ(counted(TextFormat{std::string()}, write("c.txt", text)), whole);

  std::string jsonl;
  Counts docs;
  for (int i = 0; i < 3000; ++i) {
    // Documents of letters, digits and spaces need no JSON escaping, so the reference can count d
    // directly.
    const std::string d = "doc " + std::to_string(i) + (i % 7 ? " word" : "");
    jsonl += "{\"body\": \"" + d + "\"}\n";
    if (i % 100 == 0) jsonl += "\r\n";  // a blank CR LF line is skipped by both roads
    add_pretokens(docs, d);
  }
  EXPECT_EQ(counted(JsonlFormat{"body"}, write("d.txt", jsonl)), docs);
  EXPECT_EQ(counted(JsonlFormat{"body"}, write("d.jsonl.zst", zstd(jsonl))), docs);
  // An empty file and a frame without content are valid input that yields no counts.
  EXPECT_TRUE(counted(JsonlFormat{}, write("e.jsonl", "")).empty());
  EXPECT_TRUE(counted(TextFormat{}, write("e.zst", zstd(""))).empty());
}

TEST_F(FileCounts, DamagedFilesFailNamingTheFile) {
  std::string big;
  std::mt19937_64 rng(5);
  for (int i = 0; i < 40000; ++i) big += "{\"text\": \"w" + std::to_string(rng()) + "\"}\n";
  const std::string z = zstd(big);
  std::string bad_line = big;
  // The bad line goes in at the start of a line, and its number is the count of newlines before it
  // plus one. Its first object fills columns 1 to 13 and a space column 14, so the trailing data
  // begins at column 15.
  const size_t at = big.find('\n', 1000) + 1;
  bad_line.insert(at, "{\"text\": \"a\"} {\"text\": \"b\"}\n");
  const auto bad_at = std::count(big.begin(), big.begin() + static_cast<ptrdiff_t>(at), '\n') + 1;
  const std::string trailing =
      "line " + std::to_string(bad_at) +
      ": invalid JSON: JSON has non-whitespace trailing characters after the value at column 15";
  struct Case {
    std::string name, bytes;
    FileFormat format;
    InputError::Kind kind;
    std::string message;  // after "{path}: "
  };
  const Case cases[] = {
      {"t.jsonl.zst", z.substr(0, z.size() / 2), JsonlFormat{}, InputError::Kind::OsError, "incomplete frame"},
      {"t.txt.zst", z.substr(0, z.size() / 2), TextFormat{"\n"}, InputError::Kind::OsError, "incomplete frame"},
      {"t.txt.zst", z.substr(0, z.size() / 2), TextFormat{}, InputError::Kind::OsError, "incomplete frame"},
      {"l.jsonl", bad_line, JsonlFormat{}, InputError::Kind::ValueError, trailing},
      {"l.jsonl.zst", zstd(bad_line), JsonlFormat{}, InputError::Kind::ValueError, trailing},
      // A fault counts from the start of its zstd frame: a bad line inside a frame cut short
      // is not reported.
      {"lz.jsonl.zst", zstd(bad_line).substr(0, z.size() / 2), JsonlFormat{}, InputError::Kind::OsError,
       "incomplete frame"},
      {"missing.txt", "", TextFormat{}, InputError::Kind::OsError, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    // The missing file is not written, so opening its path fails.
    const std::string path = c.name == "missing.txt" ? dir_ + "/missing.txt" : write(c.name, c.bytes);
    auto r = count_file_pretokens(c.format, path);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().message, path + ": " + c.message);
  }
}

TEST_F(FileCounts, ProgressLineAndSourceErrors) {
  const std::string a = write("a.txt", "x y");
  // The byte 0xFF cannot occur in UTF-8, so the progress line is expected to show it as an escape.
  const std::string b = write("b\xff.jsonl", "{\"text\": \"y\"}\n");
  ::testing::internal::CaptureStderr();
  auto r = count_file_source({{a, b}, TextFormat{}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok());
  // The text format applies to the .jsonl file too, so its braces and quotes are counted. " y"
  // comes from the first file and "y" from the second.
  EXPECT_EQ(
      as_map(r.value()),
      (Counts{{"x", 1}, {" y", 1}, {"{\"", 1}, {"text", 1}, {"\":", 1}, {" \"", 1}, {"y", 1}, {"\"}", 1}, {"\n", 1}}));
  EXPECT_NE(err.find("FileSource: processing 2 files across "), std::string::npos);
  EXPECT_NE(err.find("Processing \"" + a + "\" (Text { separator: None }, None)\n"), std::string::npos);
  EXPECT_NE(err.find("b\\xff.jsonl\" (Text { separator: None }, None)\n"), std::string::npos);
  // The separator prints as byte values, 60 for <, 124 for | and 101 for e, while a field name
  // prints as quoted text with inner quotes escaped.
  EXPECT_EQ(file_format_debug(TextFormat{"<|e"}), "Text { separator: Some([60, 124, 101]) }");
  EXPECT_EQ(file_format_debug(JsonlFormat{"te\"xt"}), "Jsonl { field: \"te\\\"xt\" }");

  // The first failing path in order is reported, whatever the threads finish first.
  const std::string bad = write("bad.gz", "not gzip");
  // The second and fourth paths both fail, and which fault is met first can vary with thread
  // timing. Repeating the call makes a result picked by finishing order more likely to show.
  for (int round = 0; round < 20; ++round) {
    auto failed = count_file_source({{a, dir_ + "/none.gz", a, bad}, TextFormat{}});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, dir_ + "/none.gz: No such file or directory (os error 2)");
  }
}

}  // namespace
}  // namespace quorvel
