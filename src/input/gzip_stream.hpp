// The gzip stream reader: every member decoded in order by zlib's inflate through a 32 KiB
// input buffer, each header checked as its bytes arrive and each trailer compared. It
// reads one-member files, pipes, devices and small files; the member chain shares its
// header and trailer checks.
#pragma once
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "input/decompress.hpp"
#include "input/file_read.hpp"
#include "input/io_error.hpp"

namespace quorvel::input_detail {

inline constexpr const char* GZIP_HEADER_ERROR = "invalid gzip header";
inline constexpr const char* GZIP_CHECKSUM_ERROR = "corrupt gzip stream does not have a matching checksum";
inline constexpr const char* DEFLATE_ERROR = "corrupt deflate stream";
inline constexpr const char* TRUNCATED_ERROR = "unexpected end of file";

// The input buffer of a gzip decoder.
inline constexpr size_t GZIP_INPUT_BYTES = 32768;

// RFC 1952 member header: magic, method 8, flags, mtime, xfl, os, then the optional
// extra field, name, comment and header CRC. A header cut short by the end of the input is
// a bad header. next() gives the next byte, -1 at the end of the input, -2 on an I/O error
// (then in `io`).
template <class NextByte>
std::optional<IoError> parse_gzip_header(NextByte&& next, const IoError& io) {
  uLong hcrc = crc32_z(0, nullptr, 0);
  bool eof = false;
  auto byte = [&]() -> int {
    const int b = next();
    if (b == -1) eof = true;
    if (b >= 0) {
      const uint8_t c = static_cast<uint8_t>(b);
      hcrc = crc32_z(hcrc, &c, 1);
    }
    return b;
  };
  auto bad = [&]() -> std::optional<IoError> {
    if (!eof && !io.text.empty()) return io;  // an I/O error while reading the header
    return IoError::message(GZIP_HEADER_ERROR);
  };
  // The fixed part (magic, method, flags, mtime, xfl, os). Each of the first four bytes is
  // checked as it arrives, as gzip and zlib do: a pipe that sends a wrong byte and then
  // nothing fails at once.
  uint8_t fixed[10];
  for (size_t k = 0; k < sizeof fixed; ++k) {
    const int b = byte();
    if (b < 0) return bad();
    fixed[k] = static_cast<uint8_t>(b);
    const bool wrong = (k == 0 && b != 0x1F) || (k == 1 && b != 0x8B) || (k == 2 && b != 8) ||
                       (k == 3 && (b & 0xE0) != 0);
    if (wrong) return IoError::message(GZIP_HEADER_ERROR);
  }
  const uint8_t flags = fixed[3];
  if (flags & 0x04) {  // FEXTRA
    const int lo = byte(), hi = lo < 0 ? lo : byte();
    if (lo < 0 || hi < 0) return bad();
    for (int k = 0, n = lo | (hi << 8); k < n; ++k)
      if (byte() < 0) return bad();
  }
  for (uint8_t field : {uint8_t{0x08}, uint8_t{0x10}}) {  // FNAME, FCOMMENT: NUL-terminated
    if (!(flags & field)) continue;
    for (;;) {
      const int b = byte();
      if (b < 0) return bad();
      if (b == 0) break;
    }
  }
  if (flags & 0x02) {  // FHCRC: low 16 bits of the CRC-32 of the header so far
    const uint32_t expect = static_cast<uint32_t>(hcrc) & 0xFFFF;
    const int lo = next(), hi = lo < 0 ? lo : next();
    if (lo == -1 || hi == -1) return IoError::message(GZIP_HEADER_ERROR);
    if (lo < 0 || hi < 0) return io;
    if (static_cast<uint32_t>(lo | (hi << 8)) != expect) return IoError::message(GZIP_CHECKSUM_ERROR);
  }
  return std::nullopt;
}

bool only_zero_bytes(const uint8_t* p, size_t n);

// The member trailer: CRC-32 and length modulo 2^32 of the member's data, little-endian.
std::optional<IoError> check_gzip_trailer(const uint8_t t[8], uint32_t crc, uint64_t size);

// The stream decoder of the gzip file open at `fd`; a read of a pipe or device waits for
// its data only while `cancel` is not set.
std::unique_ptr<StreamDecoder> gzip_stream_decoder(UniqueFd fd, const ReadCancel* cancel = nullptr);

// Where the members of one run of a member chain should end: at `at`, the next run's
// start. settle() is told once, at the first member end at or past `at` (true when
// exactly there, and then the stream ends), or as soon as the members cannot end there
// (zero padding, the end of the file, an error): false.
class RunBound {
 public:
  explicit RunBound(uint64_t at) : at_(at) {}
  virtual ~RunBound() = default;
  uint64_t at() const { return at_; }
  virtual void settle(bool ends_there) = 0;

 private:
  uint64_t at_;
};

// The stream decoder of the members that start at the beginning of `range` (a member
// start), up to `bound` (if any, not owned; it must outlive the decoder), else to the end
// of the file.
std::unique_ptr<StreamDecoder> gzip_range_decoder(FileRange range, RunBound* bound);

}  // namespace quorvel::input_detail
