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
  const std::string good = write("good.txt", "{\"text\": \"a\"}\n");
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

// Contents cut into parts (zstd frames, gzip members) so that documents span two or more
// parts, separators are cut by a part border, parts are empty, and runs have no boundary.
struct PartLayout {
  const char* name;
  std::vector<std::string> parts;
};

std::vector<PartLayout> part_layouts() {
  std::mt19937_64 rng(7);
  std::string words;
  while (words.size() < 300000) words += std::string(1 + rng() % 40, static_cast<char>('a' + rng() % 26)) + " ";
  std::vector<std::string> many;  // small parts cut at random places
  for (size_t at = 0; at < words.size();) {
    const size_t n = 1 + rng() % 5000;
    many.push_back(words.substr(at, n));
    at += n;
  }
  auto w = [&](size_t k) { return words.substr(k * 300, 300); };
  return {
      {"a document over three parts", {"one two th", "reeeeeeeeeeee", "eee four five"}},
      {"a separator cut by part borders", {"a <s", "> b <", "s> c<s>", "d<", "s", ">e"}},
      {"empty parts between and at both ends", {"", "x y", "", "", "z w", ""}},
      {"the last runs have no boundary", {"a b", "ccc", "ddd"}},
      {"the first run has no boundary", {"aaa", "bbb", "c d"}},
      // Runs of line feeds cut between parts: "\n\n" then cuts where only the bytes
      // before tell.
      {"paragraphs", {w(0) + "\n", "\n\n" + w(1) + "\n\n", "\n" + w(2), "\n", "\n\n\n" + w(3), "\n\n\n", "\n" + w(4)}},
      {"many small parts", many},
      {"one large part", {words}},
  };
}

// The rows of `whole` from the file at `path`, twice in one call (the second starts after
// the first's last document), for each separator, serially and in parallel.
void expect_rows_of(Engine& e, const std::string& path, const std::string& whole, const std::string& context) {
  for (const char* sep : {" ", "<s>", "\n\n"}) {
    std::vector<std::string> want = pieces(whole, sep), again = want;
    want.insert(want.end(), again.begin(), again.end());
    for (bool parallel : {true, false}) {
      EXPECT_TRUE(encode_rows(e, {{path, path}, TextFormat{std::string(sep)}}, parallel) == want)
          << context << " sep " << sep << " parallel " << parallel;
    }
  }
}

}  // namespace

// Frames decode side by side in runs (with tiny pieces, nearly every frame is a run of its
// own): the layouts above, skippable frames, frames without a content size, and a
// separator that overlaps itself (read as one run) give the rows of the whole content,
// serially and in parallel.
TEST_F(FileRoad, ZstdFramesReadSideBySide) {
  Engine e;
  for (uint64_t piece : {uint64_t{64}, uint64_t{4096}, uint64_t{0}}) {
    PieceBytes set(piece);
    for (const PartLayout& c : part_layouts()) {
      std::string whole, file;
      for (size_t k = 0; k < c.parts.size(); ++k) {
        whole += c.parts[k];
        file += k % 3 == 1 ? zstd_streamed_of(c.parts[k]) : zstd_of(c.parts[k]);
        if (k % 4 == 2) file += skippable_frame("skip me");
      }
      expect_rows_of(e, write("frames.zst", file), whole, std::string(c.name) + " piece " + std::to_string(piece));
    }
  }
}

// A .gz file read in parallel by the stream reader and the whole-member decoder, handing
// over wherever the stream reader has got to: one member or many, the rows of the whole
// content.
TEST_F(FileRoad, GzipReadByTwoRuns) {
  Engine e;
  for (uint64_t piece : {uint64_t{64}, uint64_t{4096}, uint64_t{0}}) {
    PieceBytes set(piece);
    for (const PartLayout& c : part_layouts()) {
      std::string whole, members;
      for (const std::string& part : c.parts) {
        whole += part;
        members += gzip_of(part);
      }
      const std::string context = std::string(c.name) + " piece " + std::to_string(piece);
      expect_rows_of(e, write("members.gz", members), whole, context + " members");
      expect_rows_of(e, write("one.gz", gzip_of(whole)), whole, context + " one member");
    }
  }
}

// JSON Lines whose lines cross zstd frames or gzip members, or fill one member read by two
// runs: the rows, and a malformed line named by its number counted across every part
// before it, whichever thread decoded them.
TEST_F(FileRoad, JsonLinesAcrossFramesAndMembers) {
  std::string text;
  std::vector<std::string> want;
  for (int i = 0; i < 3000; ++i) {
    want.push_back("document " + std::to_string(i) + std::string(i % 50, 'x'));
    text += "{\"text\": \"" + want.back() + "\"}\n";
    if (i % 7 == 0) text += "\n";  // blank lines count too
  }
  const size_t bad_at = text.find("document 2500");
  const std::string bad_text = text.substr(0, bad_at) + "\"" + text.substr(bad_at);
  const uint64_t bad_line = 1 + std::count(bad_text.begin(), bad_text.begin() + bad_at, '\n');
  // Frames of 997 bytes; gzip members of 997 bytes, or one member (read by two runs).
  auto parts = [](const std::string& t, std::string (*compress)(const std::string&), size_t step) {
    std::string out;
    for (size_t at = 0; at < t.size(); at += step) out += compress(t.substr(at, step));
    return out;
  };
  struct Layout {
    const char* ext;
    std::string (*compress)(const std::string&);
    size_t step;
  };
  const Layout layouts[] = {{".zst", zstd_of, 997}, {".gz", gzip_of, 997}, {".gz", gzip_of, SIZE_MAX}};
  Engine e;
  for (const Layout& l : layouts) {
    const std::string path = write(std::string("lines.jsonl") + l.ext, parts(text, l.compress, l.step));
    const std::string bad = write(std::string("bad.jsonl") + l.ext, parts(bad_text, l.compress, l.step));
    for (uint64_t piece : {uint64_t{64}, uint64_t{4096}, uint64_t{0}}) {
      PieceBytes set(piece);
      for (bool parallel : {true, false}) {
        EXPECT_TRUE(encode_rows(e, {{path}, JsonlFormat{}}, parallel) == want)
            << l.ext << " " << l.step << " piece " << piece << " " << parallel;
        auto r = encode_files(e.workers, {{path, bad}, JsonlFormat{}}, batch_test::settings(parallel));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message.substr(0, bad.size() + 7 + std::to_string(bad_line).size()),
                  bad + ": line " + std::to_string(bad_line))
            << r.error().message << " " << l.ext << " " << l.step << " piece " << piece << " parallel " << parallel;
      }
    }
  }
}
