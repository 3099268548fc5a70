#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>
#include <unistd.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "input/decompress.hpp"
#include "input/file_read.hpp"
#include "input/input.hpp"
#include "input/separator_pieces.hpp"

using namespace quorvel;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

std::string raw_deflate(const std::string& data, int level = 6) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, data.size()) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

void put_le32(std::string& s, uint32_t v) {
  for (int k = 0; k < 4; ++k) s.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}

struct GzipOptions {
  uint8_t flags = 0;  // FEXTRA 4, FNAME 8, FCOMMENT 16, FHCRC 2 (fields are filled in)
  uint8_t method = 8;
  int crc_delta = 0;  // damage to the trailer CRC, ISIZE or header CRC
  int size_delta = 0;
  int hcrc_delta = 0;
  int level = 6;  // 0: stored, so that the data's bytes stand as they are in the file
};

// One gzip member built by hand, so every header field and trailer can be varied.
std::string gzip_member(const std::string& data, GzipOptions o = {}) {
  std::string h = {'\x1f', '\x8b', static_cast<char>(o.method), static_cast<char>(o.flags), 1, 2, 3, 4, 0, 3};
  if (o.flags & 4)
    h += "\x05\x00"
         "extra"s;
  if (o.flags & 8) h += "name.txt\0"s;
  if (o.flags & 16) h += "a comment\0"s;
  if (o.flags & 2) {
    const uint32_t crc =
        (crc32(0, reinterpret_cast<const Bytef*>(h.data()), static_cast<uInt>(h.size())) + o.hcrc_delta) & 0xFFFF;
    h.push_back(static_cast<char>(crc & 0xFF));
    h.push_back(static_cast<char>(crc >> 8));
  }
  h += raw_deflate(data, o.level);
  put_le32(h, crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())) + o.crc_delta);
  put_le32(h, static_cast<uint32_t>(data.size()) + o.size_delta);
  return h;
}

std::string zstd_frame(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

std::string random_text(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  static const char* words[] = {"alpha ", "beta ", "gamma\n", "delta ", "\xc3\xa9t\xc3\xa9 ", "x", "{\"text\": 1}\n"};
  std::string s;
  while (s.size() < n) {
    if (rng() % 16 == 0) s.push_back(static_cast<char>(rng() % 256));  // some incompressible bytes
    else s += words[rng() % 7];
  }
  s.resize(n);
  return s;
}

class InputFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quorvel-input-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // Whole decompressed contents through open_input_file, or the error text prefixed "!".
  static std::string open_text(const std::string& path) {
    auto r = open_input_file(path);
    if (!r.ok()) return "!" + r.error().text;
    return std::string(r.value().view());
  }

  // The same through the piece reader of the pipelined road, in pieces of `want` bytes.
  static std::string piece_text(const std::string& path, size_t want = 4096) {
    const Compression c = classify_path(path).compression;
    auto d = c == Compression::Gzip   ? PieceReader::open_gzip(path)
             : c == Compression::Zstd ? PieceReader::open_zstd(path)
                                      : PieceReader::open_plain(path);
    if (!d.ok()) return "!" + d.error().text;
    ByteBlock out;
    for (;;) {
      auto n = d.value().append_next(out, want);
      if (!n.ok()) return "!" + n.error().text;
      if (n.value() == 0) return std::string(out.view());
    }
  }

  // The same through the runs of a member chain (members at least `min_run` bytes apart
  // start runs), read as the pipelined road reads them: each run by its own thread, or one
  // after the other. The
  // first failed run's error, else the bytes of the runs in order; with `runs`, how many
  // there were.
  static std::string gzip_chain_text(const std::string& path, uint64_t min_run, bool side_by_side,
                                     size_t* runs = nullptr) {
    return runs_text(PieceReader::open_gzip_runs(path, 0, min_run), side_by_side, runs);
  }

  static std::string runs_text(IoResult<std::vector<PieceReader>> opened, bool side_by_side, size_t* runs,
                               size_t want = 4096) {
    if (!opened.ok()) return "!" + opened.error().text;
    std::vector<PieceReader>& r = opened.value();
    if (runs) *runs = r.size();
    std::vector<ByteBlock> bytes(r.size());
    std::vector<std::string> error(r.size());
    auto read = [&](size_t k) {
      for (;;) {
        auto got = r[k].append_next(bytes[k], want);
        if (!got.ok()) error[k] = got.error().text;
        if (!got.ok() || got.value() == 0) return;
      }
    };
    if (side_by_side) {
      std::vector<std::thread> threads;
      for (size_t k = 0; k < r.size(); ++k) threads.emplace_back(read, k);
      for (std::thread& t : threads) t.join();
    } else {
      for (size_t k = 0; k < r.size(); ++k) read(k);
    }
    std::string text;
    for (size_t k = 0; k < r.size(); ++k) {
      if (!error[k].empty()) return "!" + error[k];
      text += bytes[k].view();
    }
    return text;
  }

  static size_t mappings_of(const std::string& dir) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    size_t n = 0;
    while (std::getline(maps, line)) n += line.find(dir) != std::string::npos;
    return n;
  }

  std::string dir_;
};

}  // namespace

