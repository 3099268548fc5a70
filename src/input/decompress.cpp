#include "input/decompress.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <libdeflate.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "platform/kept_blocks.hpp"
#include "util/internal_error.hpp"
#include "util/utf8.hpp"

namespace quorvel {

namespace input_detail {

IoResult<int> open_read_only(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return IoError::message("file name contained an unexpected NUL byte");
  const std::string z(path);
  for (;;) {
    const int fd = ::open(z.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EINTR) return IoError::from_errno(errno);
  }
}

}  // namespace input_detail

namespace {

constexpr const char* GZIP_HEADER_ERROR = "invalid gzip header";
constexpr const char* GZIP_CHECKSUM_ERROR = "corrupt gzip stream does not have a matching checksum";
constexpr const char* DEFLATE_ERROR = "corrupt deflate stream";
constexpr const char* TRUNCATED_ERROR = "unexpected end of file";
constexpr const char* ZSTD_INCOMPLETE = "incomplete frame";

// An open file descriptor, closed exactly once by whoever holds it last.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct DctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
using DctxPtr = std::unique_ptr<ZSTD_DCtx, DctxFree>;

// A file read through a fixed input buffer.
class BufferedFile {
 public:
  BufferedFile(UniqueFd fd, size_t capacity) : fd_(std::move(fd)), buf_(new uint8_t[capacity]), cap_(capacity) {}
  BufferedFile(BufferedFile&&) noexcept = default;
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;

  // Unread buffered bytes.
  const uint8_t* data() const { return buf_.get() + pos_; }
  size_t available() const { return len_ - pos_; }
  void consume(size_t n) { pos_ += n; }

  // Refills an exhausted buffer. Returns false on an I/O error (in *err); at the end of
  // the file the buffer simply stays empty.
  bool refill(IoError* err) {
    pos_ = len_ = 0;
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buf_.get(), cap_);
      if (n >= 0) {
        len_ = static_cast<size_t>(n);
        return true;
      }
      if (errno != EINTR) {
        *err = IoError::from_errno(errno);
        return false;
      }
    }
  }

  // Next byte, refilling as needed: the byte, -1 at the end of the file, -2 on an error.
  int next_byte(IoError* err) {
    if (pos_ == len_) {
      if (!refill(err)) return -2;
      if (len_ == 0) return -1;
    }
    return buf_[pos_++];
  }

  // Whether any byte is left (refilling once when the buffer is empty).
  std::optional<bool> has_more(IoError* err) {
    if (pos_ < len_) return true;
    if (!refill(err)) return std::nullopt;
    return len_ > 0;
  }

