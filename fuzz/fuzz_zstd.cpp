// The zstd roads against libzstd's own streaming decoder on the same bytes: the
// whole-file reader, the piece reader and the runs cut at every frame end must give its
// bytes, or all refuse where it refuses, with one error text among themselves.
#include <zstd.h>

#include <optional>
#include <string>
#include <vector>

#include "fuzz_util.hpp"
#include "input/decompress.hpp"
#include "input/input.hpp"

using namespace quorvel;
using fuzz::Outcome;

namespace {

// libzstd's reading of a .zst file: frames (skippable ones too) one after another, up to
// the end of the input, which must not fall inside a frame; an empty file is refused.
std::optional<std::string> zstd_reference(const uint8_t* p, size_t n) {
  if (n == 0) return std::nullopt;
  ZSTD_DCtx* d = ZSTD_createDCtx();
  ZSTD_inBuffer in{p, n, 0};
  std::string out;
  size_t rc = 0;
  bool ok = true;
  while (ok) {
    uint8_t buf[16384];
    ZSTD_outBuffer o{buf, sizeof buf, 0};
    rc = ZSTD_decompressStream(d, &o, &in);
    if (ZSTD_isError(rc)) ok = false;
    out.append(reinterpret_cast<char*>(buf), o.pos);
    if (in.pos == n && o.pos < o.size) break;
  }
  ZSTD_freeDCtx(d);
  if (!ok || rc != 0) return std::nullopt;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = fuzz::write_input("in.zst", data, size);
  auto read = open_input_file(path);
  const Outcome whole = read.ok() ? Outcome{true, std::string(read.value().view())} : Outcome{false, read.error().text};
  fuzz::expect_same("stream and whole file", fuzz::read_pieces(PieceReader::open_zstd(path)), whole);
  fuzz::expect_same("runs of frames and whole file", fuzz::read_runs(PieceReader::open_zstd_runs(path, 0)), whole);
  const std::optional<std::string> reference = zstd_reference(data, size);
  fuzz::expect_same("libzstd and the readers", reference ? Outcome{true, *reference} : Outcome{false, "(refused)"},
                    whole.ok ? whole : Outcome{false, "(refused)"});
  return 0;
}