TEST(InputPaths, Classify) {
  struct Case {
    std::string path;
    PathClass expect;
  } cases[] = {
      {"a.jsonl.zst", {true, Compression::Zstd}},
      {"a.jsonl.zstd", {true, Compression::Zstd}},
      {"a.jsonl.gz", {true, Compression::Gzip}},
      {"a.zst.jsonl", {true, Compression::None}},
      {"a.JSONL", {false, Compression::None}},
      {"a.jsonl.GZ", {false, Compression::None}},
      {"a.tar.gz", {false, Compression::Gzip}},
      {"a.gzip", {false, Compression::None}},
      {"a.jsonl.gz.zst", {false, Compression::Zstd}},
      {".gz", {false, Compression::Gzip}},
      {".zst", {false, Compression::Zstd}},
      {".zstd", {false, Compression::Zstd}},
      {"gz", {false, Compression::None}},
      {"a", {false, Compression::None}},
      {".jsonl", {true, Compression::None}},
      {"dir/a.jsonl/", {true, Compression::None}},
      {"dir/a.jsonl/.", {true, Compression::None}},
      {"dir/a.jsonl/./", {true, Compression::None}},
      {"dir/..", {false, Compression::None}},
      {"", {false, Compression::None}},
      {"/", {false, Compression::None}},
      {".", {false, Compression::None}},
      {"corpus/x.jsonl.zst", {true, Compression::Zstd}},
      {"x.jsonl\xff.gz", {false, Compression::None}},
      {"\xff/a.jsonl", {true, Compression::None}},  // only the last component must be UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(classify_path(c.path), c.expect) << c.path;
  EXPECT_STREQ(compression_name(Compression::None), "None");
  EXPECT_STREQ(compression_name(Compression::Gzip), "Gzip");
  EXPECT_STREQ(compression_name(Compression::Zstd), "Zstd");
}

TEST_F(InputFiles, PlainFilesAreReadNotMapped) {
  const std::string text = random_text(100000, 1);
  auto r = open_input_file(write("a.txt", text));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().view(), text);
  EXPECT_EQ(mappings_of(dir_), 0u);
  // Pieces on the pool: past the size where a file is read in parallel, its bytes exactly.
  const std::string big = random_text((40 << 20) + 12345, 9);
  for (bool parallel : {false, true}) {
    auto whole = read_file(write("big.txt", big), parallel);
    ASSERT_TRUE(whole.ok());
    EXPECT_TRUE(whole.value().view() == big);
  }
  // The piece reader of the pipelined road gives the same bytes whatever the piece size.
  for (size_t want : {size_t{1} << 20, size_t{3} << 20, size_t{64} << 20}) {
    EXPECT_TRUE(piece_text(dir_ + "/big.txt", want) == big) << want;
  }
  EXPECT_EQ(piece_text(dir_ + "/a.txt", 1), text);

  auto empty = open_input_file(write("empty.jsonl", ""));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value().size(), 0u);
  EXPECT_EQ(piece_text(dir_ + "/empty.jsonl"), "");

  fs::create_directory(dir_ + "/d.gz");
  fs::create_directory(dir_ + "/d.jsonl");
  const std::pair<std::string, std::string> errors[] = {
      {dir_ + "/missing.txt", "!No such file or directory (os error 2)"},
      {dir_, "!Is a directory (os error 21)"},
      {dir_ + "/d.gz", "!Is a directory (os error 21)"},
      {dir_ + "/d.jsonl", "!Is a directory (os error 21)"},
      {"a\0b.txt"s, "!file name contained an unexpected NUL byte"},
  };
  for (const auto& [path, error] : errors) {
    EXPECT_EQ(open_text(path), error) << path;
    EXPECT_EQ(piece_text(path), error) << path;
  }
  // Files that are no regular file are read to their end, as a reader of them would.
  EXPECT_EQ(open_text("/dev/null"), "");
  EXPECT_EQ(piece_text("/dev/null"), "");
  EXPECT_NE(open_text("/proc/self/stat"), "");
  EXPECT_NE(piece_text("/proc/self/stat"), "");
}