 private:
  UniqueFd fd_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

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
  uint8_t fixed[10];
  for (uint8_t& f : fixed) {
    const int b = byte();
    if (b < 0) return bad();
    f = static_cast<uint8_t>(b);
  }
  if (fixed[0] != 0x1F || fixed[1] != 0x8B || fixed[2] != 8 || (fixed[3] & 0xE0) != 0)
    return IoError::message(GZIP_HEADER_ERROR);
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

bool only_zero_bytes(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// The member trailer: CRC-32 and length modulo 2^32 of the member's data, little-endian.
std::optional<IoError> check_gzip_trailer(const uint8_t t[8], uint32_t crc, uint64_t size) {
  const uint32_t want_crc = t[0] | (t[1] << 8) | (t[2] << 16) | (uint32_t{t[3]} << 24);
  const uint32_t isize = t[4] | (t[5] << 8) | (t[6] << 16) | (uint32_t{t[7]} << 24);
  if (want_crc != crc || isize != static_cast<uint32_t>(size)) return IoError::message(GZIP_CHECKSUM_ERROR);
  return std::nullopt;
}

class GzipDecoder final : public StreamDecoder {
 public:
  explicit GzipDecoder(UniqueFd fd) : in_(std::move(fd), 32768) {
    std::memset(&zs_, 0, sizeof zs_);
    const int rc = inflateInit2(&zs_, -MAX_WBITS);  // raw deflate: we check header and trailer
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    if (rc != Z_OK) internal_error("inflateInit2 failed");
  }
  ~GzipDecoder() override { inflateEnd(&zs_); }

  IoResult<size_t> read(uint8_t* dst, size_t cap) override {
    if (error_) return *error_;
    for (;;) {
      switch (state_) {
        case State::Header: {
          if (auto err = read_header()) return fail(std::move(*err));
          state_ = State::Body;
          break;
        }
        case State::Body: {
          auto r = inflate_some(dst, cap);
          if (!r.ok()) return fail(std::move(r.error()));
          if (r.value() > 0) return r.value();
          break;  // the member's data ended without output: on to the trailer
        }
        case State::Trailer: {
          if (auto err = read_trailer()) return fail(std::move(*err));
          IoError io;
          const auto more = in_.has_more(&io);
          if (!more) return fail(std::move(io));
          if (!*more) {
            state_ = State::Done;
            return size_t{0};
          }
          // Zero bytes after a member are padding (tape and block devices add them) and
          // end the stream; anything else there must be another member.
          if (in_.data()[0] == 0) {
            if (auto err = skip_zero_padding()) return fail(std::move(*err));
            state_ = State::Done;
            return size_t{0};
          }
          if (inflateReset(&zs_) != Z_OK) internal_error("inflateReset failed");
          crc_ = crc32_z(0, nullptr, 0);
          size_ = 0;
          state_ = State::Header;
          break;
        }
        case State::Done: return size_t{0};
      }
    }
  }

 private:
  enum class State { Header, Body, Trailer, Done };

  IoResult<size_t> fail(IoError e) {
    error_ = std::make_unique<IoError>(e);
    return e;
  }

  std::optional<IoError> read_header() {
    IoError io;
    return parse_gzip_header([&] { return in_.next_byte(&io); }, io);
  }

  // Inflates into dst until some output is produced or the member's deflate data ends
  // (then the state moves to Trailer and the output so far, possibly 0, is returned).
  IoResult<size_t> inflate_some(uint8_t* dst, size_t cap) {
    for (;;) {
      if (in_.available() == 0) {
        IoError io;
        if (!in_.refill(&io)) return io;
      }
      const size_t avail = in_.available();
      if (avail == 0) return IoError::message(TRUNCATED_ERROR);
      // zlib counts in 32-bit units: feed at most 1 GiB of output per call.
      const uInt out_cap = static_cast<uInt>(std::min<size_t>(cap, size_t{1} << 30));
      zs_.next_in = const_cast<Bytef*>(in_.data());
      zs_.avail_in = static_cast<uInt>(avail);
      zs_.next_out = dst;
      zs_.avail_out = out_cap;
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      in_.consume(avail - zs_.avail_in);
      const size_t produced = out_cap - zs_.avail_out;
      if (produced > 0) {
        crc_ = libdeflate_crc32(crc_, dst, produced);
        size_ += produced;
      }
      switch (rc) {
        case Z_OK:
        case Z_BUF_ERROR:  // no progress with this input: more input is needed
          break;
        case Z_STREAM_END: state_ = State::Trailer; return produced;
        case Z_MEM_ERROR: throw std::bad_alloc();
        default:  // Z_DATA_ERROR, Z_NEED_DICT, Z_STREAM_ERROR
          return IoError::message(DEFLATE_ERROR);
      }
      if (produced > 0) return produced;
    }
  }

  // Consumes the rest of the file, which must be zero bytes only.
  std::optional<IoError> skip_zero_padding() {
    for (;;) {
      const uint8_t* p = in_.data();
      const size_t n = in_.available();
      if (!only_zero_bytes(p, n)) return IoError::message(GZIP_HEADER_ERROR);
      in_.consume(n);
      IoError io;
      const auto more = in_.has_more(&io);
      if (!more) return io;
      if (!*more) return std::nullopt;
    }
  }

  std::optional<IoError> read_trailer() {
    IoError io;
    uint8_t t[8];
    for (uint8_t& b : t) {
      const int v = in_.next_byte(&io);
      if (v == -1) return IoError::message(TRUNCATED_ERROR);
      if (v < 0) return io;
      b = static_cast<uint8_t>(v);
    }
    return check_gzip_trailer(t, static_cast<uint32_t>(crc_), size_);
  }

  BufferedFile in_;
  z_stream zs_;
  State state_ = State::Header;
  uLong crc_ = crc32_z(0, nullptr, 0);
  uint64_t size_ = 0;
  std::unique_ptr<IoError> error_;
};

IoError zstd_error(size_t code) {
  const char* name = ZSTD_getErrorName(code);
  if (name == nullptr || !is_valid_utf8(name)) internal_error("bad error message from zstd");
  return IoError::message(name);
}

// An error of ZSTD_decompressStream. Given any room at all, it never lacks output room;
// "Destination buffer is too small" means that a frame decodes past the size its header
// gives, which zstd names so or as "Data corruption detected" depending on the room it
// decodes that frame into (the caller's, where the whole frame is at hand, else buffers
// sized by this frame or by earlier ones). The latter is named in every case, so that a
// file fails alike on every road.
IoError zstd_stream_error(size_t code) {
  if (ZSTD_getErrorCode(code) == ZSTD_error_dstSize_tooSmall)
    return IoError::message(ZSTD_getErrorString(ZSTD_error_corruption_detected));
  return zstd_error(code);
}

// The bytes of a file from `pos` up to `end` (or its end), read with pread(2) through a
// fixed buffer, so that several readers share one descriptor. A file cut shorter
// meanwhile ends the range there.
class FileRange {
 public:
  FileRange(std::shared_ptr<const UniqueFd> fd, uint64_t pos, uint64_t end, size_t capacity)
      : fd_(std::move(fd)), pos_(pos), end_(end), buf_(new uint8_t[capacity]), cap_(capacity) {}

  const uint8_t* data() const { return buf_.get() + at_; }
  size_t available() const { return len_ - at_; }
  void consume(size_t n) { at_ += n; }

  bool refill(IoError* err) {
    at_ = len_ = 0;
    if (pos_ >= end_) return true;
    for (;;) {
      const ssize_t n = ::pread(fd_->get(), buf_.get(), std::min<uint64_t>(cap_, end_ - pos_), static_cast<off_t>(pos_));
      if (n >= 0) {
        len_ = static_cast<size_t>(n);
        pos_ = n == 0 ? end_ : pos_ + static_cast<uint64_t>(n);
        return true;
      }
      if (errno != EINTR) {
        *err = IoError::from_errno(errno);
        return false;
      }
    }
  }

 private:
  std::shared_ptr<const UniqueFd> fd_;
  uint64_t pos_, end_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_;
  size_t at_ = 0;
  size_t len_ = 0;
};

// Input: BufferedFile, or FileRange for one run of the frames of a file.
template <class Input>
class ZstdDecoder final : public StreamDecoder {
 public:
  ZstdDecoder(Input in, DctxPtr dctx) : in_file_(std::move(in)), dctx_(std::move(dctx)) {}

  IoResult<size_t> read(uint8_t* dst, size_t cap) override {
    if (error_) return *error_;
    ZSTD_outBuffer out{dst, cap, 0};
    for (;;) {
      if (in_file_.available() == 0) {
        IoError io;
        if (!in_file_.refill(&io)) return fail(std::move(io));
      }
      ZSTD_inBuffer in{in_file_.data(), in_file_.available(), 0};
      if (in.size == 0) {
        // The file is used up. A frame in progress may still hold output to flush.
        if (frame_ended_) return size_t{0};
        const size_t before = out.pos;
        const size_t rc = ZSTD_decompressStream(dctx_.get(), &out, &in);
        if (ZSTD_isError(rc)) return fail(frame_error(in, out.pos - before, rc));
        if (auto err = count_frame(in, out.pos - before, rc)) return fail(std::move(*err));
        if (out.pos > 0) return out.pos;
        if (frame_ended_) return size_t{0};
        return fail(IoError::message(ZSTD_INCOMPLETE));
      }
      if (frame_ended_) {  // more input after a finished frame: the next frame
        ZSTD_DCtx_reset(dctx_.get(), ZSTD_reset_session_only);
        frame_ended_ = false;
      }
      const size_t before = out.pos;
      const size_t rc = ZSTD_decompressStream(dctx_.get(), &out, &in);
      if (ZSTD_isError(rc)) {
        IoError e = frame_error(in, out.pos - before, rc);
        in_file_.consume(in.pos);
        return fail(std::move(e));
      }
      auto err = count_frame(in, out.pos - before, rc);
      in_file_.consume(in.pos);
      if (err) return fail(std::move(*err));
      if (out.pos > 0) return out.pos;
    }
  }

 private:
  IoResult<size_t> fail(IoError e) {
    error_ = std::make_unique<IoError>(e);
    return e;
  }

  // libzstd (1.5.4 here) compares the bytes a frame decodes to with the content size its
  // header gives when it decodes the frame whole, which it does when the output room holds
  // it, but not when it decodes the frame block by block: so a frame that claims more than
  // it holds was refused ("Data corruption detected") or read, by the room it met, and one
  // file failed on one road and not on another (found by fuzz_zstd). The decoder keeps the
  // bytes it consumed of a frame's header and makes that check itself at the frame's end.
  // `in`: the input of the call, its pos what the call consumed; `produced`: its output.
  std::optional<IoError> count_frame(const ZSTD_inBuffer& in, size_t produced, size_t rc) {
    keep_header(in, in.pos, produced);
    if (rc != 0) return std::nullopt;
    frame_ended_ = true;
    // A whole frame holds its header: the size is known or says it is not given (a
    // skippable frame counts as 0 bytes, as many as it decodes to).
    const unsigned long long size = ZSTD_getFrameContentSize(header_, header_len_);
    const uint64_t decoded = frame_bytes_;
    header_len_ = 0;
    frame_bytes_ = 0;
    if (size == ZSTD_CONTENTSIZE_ERROR) internal_error("a decoded zstd frame without a readable header");
    if (size != ZSTD_CONTENTSIZE_UNKNOWN && size != decoded)
      return IoError::message(ZSTD_getErrorString(ZSTD_error_corruption_detected));
    return std::nullopt;
  }

  // `consumed`: the bytes of `in` that belong to the frame.
  void keep_header(const ZSTD_inBuffer& in, size_t consumed, size_t produced) {
    if (header_len_ < sizeof header_) {
      const size_t n = std::min(consumed, sizeof header_ - header_len_);
      std::memcpy(header_ + header_len_, in.src, n);
      header_len_ += n;
    }
    frame_bytes_ += produced;
  }

  // The error of a call. Block by block, libzstd checks a frame's checksum where, decoding
  // it whole, it would first have found its size wrong: a frame wrong in both is named as
  // the latter on every road (found by fuzz_zstd).
  IoError frame_error(const ZSTD_inBuffer& in, size_t produced, size_t rc) {
    if (ZSTD_getErrorCode(rc) == ZSTD_error_checksum_wrong) {
      // A failing call may leave `in.pos` where it started: the frame goes on in all of
      // `in` (the calls before took exactly its earlier bytes).
      keep_header(in, in.size, produced);
      const unsigned long long size = ZSTD_getFrameContentSize(header_, header_len_);
      if (size != ZSTD_CONTENTSIZE_ERROR && size != ZSTD_CONTENTSIZE_UNKNOWN && size != frame_bytes_)
        return IoError::message(ZSTD_getErrorString(ZSTD_error_corruption_detected));
    }
    return zstd_stream_error(rc);
  }

  Input in_file_;
  DctxPtr dctx_;
  bool frame_ended_ = false;  // an empty file has no finished frame: "incomplete frame"
  // The first bytes of the frame being decoded: a header takes at most 18 (magic 4, frame
  // header descriptor 1, window 1, dictionary id 4, content size 8).
  uint8_t header_[18];
  size_t header_len_ = 0;
  uint64_t frame_bytes_ = 0;  // what the frame being decoded gave so far
  std::unique_ptr<IoError> error_;
};

IoResult<DctxPtr> new_zstd_context() {
  DctxPtr dctx(ZSTD_createDCtx());
  if (!dctx) internal_error("zstd returned null pointer when creating new context");
  size_t rc = ZSTD_initDStream(dctx.get());
  if (!ZSTD_isError(rc)) rc = ZSTD_DCtx_loadDictionary(dctx.get(), nullptr, 0);
  if (ZSTD_isError(rc)) return zstd_error(rc);
  return dctx;
}

// Reads n bytes at `at` into p; false when the file has fewer (or an error occurs: the
// decoder of the run that reads those bytes reports it).
bool read_exactly_at(int fd, uint64_t at, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, p, n, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    at += static_cast<uint64_t>(got);
    n -= static_cast<size_t>(got);
  }
  return true;
}

uint32_t little_endian(const uint8_t* p, size_t n) {
  uint32_t v = 0;
  for (size_t k = n; k-- > 0;) v = (v << 8) | p[k];
  return v;
}

// The end of the zstd frame (or skippable frame) at `at` of a file of `size` bytes, found
// from its header and block headers alone, or 0 when it is not a whole, well-formed frame
// of the current format: then the decoder, reading on from there, names the fault.
uint64_t zstd_frame_end(int fd, uint64_t at, uint64_t size) {
  uint8_t b[8];
  if (size - at < 5 || !read_exactly_at(fd, at, b, 5)) return 0;
  const uint32_t magic = little_endian(b, 4);
  if ((magic & 0xFFFFFFF0u) == 0x184D2A50u) {  // skippable: a 4-byte length, then data
    if (size - at < 8 || !read_exactly_at(fd, at + 4, b, 4)) return 0;
    const uint64_t end = at + 8 + little_endian(b, 4);
    return end <= size ? end : 0;
  }
  if (magic != 0xFD2FB528u) return 0;
  const uint8_t fhd = b[4];
  if (fhd & 0x08) return 0;  // reserved bit
  const bool single_segment = fhd & 0x20;
  const uint64_t fcs = (fhd >> 6) == 0 ? (single_segment ? 1 : 0) : uint64_t{1} << (fhd >> 6);
  const uint64_t did = (fhd & 3) == 3 ? 4 : (fhd & 3);
  uint64_t p = at + 5 + (single_segment ? 0 : 1) + did + fcs;
  for (;;) {
    if (p > size || size - p < 3 || !read_exactly_at(fd, p, b, 3)) return 0;
    const uint32_t h = little_endian(b, 3);
    const uint32_t type = (h >> 1) & 3;
    if (type == 3) return 0;  // reserved block type
    p += 3 + (type == 1 ? 1 : h >> 3);
    if (h & 1) break;  // the last block
  }
  if (fhd & 0x04) p += 4;  // content checksum
  return p <= size ? p : 0;
}

}  // namespace

