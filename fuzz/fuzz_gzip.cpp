// The gzip roads against zlib on the same bytes: the whole-file reader, the piece reader
// (the stream) and the runs of a member chain cut at every header-like offset must give
// zlib's bytes, or all refuse where zlib refuses, with one error text among themselves.
#include <zlib.h>

#include <optional>
#include <string>
#include <vector>

#include "fuzz_util.hpp"
#include "input/decompress.hpp"
#include "input/input.hpp"

using namespace quorvel;
using fuzz::Outcome;

namespace {

// zlib's reading of a .gz file: members one after another; zero bytes after a member end
// the file (padding), anything else must start another member. On a refusal, `before`
// gets what zlib gave before it.
std::optional<std::string> zlib_gunzip(const uint8_t* p, size_t n, std::string& before) {
  std::string& out = before;
  size_t pos = 0;
  for (bool first = true;; first = false) {
    if (!first) {
      size_t z = pos;
      while (z < n && p[z] == 0) ++z;
      if (z == n) return out;
      if (z != pos) return std::nullopt;
    }
    z_stream zs{};
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) std::abort();
    zs.next_in = const_cast<Bytef*>(p + pos);
    zs.avail_in = static_cast<uInt>(n - pos);
    int rc;
    do {
      uint8_t buf[16384];
      zs.next_out = buf;
      zs.avail_out = sizeof buf;
      rc = inflate(&zs, Z_NO_FLUSH);
      out.append(reinterpret_cast<char*>(buf), sizeof buf - zs.avail_out);
    } while (rc == Z_OK || (rc == Z_BUF_ERROR && zs.avail_out == 0));
    pos = n - zs.avail_in;
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = fuzz::write_input("in.gz", data, size);
  const Outcome whole = fuzz::read_whole(path);
  const Outcome stream = fuzz::read_pieces(PieceReader::open_gzip(path));
  // Runs that decode ahead a few bytes at a time, so that the chain's waiting is crossed.
  const Outcome chain = fuzz::read_runs(PieceReader::open_gzip_runs(path, 0, 0, 7));
  fuzz::expect_same("stream and whole file", stream, whole);
  fuzz::expect_same("member chain and whole file", chain, whole);
  std::string before;
  const std::optional<std::string> reference = zlib_gunzip(data, size, before);
  fuzz::expect_reference("zlib and the readers", reference, whole);
  // Before a fault, the bytes zlib gives: inflate's output does not depend on how its calls
  // are cut.
  fuzz::expect_same_before("zlib and the stream", Outcome{false, "", before}, stream);
  fuzz::expect_same_before("zlib and the member chain", Outcome{false, "", before}, chain);
  return 0;
}
