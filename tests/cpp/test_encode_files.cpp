// The file road with a stand-in encoder (one id per byte): every document of every file,
// in order, the same serially and in parallel; errors of opening.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "batch_test_util.hpp"
#include "batch/bpe_batch.hpp"
#include "batch/encode_files.hpp"
#include "batch_test_util.hpp"
#include "bpe/worker_pool.hpp"

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

using batch_test::byte_ids;
using batch_test::MiB;

Tokenizer byte_tokenizer() {
  Vocab vocab;
  for (int b = 0; b < 256; ++b) vocab.emplace_back(std::string(1, static_cast<char>(b)));
  return build_tokenizer(MergeMap{}, std::move(vocab), std::nullopt);
}

struct Engine {
  Tokenizer main = byte_tokenizer();
  BpeBatchWorkers workers{main, byte_ids, nullptr};
};

class FileRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quorvel_files_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  fs::path dir_;
};

std::string gzip_of(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string zstd_of(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
  return out;
}

// The rows a reader of the whole file gives: the non-empty pieces between left-to-right
// occurrences of the separator.
std::vector<std::string> pieces(const std::string& text, const std::string& sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t o = text.find(sep, start);
    const size_t end = o == std::string::npos ? text.size() : o;
    if (end > start) out.push_back(text.substr(start, end - start));
    if (o == std::string::npos) return out;
    start = o + sep.size();
  }
}

std::vector<std::string> rows_of(const BatchOutput& b) {
  std::vector<std::string> rows;
  size_t at = 0;
  for (uint64_t n : b.counts) {
    std::string r;
    for (size_t i = 0; i < n; ++i) r.push_back(static_cast<char>(b.ids[at + i]));
    rows.push_back(std::move(r));
    at += n;
  }
  EXPECT_EQ(at, b.ids.size());
  return rows;
}

std::vector<std::string> encode_rows(Engine& e, const FileSourceSpec& spec, bool parallel) {
  auto r = encode_files(e.workers, spec, batch_test::settings(parallel));
  if (!r.ok()) {
    ADD_FAILURE() << r.error().message;
    return {};
  }
  return rows_of(r.value());
}

// Paragraphs joined by runs of 2 to 4 line feeds: with the separator "\n\n" the runs are
// self-overlapping occurrences, some of them at chunk edges.
std::string paragraphs(std::mt19937_64& rng, size_t bytes) {
  std::string s;
  while (s.size() < bytes) {
    s += std::string(1 + rng() % 300, static_cast<char>('a' + rng() % 26));
    s += std::string(2 + rng() % 3, '\n');
  }
  return s;
}

}  // namespace

TEST_F(FileRoad, TextFilesWholeAndSeparated) {
  std::mt19937_64 rng(3);
  const std::string big = paragraphs(rng, 5 * MiB + 123);
  const std::string small = "alpha\n\nbeta\n\n\n\ngamma\n";
  const std::string big_path = write("big.txt", big), small_path = write("small.txt", small);
  const std::string empty_path = write("empty.txt", "");
  const std::vector<std::string> paths{big_path, empty_path, small_path};
  Engine e;
  for (bool parallel : {true, false}) {
    std::vector<std::string> whole = encode_rows(e, {paths, TextFormat{}}, parallel);
    EXPECT_TRUE(whole == (std::vector<std::string>{big, "", small})) << parallel;
    EXPECT_TRUE(encode_rows(e, {paths, TextFormat{std::string()}}, parallel) == whole) << parallel;

    std::vector<std::string> want = pieces(big, "\n\n");
    for (auto& p : pieces(small, "\n\n")) want.push_back(p);
    EXPECT_TRUE(encode_rows(e, {paths, TextFormat{std::string("\n\n")}}, parallel) == want) << parallel;
  }
}

TEST_F(FileRoad, CompressedFilesAndPathLists) {
  const std::string a = "first member ", b = "second member";
  const std::string x(3 * MiB, 'x'), y = "tail frame";
  const std::vector<std::string> paths{
      write("two.gz", gzip_of(a) + gzip_of(b)),
      write("two.zst", zstd_of(x) + zstd_of(y)),
      write("one.zstd", zstd_of(y)),
      write("plain", a),
  };
  Engine e;
  const std::vector<std::string> contents{a + b, x + y, y, a};
  // Separated: documents that span two members or two frames, several files in one call.
  std::vector<std::string> words;
  for (const std::string& c : contents) {
    for (std::string& w : pieces(c, " ")) words.push_back(std::move(w));
  }
  for (bool parallel : {true, false}) {
    EXPECT_TRUE(encode_rows(e, {paths, TextFormat{}}, parallel) == contents) << parallel;
    EXPECT_TRUE(encode_rows(e, {paths, TextFormat{std::string(" ")}}, parallel) == words) << parallel;
    EXPECT_TRUE(encode_rows(e, {{}, TextFormat{}}, parallel).empty());
    EXPECT_TRUE(encode_rows(e, {{}, TextFormat{std::string(" ")}}, parallel).empty());
  }
}

TEST_F(FileRoad, OpenErrorsAreOsErrors) {
  const std::string good = write("good.txt", "text");
  const std::string missing = (dir_ / "missing.txt").string();
  std::string noise(10000, '\0');
  std::mt19937 rng(1);
  for (char& ch : noise) ch = static_cast<char>(rng());
  const std::string frame = zstd_of(noise);
  const std::string truncated = write("cut.zst", frame.substr(0, frame.size() / 2));
  const std::string corrupt = write("bad.gz", "definitely not gzip");
  const std::string directory = (dir_ / "sub.jsonl").string();
  fs::create_directory(directory);
  struct Case {
    std::string path, text;
  };
  const Case cases[] = {
      {missing, missing + ": No such file or directory (os error 2)"},
      {truncated, truncated + ": incomplete frame"},
      {corrupt, corrupt + ": invalid gzip header"},
      {directory, directory + ": Is a directory (os error 21)"},
  };
  // Whole files, and the road that reads files of documents in pieces.
  const FileFormat formats[] = {TextFormat{}, TextFormat{std::string("\n")}, JsonlFormat{}};
  Engine e;
  for (const Case& c : cases) {
    for (const FileFormat& format : formats) {
      for (bool parallel : {true, false}) {
        auto r = encode_files(e.workers, {{good, c.path}, format}, batch_test::settings(parallel));
        ASSERT_FALSE(r.ok()) << c.path << " format " << format.index() << " parallel=" << parallel;
        EXPECT_EQ(r.error().kind, InputError::Kind::OsError);
        EXPECT_EQ(r.error().message, c.text);
      }
    }
  }
}