TEST_F(InputFiles, PipesAreReadToTheirEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string text = random_text(300000, 4);  // more than a pipe holds
  std::thread writer([&] {
    for (size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(fds[1], text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  auto r = read_open_file(fds[0], true);
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().view() == text);

  // A named pipe through the piece reader, in pieces larger and smaller than what it holds.
  const std::string fifo = dir_ + "/pipe.jsonl";
  for (size_t want : {size_t{1000}, size_t{1} << 20}) {
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread fifo_writer([&] { std::ofstream(fifo, std::ios::binary) << text; });
    EXPECT_TRUE(piece_text(fifo, want) == text) << want;
    fifo_writer.join();
    fs::remove(fifo);
  }
}

// A named pipe opened before its writer: the open does not wait (nothing could stop it
// there), and the first read waits for the writer instead, so that a writer that comes late
// is read from its first byte, one that comes and closes at once gives an empty file, and
// a read that nobody wants any more stops while no writer has come.
TEST_F(InputFiles, NamedPipesOpenedBeforeTheirWriter) {
  const std::string text = random_text(300000, 5);
  struct Case {
    const char* name;
    std::string sent;  // the bytes the writer sends (compressed for .gz and .zst)
    std::string want;
  };
  const std::vector<Case> cases = {
      {"late.txt", text, text},
      {"late.txt.gz", gzip_member(text), text},
      {"late.txt.zst", zstd_frame(text), text},
      {"empty.txt", "", ""},
  };
  using Read = std::string (*)(const std::string&);
  const std::vector<std::pair<const char*, Read>> readers = {
      {"whole", [](const std::string& p) { return open_text(p); }},
      {"pieces", [](const std::string& p) { return piece_text(p); }},
  };
  for (const Case& c : cases) {
    for (const auto& [reader, read] : readers) {
      const std::string fifo = dir_ + "/" + c.name;
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      std::atomic<bool> writer_came{false};
      std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        writer_came = true;
        for (size_t at = 0; fd >= 0 && at < c.sent.size();) {
          const ssize_t n = ::write(fd, c.sent.data() + at, std::min<size_t>(c.sent.size() - at, 7000));
          if (n <= 0) break;
          at += static_cast<size_t>(n);
        }
        if (fd >= 0) ::close(fd);
      });
      EXPECT_TRUE(read(fifo) == c.want) << c.name << ", " << reader;
      writer.join();
      EXPECT_TRUE(writer_came);
      fs::remove(fifo);
    }
  }

  // A writer that comes after a while frees a reader stuck where nothing can stop it, so
  // that such a fault fails the test rather than hanging it.
  const std::string fifo = dir_ + "/nobody.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto free_after = [&](std::atomic<bool>& done, std::atomic<bool>& freed) {
    for (int k = 0; k < 1000 && !done; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!done) {
      freed = true;
      ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    }
  };

  // The open returns before any writer has come.
  {
    std::atomic<bool> done{false}, freed{false};
    std::thread watchdog([&] { free_after(done, freed); });
    auto fd = input_detail::open_read_only(fifo);
    done = true;
    watchdog.join();
    ASSERT_TRUE(fd.ok());
    ::close(fd.value());
    EXPECT_FALSE(freed) << "the open waited for a writer";
  }

  // A read that waits for a writer who never comes stops once it is no longer wanted.
  for (const std::string_view reader : {"whole", "pieces"}) {
    ReadCancel cancel;
    std::atomic<bool> done{false}, freed{false};
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      cancel.cancel();
      free_after(done, freed);
    });
    std::string got;
    if (reader == "whole") {
      auto r = open_input_file(fifo, &cancel);
      got = r.ok() ? std::string(r.value().view()) : r.error().text;
    } else {
      auto r = PieceReader::open_plain(fifo, &cancel);
      ASSERT_TRUE(r.ok());
      ByteBlock out;
      auto n = r.value().append_next(out, 4096);
      got = n.ok() ? std::string(out.view()) : n.error().text;
    }
    done = true;
    canceller.join();
    EXPECT_EQ(got, input_detail::READ_CANCELLED) << reader;
  }
}

