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

#include "input/deflate_split.hpp"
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
        const size_t rc = ZSTD_decompressStream(dctx_.get(), &out, &in);
        if (ZSTD_isError(rc)) return fail(zstd_stream_error(rc));
        if (rc == 0) frame_ended_ = true;
        if (out.pos > 0) return out.pos;
        if (frame_ended_) return size_t{0};
        return fail(IoError::message(ZSTD_INCOMPLETE));
      }
      if (frame_ended_) {  // more input after a finished frame: the next frame
        ZSTD_DCtx_reset(dctx_.get(), ZSTD_reset_session_only);
        frame_ended_ = false;
      }
      const size_t rc = ZSTD_decompressStream(dctx_.get(), &out, &in);
      in_file_.consume(in.pos);
      if (ZSTD_isError(rc)) return fail(zstd_stream_error(rc));
      if (rc == 0) frame_ended_ = true;
      if (out.pos > 0) return out.pos;
    }
  }

 private:
  IoResult<size_t> fail(IoError e) {
    error_ = std::make_unique<IoError>(e);
    return e;
  }

  Input in_file_;
  DctxPtr dctx_;
  bool frame_ended_ = false;  // an empty file has no finished frame: "incomplete frame"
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

// What the kept blocks may hold in all: the blocks of one such file, the member decoded in
// parts side by side (seven blocks of 58 MiB room for that member at eight threads, each
// part but the first decoded twice), the compressed file and the pieces in flight. Under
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

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Inflates the raw deflate data at in[0, len) with zlib into out: the member's data and
// how many input bytes it took, or the stream reader's error for the same bytes. Used
// where libdeflate refuses a member, so that every failure keeps the stream reader's text.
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

struct PieceReader::Handover {
  std::mutex lock;
  bool taken = false;         // the second run took over (or failed): the first ends
  bool stream_ended = false;  // the first run read to the end before that
  uint64_t streamed = 0;      // bytes the first run handed out
};

// The runs of a .gz file cut where members seem to start. A gzip header can also appear
// inside compressed data, and only decoding the members before it tells which it is, so
// each run decodes its members up to the next run's start at once and hands them out only
// when every run before it ended exactly where the next one starts. Where one did not, it
// reads on to the end of the file and every later run gives nothing.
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

#if QUORVEL_TEST_HOOKS
namespace {
std::atomic<uint64_t> g_split_members{0};
}  // namespace

uint64_t gzip_members_split_for_tests() { return g_split_members.load(std::memory_order_relaxed); }
#endif

// The first member of a one-member .gz file decoded in parts side by side (see
// input/deflate_split.hpp): run 0 decodes part 0 from the member's start, and each later
// part k is decoded by runs 2k-1 and 2k, one per window marking; run 2k then replaces the
// marked bytes once the last 32 KiB of part k-1 are final. The last run checks the
// member's CRC-32 and length against its trailer and hands the whole member out; nothing
// is handed out before. Where a guess fails (a block start that is none, a part that does
// not end where the next starts, a trailer that does not match), the last run reads the
// file from its start as one reader would: the bytes and the errors never rest on the
// guesses. A run waits only for runs before it, and publishes on every way out.
struct PieceReader::SplitMember : RunVerdicts {
  struct Job {
    ByteBlock out;
    size_t prefix = 0;  // marked bytes in front of the part's own
    uint64_t end = 0;   // the last part's runs: where the deflate data ends (a byte offset)
    int decoded = -1;   // -1 running, 1 decoded, 0 failed
  };
  struct Part {
    int tail = -1;   // its last 32 KiB are final: -1 not known yet, 1 yes, 0 failed
    int sums = -1;   // `block_crc` set from the first decode: -1, 1, 0
    int whole = -1;  // all of it is final and `crc` set: -1, 1, 0
    uint32_t crc = 0;
    std::vector<uint32_t> block_crc;  // of each CRC_BLOCK of the first decode, marks and all
  };
  std::shared_ptr<const ByteBlock> file;
  size_t data_start = 0;  // the first member's deflate data
  size_t parts = 0;
  std::vector<Job> jobs;  // one per run
  std::vector<Part> part;

  SplitMember(std::shared_ptr<const ByteBlock> f, size_t start, size_t n)
      : file(std::move(f)), data_start(start), parts(n), jobs(2 * n - 1), part(n) {}