DecompressingReader::DecompressingReader(std::unique_ptr<StreamDecoder> decoder)
    : decoder_(std::move(decoder)), buf_(new uint8_t[BUFFER_SIZE]) {}

bool DecompressingReader::fill() {
  pos_ = filled_ = 0;
  auto r = decoder_->read(buf_.get(), BUFFER_SIZE);
  if (!r.ok()) {
    error_ = std::make_unique<IoError>(std::move(r.error()));
    return false;
  }
  filled_ = r.value();
  return true;
}

IoResult<size_t> DecompressingReader::read(uint8_t* dst, size_t cap) {
  if (cap == 0) return size_t{0};
  if (pos_ == filled_) {
    if (error_) return *error_;
    // Large reads bypass the buffer.
    if (cap >= BUFFER_SIZE) {
      auto r = decoder_->read(dst, cap);
      if (!r.ok()) error_ = std::make_unique<IoError>(r.error());
      return r;
    }
    if (!fill()) return *error_;
  }
  const size_t n = std::min(cap, filled_ - pos_);
  std::memcpy(dst, buf_.get() + pos_, n);
  pos_ += n;
  return n;
}

IoResult<size_t> DecompressingReader::read_until(uint8_t delim, std::string& out) {
  size_t appended = 0;
  for (;;) {
    if (pos_ == filled_) {
      if (error_) return *error_;
      if (!fill()) return *error_;
      if (filled_ == 0) return appended;
    }
    const uint8_t* start = buf_.get() + pos_;
    const size_t avail = filled_ - pos_;
    const void* hit = std::memchr(start, delim, avail);
    const size_t take = hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - start) + 1 : avail;
    out.append(reinterpret_cast<const char*>(start), take);
    pos_ += take;
    appended += take;
    if (hit) return appended;
  }
}