TEST_F(InputFiles, Gzip) {
  const std::string big = random_text(300000, 2);  // several 32 KiB input and 8 KiB output buffers
  const std::string fake_header = "data \x1f\x8b\x08\x00\x01\x02\x03\x04\x00\x03 more data"s;
  const std::string inner = "data " + gzip_member("inner") + " more data";
  const std::string bad_code = "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x4b\x1c\x03\x00"s + std::string(8, '\0');
  struct Case {
    const char* name;
    std::string file;
    std::string expect;  // contents, or "!" and the error text
  } cases[] = {
      {"one member", gzip_member("hello\n"), "hello\n"},
      {"all header fields", gzip_member("fields", {.flags = 4 | 8 | 16 | 2}), "fields"},
      {"large member", gzip_member(big), big},
      {"every member is read", gzip_member("first ") + gzip_member("") + gzip_member(big), "first " + big},
      {"empty member", gzip_member(""), ""},
      {"empty file", "", "!invalid gzip header"},
      {"not gzip", "plain text, long enough to look like a header", "!invalid gzip header"},
      {"only the magic", "\x1f\x8b", "!invalid gzip header"},
      {"method 7", gzip_member("x", {.method = 7}), "!invalid gzip header"},
      {"reserved flag", gzip_member("x", {.flags = 0x20}), "!invalid gzip header"},
      {"header CRC", gzip_member("x", {.flags = 2, .hcrc_delta = 1}),
       "!corrupt gzip stream does not have a matching checksum"},
      {"data CRC", gzip_member("data", {.crc_delta = 1}), "!corrupt gzip stream does not have a matching checksum"},
      {"length", gzip_member("data", {.size_delta = 1}), "!corrupt gzip stream does not have a matching checksum"},
      {"second member CRC", gzip_member("a") + gzip_member("b", {.crc_delta = 7}),
       "!corrupt gzip stream does not have a matching checksum"},
      {"corrupt deflate", "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x07\x00\x00\x00"s, "!corrupt deflate stream"},
      {"garbage after a member", gzip_member("ok") + "trailing", "!invalid gzip header"},
      {"zero padding after the last member", gzip_member("ok") + gzip_member("!") + std::string(8, '\0'), "ok!"},
      {"long zero padding", gzip_member(big) + std::string(100000, '\0'), big},
      {"zero padding, then garbage", gzip_member("ok") + std::string(40000, '\0') + "x", "!invalid gzip header"},
      {"zero padding, then a member", gzip_member("ok") + std::string(3, '\0') + gzip_member("b"),
       "!invalid gzip header"},
      {"only zero bytes", std::string(20, '\0'), "!invalid gzip header"},
      {"second header cut short", gzip_member("ok") + "\x1f\x8b\x08", "!invalid gzip header"},
      {"trailer cut short after a second member",
       gzip_member("a") + gzip_member("b").substr(0, gzip_member("b").size() - 3), "!unexpected end of file"},
      // Bytes inside a member that look like a member's start (runs of a member chain
      // begin there, and must give way to the member around them).
      {"a header inside a member", gzip_member(fake_header, {.level = 0}) + gzip_member("next"), fake_header + "next"},
      {"a whole member inside a member", gzip_member(inner, {.level = 0}) + gzip_member("b") + gzip_member("c"),
       inner + "bc"},
      {"a header inside the last member", gzip_member("a") + gzip_member(fake_header, {.level = 0}), "a" + fake_header},
      {"a header inside a damaged member", gzip_member(fake_header, {.crc_delta = 1, .level = 0}) + gzip_member("b"),
       "!corrupt gzip stream does not have a matching checksum"},
      // A fixed-code block of "a" and length code 286, which no valid stream holds (zlib
      // refuses it; libdeflate would read it as length 258), and a trailer that matches
      // neither.
      {"length code 286", bad_code, "!corrupt deflate stream"},
      {"length code 286 in a second member", gzip_member("a") + bad_code, "!corrupt deflate stream"},
      {"length code 286, the trailer of libdeflate's reading", bad_code.substr(0, 14) + "\x56\xfa\xc2\x34\x03\x01\x00\x00"s,
       "!corrupt deflate stream"},
  };
  for (const auto& c : cases) {
    const std::string path = write("f.gz", c.file);
    EXPECT_EQ(open_text(path), c.expect) << c.name;
    EXPECT_EQ(piece_text(path), c.expect) << c.name;
    for (bool side_by_side : {false, true})
      EXPECT_EQ(gzip_chain_text(path, 0, side_by_side), c.expect) << c.name << " " << side_by_side;
  }
  // Runs start wherever members seem to start, at least the given number of bytes apart.
  const std::string large = gzip_member(big);
  write("m.gz", large + gzip_member("a") + large + gzip_member("b"));
  for (const auto& [min_run, runs] : {std::pair<uint64_t, size_t>{0, 4}, {100, 3}, {large.size() + 100, 2}}) {
    size_t got = 0;
    EXPECT_EQ(gzip_chain_text(dir_ + "/m.gz", min_run, true, &got), big + "a" + big + "b") << min_run;
    EXPECT_EQ(got, runs) << min_run;
  }

  // Truncated anywhere inside the deflate data or the trailer.
  const std::string member = gzip_member(big);
  for (size_t cut : {size_t{11}, member.size() / 2, member.size() - 8, member.size() - 1}) {
    EXPECT_EQ(open_text(write("cut.gz", member.substr(0, cut))), "!unexpected end of file") << cut;
    EXPECT_EQ(piece_text(dir_ + "/cut.gz"), "!unexpected end of file") << cut;
    EXPECT_EQ(gzip_chain_text(dir_ + "/cut.gz", 0, true), "!unexpected end of file") << cut;
    write("cut2.gz", gzip_member("a") + member.substr(0, cut));
    EXPECT_EQ(gzip_chain_text(dir_ + "/cut2.gz", 0, true), "!unexpected end of file") << cut;
  }
  // A device can be read once only, a small file is not worth cutting, and one member is
  // never cut: one run.
  for (const auto& [one, min_bytes] : {std::pair<std::string, uint64_t>{"/dev/null", 1000},
                                       {write("small.gz", gzip_member("small")), 1000},
                                       {write("one.gz", gzip_member(big)), 0}}) {
    auto runs = PieceReader::open_gzip_runs(one, min_bytes, 0);
    ASSERT_TRUE(runs.ok()) << one;
    EXPECT_EQ(runs.value().size(), 1u) << one;
  }
  // A device that never ends fails at its first bytes instead of being read whole first:
  // every road reads a .gz that is no regular file as a stream.
  fs::create_symlink("/dev/zero", dir_ + "/zeros.gz");
  EXPECT_EQ(open_text(dir_ + "/zeros.gz"), "!invalid gzip header");
  EXPECT_EQ(piece_text(dir_ + "/zeros.gz"), "!invalid gzip header");
  EXPECT_EQ(gzip_chain_text(dir_ + "/zeros.gz", 0, false), "!invalid gzip header");
  // zlib's own gzip output reads back.
  gzFile gz = gzopen((dir_ + "/z.gz").c_str(), "wb9");
  gzwrite(gz, big.data(), static_cast<unsigned>(big.size()));
  gzclose(gz);
  EXPECT_EQ(open_text(dir_ + "/z.gz"), big);
}