  // How far past its share of the file a part's start is looked for. gzip -6 ends a block
  // every 16K symbols or so: tens of KB of compressed text.
  static constexpr uint64_t SEARCH_BYTES = uint64_t{1} << 20;
  // Text compresses 3-5 times with gzip -6 (122 MB of JSON Lines: 3.5); a member that
  // compresses more than this is decoded whole.
  static constexpr size_t MOST_RATIO = 32;
  // The parts after the first are held twice until their marks are replaced, so the
  // member about twice until it is handed out (once when decoded whole): past about a GB
  // of text, a file is read as one member decoded whole.
  static constexpr uint64_t MOST_FILE_BYTES = uint64_t{256} << 20;

  // A part's first decode sums its bytes in blocks of this size while the second decode
  // still runs, and the second run sums again only the blocks where it replaced marks.
  static constexpr size_t CRC_BLOCK = size_t{1} << 20;

  static size_t part_of(size_t run) { return (run + 1) / 2; }
  // The job that holds part k's final bytes.
  static size_t holder(size_t k) { return k == 0 ? 0 : 2 * k - 1; }

  // Where part k starts (a bit offset), or nullopt; the same answer for every run.
  std::optional<uint64_t> part_start(size_t k) const {
    if (k == 0) return uint64_t{data_start} * 8;
    const size_t len = file->size();
    const uint64_t from = data_start + (len - data_start) / parts * k;
    return deflate_split::find_block_start(file->data(), len, from * 8, (from + SEARCH_BYTES) * 8);
  }

  // Decodes run `run`'s stream; false when that fails or a guess proves wrong.
  bool decode(size_t run, libdeflate_decompressor* d) {
    const size_t k = part_of(run);
    const auto start = part_start(k);
    if (!start) return false;
    std::optional<uint64_t> end = deflate_split::UNTIL_END;
    if (k + 1 < parts) end = part_start(k + 1);
    if (!end || *end <= *start) return false;
    const deflate_split::Marking marking = run == 0       ? deflate_split::Marking::None
                                           : run % 2 == 1 ? deflate_split::Marking::First
                                                          : deflate_split::Marking::Second;
    const deflate_split::PartStream s = deflate_split::part_stream(file->data(), file->size(), *start, *end, marking);
    if (s.bytes.empty()) return false;
    Job& job = jobs[run];
    job.prefix = s.marked_prefix;
    // The trailer's length (exact for one member below 4 GiB) shared out, with room to
    // spare: room never written costs no memory. A part decodes to at most MOST_RATIO times
    // its compressed bytes: a start that is none may decode to anything (a stored block
    // can hold a stream that expands a thousandfold), and past that it is given up, for
    // the whole decode that follows.
    const size_t isize = little_endian(file->data() + file->size() - 4, 4);
    const size_t most = s.marked_prefix + MOST_RATIO * (s.bytes.size() - s.first_copied) + 65536;
    size_t room = std::min(most, s.marked_prefix + isize / parts * 2 + 65536);
    for (;;) {
      job.out.reserve_extra(room);
      size_t in_used = 0, produced = 0;
      const libdeflate_result r = libdeflate_deflate_decompress_ex(d, s.bytes.data(), s.bytes.size(), job.out.data(),
                                                                   std::min(job.out.capacity(), room), &in_used,
                                                                   &produced);
      if (r == LIBDEFLATE_INSUFFICIENT_SPACE) {
        if (room == most) return false;
        room = std::min(most, 2 * room);
        continue;
      }
      if (r != LIBDEFLATE_SUCCESS || produced < s.marked_prefix + deflate_split::WINDOW) return false;
      job.out.set_size(produced);
      if (*end != deflate_split::UNTIL_END) return in_used == s.bytes.size();
      job.end = (*start >> 3) + (in_used - s.first_copied);
      return job.end + 8 <= file->size();
    }
  }