namespace {

// Blocks of this size or more (file pieces, whole gzip members and the files they are
// decoded from) are kept for later blocks instead of being freed; smaller ones stay in
// malloc's heap anyway. libdeflate decoded a 122 MB member in 440 ms into fresh memory and
// in 140 ms into memory already faulted in (this host); encode_files at eight threads on
// 100 MB of JSON Lines in one gzip member went from 216 to 282 MB/s, .gz / plain from 0.42
// to 0.57 (medians of 4 interleaved rounds, loaded machine).
constexpr size_t KEPT_BYTE_BLOCK_MIN = size_t{1} << 20;

// What the kept blocks may hold in all. Chosen when one gzip member was decoded in parts
// side by side, which no longer happens (the runs of a member chain, the compressed file
// and the pieces in flight are what it keeps now); left as it was until everything kept
// between calls comes under one budget. The figures of that choice: the blocks of one such
// file, the member decoded in parts (seven blocks of 58 MiB room for that member at eight
// threads, each part but the first decoded twice), the compressed file and the pieces in
// flight. Under
// 256 MiB most of the part blocks were dropped after every call and the next one decoded
// into fresh memory: .gz / plain at eight threads (bench_files.py --multi, the two limits
// interleaved in one run) 0.38 -> 0.56, 0.41 -> 0.50 and 0.50 -> 0.53 with 512 MiB (the
// last on a quiet machine, where fresh memory came quickly), 0.32 -> 0.56 with 1 GiB. The
// price: resident memory after three calls each on the plain, .gz and .zst files 660 ->
// 799 MB, in pages the kernel may take back under pressure.
constexpr size_t KEPT_BYTE_BLOCK_BYTES = size_t{512} << 20;

KeptBlocks& kept_byte_blocks() {
  static auto* kept = new KeptBlocks(32, KEPT_BYTE_BLOCK_BYTES);  // never destroyed: blocks may be freed at exit
  return *kept;
}

void release_bytes(uint8_t* data, size_t capacity) {
  if (capacity >= KEPT_BYTE_BLOCK_MIN) {
    kept_byte_blocks().keep(data, capacity);
  } else {
    std::free(data);
  }
}

}  // namespace