TEST_F(InputFiles, Zstd) {
  const std::string big = random_text(700000, 3);
  const std::string frame = zstd_frame(big);
  const std::string skippable =
      "\x50\x2a\x4d\x18\x03\x00\x00\x00"
      "abc"s;
  // 20000 bytes in a frame whose header says 5000 (a two-byte content size of a single
  // segment): zstd names this by the room it decodes into, which differs between readers.
  std::string overlong = zstd_frame(random_text(20000, 4));
  ASSERT_EQ(static_cast<uint8_t>(overlong[4]), 0x60);
  overlong[5] = static_cast<char>((5000 - 256) & 0xFF);
  overlong[6] = static_cast<char>((5000 - 256) >> 8);
  // 30 bytes in a frame whose one-byte content size says 200.
  std::string short_frame = zstd_frame(std::string(30, 'x') + "y");
  ASSERT_EQ(static_cast<uint8_t>(short_frame[4]) & 0xE0, 0x20);
  short_frame[5] = static_cast<char>(200);
  // A single-segment frame of one empty raw block whose two-byte content size says 22784.
  const std::string empty_claims = "\x28\xb5\x2f\xfd\x60\x00\x58\x01\x00\x00"s;
  // A frame of the legacy format 0.7 (a raw block, then the last block) whose one-byte
  // content size says 9 for its 6 bytes: a libzstd built with legacy support reads it and
  // checks no size, the readers as it does.
  const std::string legacy = "\x27\xb5\x2f\xfd\x20\x09\x40\x00\x06legacy\xc0\x00\x00"s;
  char room[16];
  const size_t legacy_read = ZSTD_decompress(room, sizeof room, legacy.data(), legacy.size());
  const std::string legacy_expect =
      ZSTD_isError(legacy_read) ? "!Unknown frame descriptor" : std::string(room, legacy_read) + " and now";
  // 300 bytes in a frame whose window descriptor asks for 1 GiB, over libzstd's limit.
  const std::string wide = "\x28\xb5\x2f\xfd\x40\xa0\x2c\x00\x61\x09\x00"s + std::string(300, 'x');
  // A frame of unknown size (libzstd sizes its buffer by the window), then one whose header
  // says 305 bytes, with a raw block of 85632 of which 371 are there.
  const std::string past_size = "\x28\xb5\x2f\xfd\x00\x58\x31\x00\x00" "first\n"
                                "\x28\xb5\x2f\xfd\x40\x58\x31\x00\x00\x74\x0a"s + std::string(371, 'x');
  struct Case {
    const char* name;
    std::string file;
    std::string expect;
  } cases[] = {
      {"one frame", zstd_frame("hello\n"), "hello\n"},
      {"legacy frame", legacy + zstd_frame(" and now"), legacy_expect},
      {"large frame", frame, big},
      {"frames one after another", zstd_frame("one ") + zstd_frame("") + frame, "one " + big},
      {"skippable frame", skippable + zstd_frame("after"), "after"},
      {"empty file", "", "!incomplete frame"},
      {"cut inside a frame", frame.substr(0, frame.size() / 2), "!incomplete frame"},
      {"cut after the frame header", frame.substr(0, 6), "!incomplete frame"},
      {"second frame cut", zstd_frame("a") + frame.substr(0, 100), "!incomplete frame"},
      {"not zstd", "plain text that is no frame", "!Unknown frame descriptor"},
      {"garbage after a frame", zstd_frame("ok") + "garbage!", "!Unknown frame descriptor"},
      {"more data than the header says", overlong, "!Data corruption detected"},
      {"the same after a larger frame", frame + overlong, "!Data corruption detected"},
      // Less than the header says, which libzstd checks only when it decodes the frame
      // whole: decoded block by block (little room) the file was read on, or failed on
      // the garbage after it.
      {"less data than the header says", short_frame + zstd_frame("next"), "!Data corruption detected"},
      {"the same with garbage after", zstd_frame("") + short_frame + "thi?rd\n", "!Data corruption detected"},
      {"an empty frame that claims bytes", empty_claims + zstd_frame("next"), "!Data corruption detected"},
      // Refused on every road, as libzstd refuses it block by block; it read it whole into
      // room for its content size (the whole-file road) and refused it in smaller pieces.
      {"a window over the limit", zstd_frame("a") + wide, "!Frame requires too much memory for decoding"},
      {"the same, damaged", "\x28\xb5\x2f\xfd\x50\xa0\xa0\xaa\xb3\xfc\x7e\x00\x00\x73\xfd\x24\x00"s,
       "!Frame requires too much memory for decoding"},
      // Past its size before the file ends: damaged, on the runs too (a fresh decoder).
      {"more data than the header says, cut short", past_size, "!Data corruption detected"},
      // Its size and its checksum both wrong: named by the size, as when decoded whole.
      {"size and checksum wrong", "\x28\xb5\x2f\xfd\x64\x20\x21\x01\x00\x00\x00\x00\x00\x00\x09\xff\xff\x00"s,
       "!Data corruption detected"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open_text(write("f.zst", c.file)), c.expect) << c.name;
    EXPECT_EQ(open_text(write("f.zstd", c.file)), c.expect) << c.name;
    for (size_t want : {size_t{1}, size_t{65536}}) EXPECT_EQ(piece_text(dir_ + "/f.zst", want), c.expect) << c.name;
    // Every frame a run of its own.
    EXPECT_EQ(runs_text(PieceReader::open_zstd_runs(dir_ + "/f.zst", 1), false, nullptr), c.expect) << c.name;
  }
}