  // Run `run`'s share: its decode, and where the run ends a part, that part made final
  // and its CRC-32.
  void work(size_t run, libdeflate_decompressor* d) {
    if (run % 2 == 1) {
      first_decode(run, d);
      return;
    }
    const size_t k = part_of(run);
    bool decoded = false, tail = false, whole = false;
    PublishOnExit publish{[&] {
      set(jobs[run].decoded, decoded);
      set(part[k].tail, tail);
      set(part[k].whole, whole);
    }};
    decoded = decode(run, d);
    if (!decoded) return;
    Job& own = jobs[holder(k)];
    if (k == 0) {
      set(part[0].tail, true);
      tail = true;
      part[0].crc = libdeflate_crc32(0, own.out.data() + own.prefix, own.out.size() - own.prefix);
      whole = true;
      return;
    }
    if (!wait(jobs[run - 1].decoded) || !wait(part[k].sums) || !wait(part[k - 1].tail)) return;
    const Job& second = jobs[run];
    const size_t n = own.out.size() - own.prefix;
    if (n != second.out.size() - second.prefix) return;
    const Job& before = jobs[holder(k - 1)];
    const uint8_t* window = before.out.data() + before.out.size() - deflate_split::WINDOW;
    uint8_t* a = own.out.data() + own.prefix;
    const uint8_t* b = second.out.data() + second.prefix;
    std::vector<uint32_t>& sums = part[k].block_crc;
    std::vector<uint8_t> resummed(sums.size(), 0);
    // The last 32 KiB first: the next part waits for them.
    const size_t rest = n - deflate_split::WINDOW;
    const auto tail_marks = deflate_split::resolve_marks(a + rest, b + rest, deflate_split::WINDOW, window);
    if (!tail_marks) return;
    if (*tail_marks) std::fill(resummed.begin() + rest / CRC_BLOCK, resummed.end(), 1);
    set(part[k].tail, true);
    tail = true;
    // Then block by block from the start, until 32 KiB in a row agree: each later byte is
    // a literal or copies from within 32 KiB before it, so the decodes agree from there on.
    // 100 MB of JSON Lines in four parts (24-40 MB each): 5 MB of each part compared and
    // summed again; the member handed out 8 ms sooner (about 93 -> 85 ms at 8 threads),
    // .gz / plain 0.57 -> 0.61 (medians of 16 alternating processes, r50k).
    for (size_t from = 0, agree_from = 0; from < rest;) {
      if (from >= agree_from + deflate_split::WINDOW) {
        if (*tail_marks) return;  // a mark after 32 KiB in a row agree: no decode gives that
        break;
      }
      const size_t to = std::min(rest, (from / CRC_BLOCK + 1) * CRC_BLOCK);
      const auto marks = deflate_split::resolve_marks(a + from, b + from, to - from, window);
      if (!marks) return;
      if (*marks) {
        agree_from = from + *marks;
        resummed[from / CRC_BLOCK] = 1;
      }
      from = to;
    }
    jobs[run].out = ByteBlock();
    uLong crc = 0;
    for (size_t i = 0; i < sums.size(); ++i) {
      const size_t len = std::min(CRC_BLOCK, n - i * CRC_BLOCK);
      if (resummed[i]) sums[i] = libdeflate_crc32(0, a + i * CRC_BLOCK, len);
      crc = i == 0 ? sums[0] : crc32_combine(crc, sums[i], static_cast<z_off_t>(len));
    }
    part[k].crc = static_cast<uint32_t>(crc);
    whole = true;
  }

  // The first decode of part k >= 1, summed block by block; the part's second run
  // replaces its marks once the sums are done, so that nothing writes what is being read.
  void first_decode(size_t run, libdeflate_decompressor* d) {
    const size_t k = part_of(run);
    bool decoded = false, summed = false;
    PublishOnExit publish{[&] {
      set(jobs[run].decoded, decoded);
      set(part[k].sums, summed);
    }};
    decoded = decode(run, d);
    if (!decoded) return;
    const Job& own = jobs[run];
    const size_t n = own.out.size() - own.prefix;
    std::vector<uint32_t>& sums = part[k].block_crc;
    sums.resize((n + CRC_BLOCK - 1) / CRC_BLOCK);
    for (size_t i = 0; i < sums.size(); ++i)
      sums[i] = libdeflate_crc32(0, own.out.data() + own.prefix + i * CRC_BLOCK, std::min(CRC_BLOCK, n - i * CRC_BLOCK));
    summed = true;
  }
};