#if QUORVEL_TEST_HOOKS
void drop_kept_byte_blocks() { kept_byte_blocks().drop_all(); }
#endif

ByteBlock::ByteBlock(ByteBlock&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), len_(std::exchange(o.len_, 0)), cap_(std::exchange(o.cap_, 0)) {}

ByteBlock& ByteBlock::operator=(ByteBlock&& o) noexcept {
  if (this != &o) {
    release_bytes(data_, cap_);
    data_ = std::exchange(o.data_, nullptr);
    len_ = std::exchange(o.len_, 0);
    cap_ = std::exchange(o.cap_, 0);
  }
  return *this;
}

ByteBlock::~ByteBlock() { release_bytes(data_, cap_); }

void ByteBlock::reserve_extra(size_t extra) {
  size_t want;
  if (__builtin_add_overflow(len_, extra, &want)) throw std::bad_alloc();
  if (want <= cap_) return;
  if (!data_ && want >= KEPT_BYTE_BLOCK_MIN) {
    size_t cap = 0;
    const size_t most = want > SIZE_MAX / 4 ? SIZE_MAX : want * 4;
    if (void* p = kept_byte_blocks().take(want, most, cap)) {
      data_ = static_cast<uint8_t*>(p);
      cap_ = cap;
      return;
    }
  }
  // Grow by at least half so that appending piece by piece stays linear.
  size_t next = cap_ + cap_ / 2;
  if (next < want) next = want;
  if (len_ < cap_ / 2) {
    // realloc copies all of a block it cannot grow in place; a block that holds little
    // (the piece's block a member is decoded into) is replaced instead, copying only what
    // it holds. 100K members of a line each (6 MB), read serially: 50.8 s with realloc
    // (a 4 MiB copy per member), 1.4 s so; 482 members of 64 KB: 1.04 -> 0.46 s.
    void* p = std::malloc(next);
    if (p == nullptr) throw std::bad_alloc();
    if (len_ > 0) std::memcpy(p, data_, len_);
    release_bytes(data_, cap_);
    data_ = static_cast<uint8_t*>(p);
  } else {
    void* p = std::realloc(data_, next);
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<uint8_t*>(p);
  }
  cap_ = next;
  // No huge-page advice, though 2 MiB pages fault 512 times less often: a .gz file of one
  // member (122 MB of JSON Lines) read at eight threads, paired processes on an 8-CPU VM,
  // 184-463 ms a call with the advice (a third of the processes twice as slow, where huge
  // pages for fresh memory came slowly; 167-208 ms with huge pages off for the process),
  // 201-239 ms without; at one thread alike. Advice for a block's whole pages also split
  // its mapping in two, so that realloc copied the block instead of moving it.
}

void ByteBlock::append(const uint8_t* p, size_t n) {
  if (n == 0) return;
  reserve_extra(n);
  std::memcpy(data_ + len_, p, n);
  len_ += n;
}

namespace {

// The whole file into memory, read to its end (a file that grows or shrinks meanwhile
// gives the bytes that were read); `from_start`: with pread(2) from offset 0, leaving the
// descriptor's offset to another reader.
IoResult<ByteBlock> read_whole_file(const UniqueFd& fd, bool from_start = false) {
  ByteBlock block;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) block.reserve_extra(static_cast<size_t>(st.st_size) + 1);
  for (;;) {
    if (block.capacity() == block.size()) block.reserve_extra(65536);
    uint8_t* const to = block.data() + block.size();
    const size_t room = block.capacity() - block.size();
    const ssize_t n = from_start ? ::pread(fd.get(), to, room, static_cast<off_t>(block.size()))
                                 : ::read(fd.get(), to, room);
    if (n == 0) return block;
    if (n > 0) {
      block.set_size(block.size() + static_cast<size_t>(n));
    } else if (errno != EINTR) {
      return IoError::from_errno(errno);
    }
  }
}

