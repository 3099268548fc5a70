// The file road with a stand-in encoder (one id per byte): every document of every file,
// in order, the same serially and in parallel; errors of opening.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "batch_test_util.hpp"
#include "batch/bpe_batch.hpp"
#include "batch/encode_files.hpp"
#include "batch/file_pipeline.hpp"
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

namespace {

// A frame written without its content size, with a checksum.
std::string zstd_streamed_of(const std::string& data) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  std::string out(ZSTD_compressBound(data.size()) + 64, '\0');
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  ZSTD_inBuffer i{data.data(), data.size(), 0};
  while (ZSTD_compressStream2(c, &o, &i, ZSTD_e_end) != 0) {
  }
  out.resize(o.pos);
  ZSTD_freeCCtx(c);
  return out;
}

std::string skippable_frame(const std::string& payload) {
  std::string f = "\x50\x2a\x4d\x18";
  for (int k = 0; k < 4; ++k) f.push_back(static_cast<char>((payload.size() >> (8 * k)) & 0xFF));
  return f + payload;
}

// Restores the piece size when a test ends.
struct PieceBytes {
  explicit PieceBytes(uint64_t n) { set_file_piece_bytes_for_tests(n); }
  ~PieceBytes() { set_file_piece_bytes_for_tests(0); }
};

}  // namespace

// Frames decode side by side in runs (with tiny pieces, nearly every frame is a run of its
// own): documents that span two or more frames, separators cut by a frame border, empty
// and skippable frames, frames without a content size, and a separator that overlaps
// itself (read as one run) give the rows of the whole content, serially and in parallel.
TEST_F(FileRoad, ZstdFramesReadSideBySide) {
  std::mt19937_64 rng(7);
  std::string words;
  while (words.size() < 300000) words += std::string(1 + rng() % 40, static_cast<char>('a' + rng() % 26)) + " ";
  std::vector<std::string> many;  // small frames cut at random places
  for (size_t at = 0; at < words.size();) {
    const size_t n = 1 + rng() % 5000;
    many.push_back(words.substr(at, n));
    at += n;
  }
  auto w = [&](size_t k) { return words.substr(k * 300, 300); };
  struct Case {
    const char* name;
    std::vector<std::string> frames;
  };
  const Case cases[] = {
      {"a document over three frames", {"one two th", "reeeeeeeeeeee", "eee four five"}},
      {"a separator cut by frame borders", {"a <s", "> b <", "s> c<s>", "d<", "s", ">e"}},
      {"empty frames between and at both ends", {"", "x y", "", "", "z w", ""}},
      {"the last runs have no boundary", {"a b", "ccc", "ddd"}},
      {"the first run has no boundary", {"aaa", "bbb", "c d"}},
      // Runs of line feeds cut between frames: "\n\n" then cuts where only the bytes
      // before tell.
      {"paragraphs",
       {w(0) + "\n", "\n\n" + w(1) + "\n\n", "\n" + w(2), "\n", "\n\n\n" + w(3), "\n\n\n", "\n" + w(4)}},
      {"many small frames", many},
  };
  Engine e;
  for (uint64_t piece : {uint64_t{64}, uint64_t{4096}, uint64_t{0}}) {
    PieceBytes set(piece);
    for (const Case& c : cases) {
      std::string whole, file;
      for (size_t k = 0; k < c.frames.size(); ++k) {
        whole += c.frames[k];
        file += k % 3 == 1 ? zstd_streamed_of(c.frames[k]) : zstd_of(c.frames[k]);
        if (k % 4 == 2) file += skippable_frame("skip me");
      }
      const std::string path = write("frames.zst", file);
      for (const char* sep : {" ", "<s>", "\n\n"}) {
        // The file twice in one call: the second starts after the first's last document.
        std::vector<std::string> want = pieces(whole, sep), again = want;
        want.insert(want.end(), again.begin(), again.end());
        for (bool parallel : {true, false}) {
          EXPECT_TRUE(encode_rows(e, {{path, path}, TextFormat{std::string(sep)}}, parallel) == want)
              << c.name << " sep " << sep << " piece " << piece << " parallel " << parallel;
        }
      }
    }
  }
}

// JSON Lines whose lines cross frames: the rows, and a malformed line named by its number
// counted across every frame before it, whichever thread decoded them.
TEST_F(FileRoad, ZstdFramesOfJsonLines) {
  std::string text;
  std::vector<std::string> want;
  for (int i = 0; i < 3000; ++i) {
    want.push_back("document " + std::to_string(i) + std::string(i % 50, 'x'));
    text += "{\"text\": \"" + want.back() + "\"}\n";
    if (i % 7 == 0) text += "\n";  // blank lines count too
  }
  std::string file, bad_file;
  const size_t bad_at = text.find("document 2500");
  const std::string bad_text = text.substr(0, bad_at) + "\"" + text.substr(bad_at);
  const uint64_t bad_line = 1 + std::count(bad_text.begin(), bad_text.begin() + bad_at, '\n');
  for (size_t at = 0; at < text.size(); at += 997) file += zstd_of(text.substr(at, 997));
  for (size_t at = 0; at < bad_text.size(); at += 997) bad_file += zstd_of(bad_text.substr(at, 997));
  const std::string path = write("lines.jsonl.zst", file), bad = write("bad.jsonl.zst", bad_file);
  Engine e;
  for (uint64_t piece : {uint64_t{64}, uint64_t{4096}, uint64_t{0}}) {
    PieceBytes set(piece);
    for (bool parallel : {true, false}) {
      EXPECT_TRUE(encode_rows(e, {{path}, JsonlFormat{}}, parallel) == want) << piece << " " << parallel;
      auto r = encode_files(e.workers, {{path, bad}, JsonlFormat{}}, batch_test::settings(parallel));
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message.substr(0, bad.size() + 7 + std::to_string(bad_line).size()),
                bad + ": line " + std::to_string(bad_line))
          << r.error().message << " piece " << piece << " parallel " << parallel;
    }
  }
}