struct PieceReader::Gzip {
  std::shared_ptr<const ByteBlock> file;
  size_t pos = 0;
  bool done = false;
  std::unique_ptr<libdeflate_decompressor, DecompressorFree> d;
  // The second run of open_gzip_runs, and the runs of a member chain: each member (or a
  // chain run's members) is decoded into `member` and handed out from `cursor` in pieces;
  // the second run skips the bytes the first run gave.
  ByteBlock member;
  size_t cursor = 0;
  uint64_t decoded = 0;  // bytes of the members before `member`
  uint64_t skip = 0;     // bytes the first run gave
  bool took_over = false;
  bool ended = false;
  // A run of a member chain: its index, and where its members end (the next run's start,
  // or the file's end).
  std::shared_ptr<MemberChain> chain;
  size_t run = 0;
  size_t bound = 0;
  bool chain_read = false;
  std::optional<IoError> failure;  // after the bytes decoded before it
  // A run of a split member (`run` is its index), and, in the last run, the member's
  // parts to hand out: each block's bytes from its offset on.
  std::shared_ptr<SplitMember> split;
  bool split_read = false;
  std::vector<std::pair<ByteBlock, size_t>> parts;
  size_t part_at = 0;

  // Appends up to `want` bytes of `block` from `at` on, and moves `at` past them.
  static size_t hand_out(const ByteBlock& block, size_t& at, ByteBlock& out, size_t want) {
    const size_t n = std::min(want, block.size() - at);
    out.append(block.data() + at, n);
    at += n;
    return n;
  }
  size_t hand_out(ByteBlock& out, size_t want) { return hand_out(member, cursor, out, want); }

  IoResult<size_t> take_over_next(ByteBlock& out, size_t want, Handover& h) {
    if (!took_over) {  // nothing to do when the first run has read everything
      std::lock_guard<std::mutex> g(h.lock);
      if (h.stream_ended) h.taken = took_over = ended = true;
    }
    for (;;) {
      if (cursor < member.size()) return hand_out(out, want);
      if (ended) return size_t{0};
      member.set_size(0);
      cursor = 0;
      IoResult<size_t> got = next_member(member);
      if (!took_over) {
        std::lock_guard<std::mutex> g(h.lock);
        h.taken = took_over = true;
        skip = h.streamed;
        if (h.stream_ended) ended = true;
      }
      if (ended) return size_t{0};
      if (!got.ok()) return got.error();
      if (got.value() == 0 && done) {
        ended = true;
        return size_t{0};
      }
      const uint64_t start = decoded;
      decoded += got.value();
      cursor = skip <= start ? 0 : static_cast<size_t>(std::min<uint64_t>(skip - start, got.value()));
    }
  }