// Inflates the raw deflate data of one member at in[0, len) with zlib into out: how many
// input bytes it took, or the stream reader's error for the same bytes. Every gzip road
// decodes with zlib (this, or the stream reader's inflate), so a file is accepted or
// refused as zlib does, and every road yields zlib's bytes: inflate's result does not
// depend on how its input and output are cut into calls.
IoResult<size_t> inflate_member_zlib(const uint8_t* in, size_t len, ByteBlock& out) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  const int init = inflateInit2(&zs, -MAX_WBITS);
  if (init == Z_MEM_ERROR) throw std::bad_alloc();
  if (init != Z_OK) internal_error("inflateInit2 failed");
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&zs};
  size_t used = 0;
  for (;;) {
    out.reserve_extra(65536);
    const uInt in_cap = static_cast<uInt>(std::min<size_t>(len - used, size_t{1} << 30));
    const uInt out_cap = static_cast<uInt>(std::min<size_t>(out.capacity() - out.size(), size_t{1} << 30));
    zs.next_in = const_cast<Bytef*>(in + used);
    zs.avail_in = in_cap;
    zs.next_out = out.data() + out.size();
    zs.avail_out = out_cap;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    used += in_cap - zs.avail_in;
    out.set_size(out.size() + (out_cap - zs.avail_out));
    switch (rc) {
      case Z_STREAM_END: return used;
      case Z_OK: break;
      case Z_BUF_ERROR:  // no progress: the input is used up inside the member
        if (used == len) return IoError::message(TRUNCATED_ERROR);
        break;
      case Z_MEM_ERROR: throw std::bad_alloc();
      default: return IoError::message(DEFLATE_ERROR);
    }
    if (used == len && zs.avail_out != 0) return IoError::message(TRUNCATED_ERROR);
  }
}

}  // namespace

// The runs of a .gz file cut where members seem to start. A gzip header can also appear
// inside compressed data, and only decoding the members before it tells which it is, so
// each run decodes its members up to the next run's start at once and hands them out only
// when every run before it ended exactly where the next one starts. Where one did not, it
// reads on to the end of the file and every later run gives nothing.
//
// Why the bytes are the stream reader's: run 0 starts at the file's start. If the runs
// before run r read, in order, members that end exactly at run r's start, then an
// in-order reader is at that offset between two members, where it reads the zero-padding
// check and then a member header, just as run r does from there; by induction every run
// whose bytes are handed out decodes exactly the members an in-order reader decodes, with
// the same decoder (zlib) from the same member start. A guessed start that is no member
// start is never confirmed, since the member around it runs past it.
namespace {

// Outcomes that one run publishes and later runs wait for: -1 not known yet, 1 yes, 0 no.
struct RunVerdicts {
  std::mutex lock;
  std::condition_variable changed;

  void set(int& flag, bool yes) {
    {
      std::lock_guard<std::mutex> g(lock);
      if (flag < 0) flag = yes ? 1 : 0;
    }
    changed.notify_all();
  }
  bool wait(const int& flag) {
    std::unique_lock<std::mutex> g(lock);
    changed.wait(g, [&] { return flag >= 0; });
    return flag == 1;
  }
};

// Runs `publish` on every way out of a scope, so that later runs never wait for nothing.
template <class F>
struct PublishOnExit {
  F publish;
  ~PublishOnExit() { publish(); }
};
template <class F>
PublishOnExit(F) -> PublishOnExit<F>;

}  // namespace

struct PieceReader::MemberChain : RunVerdicts {
  std::vector<int> ends_at_next;  // per run: -1 not known yet, 1 ends where the next starts, 0 not

  explicit MemberChain(size_t runs) : ends_at_next(runs, -1) {}
  void publish(size_t run, bool ends) { set(ends_at_next[run], ends); }
  // Whether `run` starts at a member: waits for the runs before it, which the pipeline
  // starts reading before it (and whose first read publishes without waiting).
  bool starts_at_member(size_t run) {
    for (size_t r = 0; r < run; ++r)
      if (!wait(ends_at_next[r])) return false;
    return true;
  }
};

// One run of a member chain: the file read whole, and the members from `pos` to `bound`.
struct PieceReader::Gzip {
  std::shared_ptr<const ByteBlock> file;
  size_t pos = 0;
  bool done = false;
  // The run's members, decoded on its first read and handed out from `cursor` in pieces.
  ByteBlock member;
  size_t cursor = 0;
  bool ended = false;
  std::shared_ptr<MemberChain> chain;
  size_t run = 0;
  size_t bound = 0;  // the next run's start, or the file's end
  bool chain_read = false;
  std::optional<IoError> failure;  // after the bytes decoded before it

  // Appends up to `want` bytes of `member` from `cursor` on.
  size_t hand_out(ByteBlock& out, size_t want) {
    const size_t n = std::min(want, member.size() - cursor);
    out.append(member.data() + cursor, n);
    cursor += n;
    return n;
  }

  // Decodes the run's members up to the next run's start on its first read, and hands
  // them out once the runs before it are known to end where it starts.
  IoResult<size_t> next(ByteBlock& out, size_t want) {
    if (!chain_read) {
      chain_read = true;
      IoResult<size_t> got = size_t{0};
      bool ends = false;
      {
        PublishOnExit publish{[&] { chain->publish(run, ends); }};
        while (!done && pos < bound) {
          got = next_member(member, bound);
          if (!got.ok()) break;
        }
        ends = got.ok() && pos == bound;
      }
      if (!chain->starts_at_member(run)) {
        ended = true;
        member = ByteBlock();
        return size_t{0};
      }
      if (!got.ok()) failure = got.error();
      else if (!ends) bound = file->size();  // its last member ran past the next run's start
    }
    for (;;) {
      if (cursor < member.size()) return hand_out(out, want);
      if (failure) return *failure;
      if (ended || done || pos >= bound) return size_t{0};
      member.set_size(0);
      cursor = 0;
      auto got = next_member(member, bound);
      if (!got.ok()) return got.error();
    }
  }