TEST_F(InputFiles, ReadersStreamLinesAndSmallReads) {
  // Lines of growing length cross the 8 KiB read buffer at every phase.
  std::string text;
  for (int i = 0; i < 2000; ++i) text += std::string(i % 97, 'a' + i % 26) + "\n";
  text += "no newline at the end";
  for (const bool gz : {true, false}) {
    const std::string path = gz ? write("lines.gz", gzip_member(text.substr(0, 5000)) + gzip_member(text.substr(5000)))
                                : write("lines.zst", zstd_frame(text));
    auto reader = gz ? open_gzip_reader(path) : open_zstd_reader(path);
    ASSERT_TRUE(reader.ok());
    std::string all, line;
    for (;;) {
      line.clear();
      auto n = reader.value().read_until('\n', line);
      ASSERT_TRUE(n.ok());
      if (n.value() == 0) break;
      EXPECT_EQ(n.value(), line.size());
      EXPECT_TRUE(line.back() == '\n' || all.size() + line.size() == text.size());
      all += line;
    }
    EXPECT_EQ(all, text);

    auto again = gz ? open_gzip_reader(path) : open_zstd_reader(path);
    ASSERT_TRUE(again.ok());
    std::string out;
    uint8_t buf[37];
    for (;;) {
      auto n = again.value().read(buf, sizeof buf);
      ASSERT_TRUE(n.ok());
      if (n.value() == 0) break;
      out.append(reinterpret_cast<char*>(buf), n.value());
    }
    EXPECT_EQ(out, text);
  }
  // Errors are sticky.
  auto bad = open_zstd_reader(write("bad.zst", "garbage"));
  ASSERT_TRUE(bad.ok());
  uint8_t b[16];
  for (int k = 0; k < 2; ++k) {
    auto n = bad.value().read(b, sizeof b);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().text, "Unknown frame descriptor");
  }
  EXPECT_EQ(open_gzip_reader(dir_ + "/none.gz").error().text, "No such file or directory (os error 2)");
  EXPECT_EQ(open_zstd_reader(dir_ + "/none.zst").error().text, "No such file or directory (os error 2)");
}