  // A run of a member chain: decodes its members up to the next run's start on its first
  // read, and hands them out once the runs before it are known to end where it starts.
  IoResult<size_t> chain_next(ByteBlock& out, size_t want) {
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

  // A run of a split member: its share on its first read. The last run then hands out
  // the member and reads any members after it, or, where a guess failed, reads the file
  // from its start; the others give nothing.
  IoResult<size_t> split_next(ByteBlock& out, size_t want) {
    if (!split_read) {
      split_read = true;
      std::shared_ptr<SplitMember> m = std::move(split);
      m->work(run, d.get());
      if (run + 1 < m->jobs.size()) {
        ended = true;
        return size_t{0};
      }
      bool whole = true;
      for (size_t k = 0; k < m->parts && whole; ++k) whole = m->wait(m->part[k].whole);
      if (whole) {
        uLong crc = m->part[0].crc;
        uint64_t total = 0;
        for (size_t k = 0; k < m->parts; ++k) {
          const SplitMember::Job& j = m->jobs[SplitMember::holder(k)];
          const size_t n = j.out.size() - j.prefix;
          if (k > 0) crc = crc32_combine(crc, m->part[k].crc, static_cast<z_off_t>(n));
          total += n;
        }
        const uint64_t at = m->jobs[run].end;
        if (!check_gzip_trailer(file->data() + at, static_cast<uint32_t>(crc), total)) {
#if QUORVEL_TEST_HOOKS
          g_split_members.fetch_add(1, std::memory_order_relaxed);
#endif
          for (size_t k = 0; k < m->parts; ++k) {
            SplitMember::Job& j = m->jobs[SplitMember::holder(k)];
            parts.emplace_back(std::move(j.out), j.prefix);
          }
          pos = static_cast<size_t>(at) + 8;
        }
      }
    }
    for (;;) {
      if (part_at < parts.size()) {
        auto& [block, from] = parts[part_at];
        const size_t n = hand_out(block, from, out, want);
        if (from == block.size()) {
          block = ByteBlock();
          ++part_at;
        }
        return n;
      }
      if (cursor < member.size()) return hand_out(out, want);
      if (ended || done) return size_t{0};
      member.set_size(0);
      cursor = 0;
      auto got = next_member(member);
      if (!got.ok()) return got.error();
    }
  }

  // Appends the next member's data; 0 at the end of the file. `end`: where the members
  // being read end as far as is known (the file's end, or a chain run's bound), for the
  // guess of the room a member needs.
  IoResult<size_t> next_member(ByteBlock& out) { return next_member(out, file->size()); }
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
    size_t in_used = 0;
    // Room for the whole member: its length is in its trailer, which cannot be found
    // before decoding, so guess from the last trailer before `end` (exact for one member)
    // and the usual ratio, and decode again with twice the room if the guess was short.
    // The trailer's length counts for no more than deflate's largest expansion of the
    // bytes left (1032 to 1), which no valid member exceeds: damaged last bytes claim up to
    // 4 GiB, which a process with limited address space cannot reserve.
    size_t room = 4096;
    if (end >= at + 4)
      room += std::max<size_t>(std::min<size_t>(little_endian(in + end - 4, 4), (end - at) * 1032), (end - at) * 4);
    const size_t data_at = at;
    bool by_zlib = false;
    for (;;) {
      out.reserve_extra(room);
      size_t produced = 0;
      const libdeflate_result r = libdeflate_deflate_decompress_ex(d.get(), in + at, len - at, out.data() + before,
                                                                   out.capacity() - before, &in_used, &produced);
      if (r == LIBDEFLATE_SUCCESS) {
        out.set_size(before + produced);
        break;
      }
      if (r == LIBDEFLATE_INSUFFICIENT_SPACE) {
        if (__builtin_mul_overflow(room, size_t{2}, &room)) throw std::bad_alloc();
        continue;
      }
      // Corrupt or cut short: zlib tells which, in the stream reader's words.
      auto z = inflate_member_zlib(in + at, len - at, out);
      if (!z.ok()) return z.error();
      in_used = z.value();
      by_zlib = true;
      break;
    }
    at += in_used;
    const size_t produced = out.size() - before;
    std::optional<IoError> err =
        len - at < 8 ? IoError::message(TRUNCATED_ERROR)
                     : check_gzip_trailer(in + at, libdeflate_crc32(0, out.data() + before, produced), produced);
    if (err) {
      // libdeflate reads a few streams that zlib refuses (length codes 286 and 287, for
      // one); in a member whose trailer fails too, the stream reader names the deflate
      // fault, which zlib tells.
      if (!by_zlib) {
        out.set_size(before);
        auto z = inflate_member_zlib(in + data_at, len - data_at, out);
        if (!z.ok()) return z.error();
      }
      return *err;
    }
    pos = at + 8;
    return produced;
  }
};

std::unique_ptr<PieceReader::Gzip> PieceReader::new_gzip() {
  auto g = std::make_unique<Gzip>();
  g->d.reset(libdeflate_alloc_decompressor());
  if (!g->d) throw std::bad_alloc();
  return g;
}

PieceReader PieceReader::gzip_run(std::shared_ptr<const ByteBlock> file, size_t run) {
  PieceReader p;
  p.gzip_ = new_gzip();
  p.gzip_->file = std::move(file);
  p.gzip_->run = run;
  return p;
}

PieceReader PieceReader::whole_gzip(ByteBlock&& file) {
  PieceReader p;
  p.gzip_ = new_gzip();
  p.gzip_->file = std::make_shared<const ByteBlock>(std::move(file));
  return p;
}

