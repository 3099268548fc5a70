#include "input/gzip_stream.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "util/internal_error.hpp"

namespace quorvel::input_detail {

bool only_zero_bytes(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

std::optional<IoError> check_gzip_trailer(const uint8_t t[8], uint32_t crc, uint64_t size) {
  const uint32_t want_crc = t[0] | (t[1] << 8) | (t[2] << 16) | (uint32_t{t[3]} << 24);
  const uint32_t isize = t[4] | (t[5] << 8) | (t[6] << 16) | (uint32_t{t[7]} << 24);
  if (want_crc != crc || isize != static_cast<uint32_t>(size)) return IoError::message(GZIP_CHECKSUM_ERROR);
  return std::nullopt;
}

namespace {

// Input: BufferedFile (a file read in order), or FileRange (a run of a member chain,
// which ends at its RunBound).
template <class Input>
class GzipDecoder final : public StreamDecoder {
 public:
  GzipDecoder(Input in, RunBound* bound) : in_(std::move(in)), bound_(bound) {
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
          if (reached_bound()) {
            state_ = State::Done;
            return size_t{0};
          }
          IoError io;
          const auto more = in_.has_more(&io);
          if (!more) return fail(std::move(io));
          if (!*more) {
            settle(false);
            state_ = State::Done;
            return size_t{0};
          }
          // Zero bytes after a member are padding (tape and block devices add them) and
          // end the stream; anything else there must be another member.
          if (in_.data()[0] == 0) {
            settle(false);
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

  bool would_wait() const override { return in_.would_wait(); }

 private:
  enum class State { Header, Body, Trailer, Done };

  IoResult<size_t> fail(IoError e) {
    settle(false);
    error_ = std::make_unique<IoError>(e);
    return e;
  }

  void settle(bool ends_there) {
    if (RunBound* b = std::exchange(bound_, nullptr)) b->settle(ends_there);
  }

  // After a trailer: whether the member ended at the bound, where the stream ends. A member
  // that ends past it settles it too, and the stream reads on to the end of the file.
  bool reached_bound() {
    if constexpr (std::is_same_v<Input, FileRange>) {
      if (!bound_ || in_.offset() < bound_->at()) return false;
      const bool there = in_.offset() == bound_->at();
      settle(there);
      return there;
    } else {
      return false;
    }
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
      // At the end of the file inflate is still called: it may hold output (the rest of a
      // match that the last output room cut) that comes with no more input.
      const size_t avail = in_.available();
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
          if (produced == 0) return IoError::message(DEFLATE_ERROR);
          // The bytes before the fault first, the fault with the next read: inflate gives
          // every byte before it whatever the sizes of its calls.
          (void)fail(IoError::message(DEFLATE_ERROR));
          return produced;
      }
      if (produced > 0) return produced;
      if (avail == 0) return IoError::message(TRUNCATED_ERROR);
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

  Input in_;
  RunBound* bound_;  // settled once, then null
  z_stream zs_;
  State state_ = State::Header;
  uLong crc_ = crc32_z(0, nullptr, 0);
  uint64_t size_ = 0;
  std::unique_ptr<IoError> error_;
};

}  // namespace

std::unique_ptr<StreamDecoder> gzip_stream_decoder(UniqueFd fd, const ReadCancel* cancel) {
  return std::make_unique<GzipDecoder<BufferedFile>>(BufferedFile(std::move(fd), GZIP_INPUT_BYTES, cancel), nullptr);
}

std::unique_ptr<StreamDecoder> gzip_range_decoder(FileRange range, RunBound* bound) {
  return std::make_unique<GzipDecoder<FileRange>>(std::move(range), bound);
}

}  // namespace quorvel::input_detail