  // Appends the next member's data; 0 at the end of the file. `end`: where the members
  // being read end as far as is known (the file's end, or the run's bound), for the
  // guess of the room a member needs.
  IoResult<size_t> next_member(ByteBlock& out, size_t end) {
    const uint8_t* in = file->data();
    const size_t len = file->size();
    if (done) return size_t{0};
    if (pos > 0) {
      if (pos == len || only_zero_bytes(in + pos, len - pos)) {
        done = true;
        return size_t{0};
      }
      // Zero bytes followed by anything else: no member starts with a zero byte.
      if (in[pos] == 0) return IoError::message(GZIP_HEADER_ERROR);
    }
    IoError io;
    size_t at = pos;
    if (auto err = parse_gzip_header([&]() -> int { return at < len ? in[at++] : -1; }, io)) return *err;
    const size_t before = out.size();
    // Room for the whole member, so that it is not copied as it grows: its length is in
    // its trailer, which cannot be found before decoding, so guess from the last trailer
    // before `end` (exact for one member) and the usual ratio. The trailer's length counts
    // for no more than deflate's largest expansion of the bytes left (1032 to 1), which no
    // valid member exceeds: damaged last bytes claim up to 4 GiB, which a process with
    // limited address space cannot reserve.
    if (end >= at + 4)
      out.reserve_extra(4096 + std::max<size_t>(std::min<size_t>(little_endian(in + end - 4, 4), (end - at) * 1032),
                                                (end - at) * 4));
    auto used = inflate_member_zlib(in + at, len - at, out);
    if (!used.ok()) return used.error();
    at += used.value();
    const size_t produced = out.size() - before;
    if (len - at < 8) return IoError::message(TRUNCATED_ERROR);
    // libdeflate only sums here (a CRC-32 is one function, whoever computes it): six
    // times zlib's crc32 on this kind of machine (11 against 1.8 GB/s).
    if (auto err = check_gzip_trailer(in + at, libdeflate_crc32(0, out.data() + before, produced), produced))
      return *err;
    pos = at + 8;
    return produced;
  }
};

PieceReader PieceReader::gzip_run(std::shared_ptr<const ByteBlock> file, size_t run) {
  PieceReader p;
  p.gzip_ = std::make_unique<Gzip>();
  p.gzip_->file = std::move(file);
  p.gzip_->run = run;
  return p;
}

IoResult<PieceReader> PieceReader::open_gzip(std::string_view path) {
  auto r = open_gzip_reader(path);
  if (!r.ok()) return r.error();
  PieceReader p;
  p.stream_ = std::make_unique<DecompressingReader>(std::move(r.value()));
  return p;
}

struct PieceReader::Plain {
  UniqueFd fd;
  bool ended = false;

  // Reads on until `want` bytes were appended or the file ended.
  IoResult<size_t> append(ByteBlock& out, size_t want) {
    const size_t before = out.size();
    out.reserve_extra(want);
    while (!ended && out.size() - before < want) {
      if (out.capacity() == out.size()) out.reserve_extra(65536);
      const ssize_t n = ::read(fd.get(), out.data() + out.size(), out.capacity() - out.size());
      if (n > 0) {
        out.set_size(out.size() + static_cast<size_t>(n));
      } else if (n == 0) {
        ended = true;
      } else if (errno != EINTR) {
        return IoError::from_errno(errno);
      }
    }
    return out.size() - before;
  }
};

IoResult<PieceReader> PieceReader::open_plain(std::string_view path) {
  auto fd = input_detail::open_read_only(path);
  if (!fd.ok()) return fd.error();
  UniqueFd owned(fd.value());
  struct stat st;
  if (::fstat(owned.get(), &st) != 0) return IoError::from_errno(errno);
  if (S_ISDIR(st.st_mode)) return IoError::from_errno(EISDIR);
  PieceReader p;
  p.plain_ = std::make_unique<Plain>(Plain{std::move(owned)});
  return p;
}

namespace {

// Where the runs of a member chain start: 0, then offsets where a member header seems to
// start, each at least `min_run_bytes` after the one before. A header there has the magic,
// method 8, no reserved flag, and extra flags and a system byte that gzip writers put
// there, so that compressed bytes look like one about once in 10^10 places.
std::vector<uint64_t> member_run_starts(const uint8_t* p, size_t n, uint64_t min_run_bytes) {
  std::vector<uint64_t> starts{0};
  const uint64_t gap = std::max<uint64_t>(min_run_bytes, 1);
  for (uint64_t at = gap; n >= 10 && at <= n - 10;) {
    const void* f = std::memchr(p + at, 0x1f, n - 9 - at);
    if (!f) break;
    at = static_cast<uint64_t>(static_cast<const uint8_t*>(f) - p);
    const uint8_t* h = p + at;
    if (h[1] == 0x8b && h[2] == 8 && (h[3] & 0xE0) == 0 && (h[8] == 0 || h[8] == 2 || h[8] == 4) &&
        (h[9] <= 13 || h[9] == 255)) {
      starts.push_back(at);
      at += gap;
    } else {
      ++at;
    }
  }
  return starts;
}

}  // namespace