TEST_F(InputFiles, SourceLists) {
  const std::string a = write("a.txt", "plain"), b = write("b.jsonl.gz", gzip_member("{\"text\": \"g\"}\n")),
                    c = write("c.zst", zstd_frame("zstd"));
  for (bool parallel : {false, true}) {
    const std::vector<std::string> paths = {a, b, c, a};
    auto r = open_source_files(paths, parallel);
    ASSERT_TRUE(r.ok());
    const auto& bufs = r.value();
    ASSERT_EQ(bufs.size(), 4u);
    EXPECT_EQ(bufs[0].view(), "plain");
    EXPECT_EQ(bufs[1].view(), "{\"text\": \"g\"}\n");
    EXPECT_EQ(bufs[2].view(), "zstd");
    EXPECT_EQ(bufs[3].view(), "plain");
    EXPECT_EQ(open_source_files({}, parallel).value().size(), 0u);
  }
  const std::string m1 = dir_ + "/missing-1", m2 = dir_ + "/missing-2";
  const std::string enoent = ": No such file or directory (os error 2)";
  {
    const std::vector<std::string> paths = {a, m1, m2};
    // The first failing path in order, serially and in parallel alike.
    for (bool parallel : {false, true}) {
      for (int round = 0; round < 20; ++round) {
        auto r = open_source_files(paths, parallel);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, InputError::Kind::OsError);
        EXPECT_EQ(r.error().message, m1 + enoent);
      }
    }
  }
  const std::vector<std::string> texts = {write("t.zst", zstd_frame("abc").substr(0, 3)), dir_ + "/\xff\xfe.txt"};
  EXPECT_EQ(open_source_files({&texts[0], 1}, false).error().message, texts[0] + ": incomplete frame");
  EXPECT_EQ(open_source_files({&texts[1], 1}, true).error().message, dir_ + "/\xef\xbf\xbd\xef\xbf\xbd.txt" + enoent);

  std::vector<std::string> many(64, a);
  many[40] = m1;
  for (bool parallel : {false, true}) EXPECT_FALSE(open_source_files(many, parallel).ok());
}