IoResult<PieceReader> PieceReader::open_gzip(std::string_view path) {
  auto fd = input_detail::open_read_only(path);
  if (!fd.ok()) return fd.error();
  auto whole = read_whole_file(UniqueFd(fd.value()));
  if (!whole.ok()) return whole.error();
  return whole_gzip(std::move(whole.value()));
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
                                                               uint64_t min_run_bytes, size_t split_parts,
                                                               uint64_t min_part_bytes) {
  auto opened = input_detail::open_read_only(path);
  if (!opened.ok()) return opened.error();
  UniqueFd owned(opened.value());
  std::vector<PieceReader> readers;
  struct stat st;
  if (::fstat(owned.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < min_bytes) {
    // Pipes and devices can be read once only; a directory fails as in open_gzip.
    auto whole = read_whole_file(owned);
    if (!whole.ok()) return whole.error();
    readers.push_back(whole_gzip(std::move(whole.value())));
    return readers;
  }
  // Read with pread(2), leaving the descriptor's offset at the start for the stream reader.
  auto whole = read_whole_file(owned, true);
  if (!whole.ok()) return whole.error();
  auto file = std::make_shared<const ByteBlock>(std::move(whole.value()));
  const std::vector<uint64_t> starts = member_run_starts(file->data(), file->size(), min_run_bytes);
  if (starts.size() > 1) {
    auto chain = std::make_shared<MemberChain>(starts.size());
    for (size_t r = 0; r < starts.size(); ++r) {
      PieceReader& p = readers.emplace_back(gzip_run(file, r));
      p.gzip_->pos = starts[r];
      p.gzip_->bound = r + 1 < starts.size() ? starts[r + 1] : file->size();
      p.gzip_->chain = chain;
    }
    return readers;
  }
  const size_t parts = std::min<uint64_t>(split_parts, file->size() / std::max<uint64_t>(min_part_bytes, 1));
  size_t data_start = 0;
  const bool header_ok = !parse_gzip_header(
      [&]() -> int { return data_start < file->size() ? file->data()[data_start++] : -1; }, IoError{});
  if (parts >= 2 && header_ok && file->size() <= SplitMember::MOST_FILE_BYTES) {
    auto split = std::make_shared<SplitMember>(file, data_start, parts);
    for (size_t r = 0; r < split->jobs.size(); ++r) readers.emplace_back(gzip_run(file, r)).gzip_->split = split;
    return readers;
  }
  auto handover = std::make_shared<Handover>();
  PieceReader first, second;
  first.stream_ = std::make_unique<DecompressingReader>(std::make_unique<GzipDecoder>(std::move(owned)));
  first.handover_ = handover;
  second.gzip_ = new_gzip();
  second.gzip_->file = std::move(file);
  second.handover_ = handover;
  readers.push_back(std::move(first));
  readers.push_back(std::move(second));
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
  auto fail = [&](IoError e) -> IoResult<size_t> {
    error_ = std::make_unique<IoError>(e);
    return e;
  };
  if (gzip_ && (gzip_->split || gzip_->split_read)) {
    auto r = gzip_->split_next(out, want);
    if (!r.ok()) return fail(std::move(r.error()));
    return r.value();
  }
  if (gzip_ && gzip_->chain) {
    auto r = gzip_->chain_next(out, want);
    if (!r.ok()) return fail(std::move(r.error()));
    return r.value();
  }
  if (gzip_ && handover_) {
    auto r = gzip_->take_over_next(out, want, *handover_);
    if (!r.ok()) return fail(std::move(r.error()));
    return r.value();
  }
  if (gzip_) {
    for (;;) {
      auto r = gzip_->next_member(out);
      if (!r.ok()) return fail(std::move(r.error()));
      // An empty member adds nothing and is not the end.
      if (r.value() > 0 || gzip_->done) return r.value();
    }
  }
  if (plain_) {
    auto r = plain_->append(out, want);
    if (!r.ok()) return fail(std::move(r.error()));
    return r.value();
  }
  if (!handover_) {
    auto r = append_streamed(out, want);
    if (!r.ok()) return fail(std::move(r.error()));
    return r.value();
  }
  // The first run of open_gzip_runs: it ends where the second took over.
  {
    std::lock_guard<std::mutex> g(handover_->lock);
    if (handover_->taken) return size_t{0};
  }
  const size_t before = out.size();
  auto r = append_streamed(out, want);
  if (!r.ok()) return fail(std::move(r.error()));
  std::lock_guard<std::mutex> g(handover_->lock);
  if (handover_->taken) {
    out.set_size(before);
    return size_t{0};
  }
  handover_->streamed += r.value();
  if (r.value() == 0) handover_->stream_ended = true;
  return r.value();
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
