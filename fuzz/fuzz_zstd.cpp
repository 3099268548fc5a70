// The zstd roads against libzstd's own streaming decoder on the same bytes: the
// whole-file reader, the piece reader and the runs cut at every frame end must give its
// bytes, or all refuse where it refuses, with one error text among themselves. Before a
// fault, the stream and the runs must settle the same bytes; those are not asked of
// libzstd, whose output inside a damaged frame depends on its buffers (the readers count a
// fault from its frame's start).
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>
#include <zstd_errors.h>

#include <optional>
#include <string>
#include <vector>

#include "fuzz_util.hpp"
#include "input/decompress.hpp"
#include "input/input.hpp"

using namespace quorvel;
using fuzz::Outcome;

namespace {

// libzstd's two readings of a .zst file: frames (skippable ones too) one after another up
// to its end, which must not fall inside a frame; an empty file is refused. Decoding it
// whole checks each frame's content size; its streaming decoder (1.5.4) skips that check
// for a frame it decodes block by block, and on some damaged files the two disagree. Where
// they agree, the readers must give their outcome.
std::optional<std::string> zstd_whole(const uint8_t* p, size_t n) {
  if (n == 0) return std::nullopt;
  // 4 KiB of input decode to at most about 175 MB (run-length blocks).
  for (size_t cap = size_t{1} << 16;; cap *= 4) {
    std::string out(cap, '\0');
    const size_t r = ZSTD_decompress(out.data(), cap, p, n);
    if (!ZSTD_isError(r)) {
      out.resize(r);
      return out;
    }
    if (ZSTD_getErrorCode(r) != ZSTD_error_dstSize_tooSmall || cap >= (size_t{1} << 28)) return std::nullopt;
  }
}

std::optional<std::string> zstd_streamed(const uint8_t* p, size_t n) {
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

// Whether a frame of the current format asks for a window over libzstd's default limit,
// which its streaming decoder refuses block by block but not always whole (see
// zstd_reader.cpp): the readers refuse such a file on every road.
bool window_over_limit(const uint8_t* p, size_t n) {
  while (n > 0) {
    ZSTD_frameHeader h;
    if (ZSTD_getFrameHeader(&h, p, n) == 0 && h.frameType == ZSTD_frame &&
        h.windowSize > (uint64_t{1} << ZSTD_WINDOWLOG_LIMIT_DEFAULT) + 1)
      return true;
    const size_t size = ZSTD_findFrameCompressedSize(p, n);
    if (ZSTD_isError(size)) return false;
    p += size;
    n -= size;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = fuzz::write_input("in.zst", data, size);
  const Outcome whole = fuzz::read_whole(path);
  const Outcome stream = fuzz::read_pieces(PieceReader::open_zstd(path));
  const Outcome runs = fuzz::read_runs(PieceReader::open_zstd_runs(path, 0));
  fuzz::expect_same("stream and whole file", stream, whole);
  fuzz::expect_same("runs of frames and whole file", runs, whole);
  fuzz::expect_same_before("stream and runs of frames", stream, runs);
  const bool over = window_over_limit(data, size);
  const std::optional<std::string> reference = over ? std::nullopt : zstd_whole(data, size);
  if (over || reference == zstd_streamed(data, size)) fuzz::expect_reference("libzstd and the readers", reference, whole);
  return 0;
}