IoResult<std::vector<PieceReader>> PieceReader::open_gzip_runs(std::string_view path, uint64_t min_bytes,
                                                               uint64_t min_run_bytes) {
  auto opened = input_detail::open_read_only(path);
  if (!opened.ok()) return opened.error();
  UniqueFd owned(opened.value());
  std::vector<PieceReader> readers;
  auto one_stream = [&]() -> IoResult<std::vector<PieceReader>> {
    PieceReader p;
    p.stream_ = std::make_unique<DecompressingReader>(std::make_unique<GzipDecoder>(std::move(owned)));
    readers.push_back(std::move(p));
    return std::move(readers);
  };
  struct stat st;
  // Pipes and devices are read once, as a stream whose header is checked as it arrives;
  // a directory fails on the first read as in open_gzip.
  if (::fstat(owned.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < min_bytes)
    return one_stream();
  // Read with pread(2), leaving the descriptor's offset at the start for the stream reader.
  auto whole = read_whole_file(owned, true);
  if (!whole.ok()) return whole.error();
  auto file = std::make_shared<const ByteBlock>(std::move(whole.value()));
  const std::vector<uint64_t> starts = member_run_starts(file->data(), file->size(), min_run_bytes);
  if (starts.size() == 1) return one_stream();
  auto chain = std::make_shared<MemberChain>(starts.size());
  for (size_t r = 0; r < starts.size(); ++r) {
    PieceReader& p = readers.emplace_back(gzip_run(file, r));
    p.gzip_->pos = starts[r];
    p.gzip_->bound = r + 1 < starts.size() ? starts[r + 1] : file->size();
    p.gzip_->chain = chain;
  }
  return readers;
}

IoResult<std::vector<PieceReader>> PieceReader::open_zstd_runs(std::string_view path, size_t min_run_bytes) {
  auto opened = input_detail::open_read_only(path);
  if (!opened.ok()) return opened.error();
  UniqueFd owned(opened.value());
  std::vector<PieceReader> readers;
  struct stat st;
  if (::fstat(owned.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // Pipes and devices: one stream (which also names a directory's fault).
    auto dctx = new_zstd_context();
    if (!dctx.ok()) return dctx.error();
    PieceReader p;
    p.stream_ = std::make_unique<DecompressingReader>(std::make_unique<ZstdDecoder<BufferedFile>>(
        BufferedFile(std::move(owned), ZSTD_DStreamInSize()), std::move(dctx.value())));
    readers.push_back(std::move(p));
    return readers;
  }
  auto fd = std::make_shared<const UniqueFd>(std::move(owned));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  std::vector<uint64_t> starts{0};
  for (uint64_t at = 0; at < size;) {
    const uint64_t end = zstd_frame_end(fd->get(), at, size);
    if (end == 0) break;
    at = end;
    if (at - starts.back() >= min_run_bytes && at < size) starts.push_back(at);
  }
  for (size_t r = 0; r < starts.size(); ++r) {
    // The last run reads to wherever the file ends when it gets there.
    const uint64_t end = r + 1 < starts.size() ? starts[r + 1] : ~uint64_t{0};
    auto dctx = new_zstd_context();
    if (!dctx.ok()) return dctx.error();
    PieceReader p;
    p.stream_ = std::make_unique<DecompressingReader>(std::make_unique<ZstdDecoder<FileRange>>(
        FileRange(fd, starts[r], end, ZSTD_DStreamInSize()), std::move(dctx.value())));
    readers.push_back(std::move(p));
  }
  return readers;
}

IoResult<PieceReader> PieceReader::open_zstd(std::string_view path) {
  auto r = open_zstd_reader(path);
  if (!r.ok()) return r.error();
  PieceReader p;
  p.stream_ = std::make_unique<DecompressingReader>(std::move(r.value()));
  return p;
}

PieceReader::PieceReader(PieceReader&&) noexcept = default;
PieceReader& PieceReader::operator=(PieceReader&&) noexcept = default;
PieceReader::~PieceReader() = default;

IoResult<size_t> PieceReader::append_next(ByteBlock& out, size_t want) {
  if (error_) return *error_;
  IoResult<size_t> r = gzip_   ? gzip_->next(out, want)
                       : plain_ ? plain_->append(out, want)
                                : append_streamed(out, want);
  if (!r.ok()) error_ = std::make_unique<IoError>(r.error());
  return r;
}

IoResult<size_t> PieceReader::append_streamed(ByteBlock& out, size_t want) {
  const size_t before = out.size();
  out.reserve_extra(std::max<size_t>(want, DecompressingReader::BUFFER_SIZE));
  while (out.size() - before < want) {
    if (out.capacity() - out.size() < DecompressingReader::BUFFER_SIZE)
      out.reserve_extra(DecompressingReader::BUFFER_SIZE);
    auto r = stream_->read(out.data() + out.size(), out.capacity() - out.size());
    if (!r.ok()) return r.error();
    if (r.value() == 0) break;
    out.set_size(out.size() + r.value());
  }
  return out.size() - before;
}

IoResult<DecompressingReader> open_gzip_reader(std::string_view path) {
  auto fd = input_detail::open_read_only(path);
  if (!fd.ok()) return fd.error();
  UniqueFd owned(fd.value());
  return DecompressingReader(std::make_unique<GzipDecoder>(std::move(owned)));
}

IoResult<DecompressingReader> open_zstd_reader(std::string_view path) {
  auto fd = input_detail::open_read_only(path);
  if (!fd.ok()) return fd.error();
  UniqueFd owned(fd.value());
  auto dctx = new_zstd_context();
  if (!dctx.ok()) return dctx.error();
  return DecompressingReader(std::make_unique<ZstdDecoder<BufferedFile>>(
      BufferedFile(std::move(owned), ZSTD_DStreamInSize()), std::move(dctx.value())));
}

}  // namespace quorvel