TEST(SeparatorPieces, Cases) {
  struct Case {
    std::string text, sep;
    std::vector<std::string> pieces;
  } cases[] = {
      {"aSEPb", "SEP", {"a", "b"}},
      {"SEPaSEPSEPbSEP", "SEP", {"a", "b"}},
      {"SEP", "SEP", {}},
      {"", "SEP", {}},
      {"abc", "", {"abc"}},
      {"", "", {}},
      {"aaa", "aa", {"a"}},
      {"aaaa", "aa", {}},
      {"xSE", "SEP", {"xSE"}},
      {"no separator here", "|", {"no separator here"}},
      {"a\n\n\nb\n\n", "\n\n", {"a", "\nb"}},
  };
  for (const auto& c : cases) {
    SeparatorPieces it(c.text, c.sep);
    std::vector<std::string> got;
    while (auto p = it.next()) {
      EXPECT_FALSE(p->empty());
      got.emplace_back(*p);
    }
    EXPECT_EQ(got, c.pieces) << c.text;
    EXPECT_FALSE(it.next());
  }
}

TEST(SeparatorPieces, SubRangesNeverLookPastTheirEnd) {
  const std::string text = "one<|>two<|>three";
  struct Case {
    size_t start, end;
    std::vector<std::string> pieces;
  } cases[] = {
      {0, text.size(), {"one", "two", "three"}},
      {3, 12, {"two"}},
      {0, 5, {"one<|"}},  // the range ends inside an occurrence: its part joins the rest
      {4, 4, {}},
      {5, 17, {">two", "three"}},
  };
  for (const auto& c : cases) {
    SeparatorPieces it(text, "<|>", c.start, c.end);
    std::vector<std::string> got;
    while (auto p = it.next()) {
      EXPECT_GE(p->data(), text.data() + c.start);
      EXPECT_LE(p->data() + p->size(), text.data() + c.end);
      got.emplace_back(*p);
    }
    EXPECT_EQ(got, c.pieces) << c.start << ".." << c.end;
  }
}
