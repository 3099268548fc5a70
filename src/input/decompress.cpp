#include "input/decompress.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "input/file_read.hpp"
#include "input/gzip_stream.hpp"
#include "input/input.hpp"
#include "input/zstd_reader.hpp"

namespace quorvel {

namespace input_detail {

IoResult<int> open_read_only(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return IoError::message("file name contained an unexpected NUL byte");
  const std::string z(path);
  for (;;) {
    // Without O_NONBLOCK, opening a FIFO that has no writer yet waits in open(2), where
    // neither Ctrl-C nor a call that no longer wants the file can reach it. With it, the
    // open returns at once and the flag is cleared, so reads block as usual. Such a FIFO
    // reads end-of-file until a writer comes, but no byte is lost to that: every read of
    // a pipe or device first waits in poll(2) (read_waiting), and on a FIFO opened before
    // its writer, poll reports nothing until a writer has opened it and then sent bytes or
    // closed it. So the first read sees what a blocking open followed by a read would: the
    // writer's first bytes, or its end. The wait moves into that poll, which wakes at the
    // interrupt stride.
    const int fd = ::open(z.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) return fd;
      const int e = errno;
      ::close(fd);
      return IoError::from_errno(e);
    }
    if (errno != EINTR) return IoError::from_errno(errno);
  }
}

}  // namespace input_detail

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
      else delivered_ += r.value();
      return r;
    }
    if (!fill()) return *error_;
  }
  const size_t n = std::min(cap, filled_ - pos_);
  std::memcpy(dst, buf_.get() + pos_, n);
  pos_ += n;
  delivered_ += n;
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
    delivered_ += take;
    appended += take;
    if (hit) return appended;
  }
}

IoResult<DecompressingReader> open_gzip_reader(std::string_view path, const ReadCancel* cancel) {
  auto fd = input_detail::open_read_only(path);
  if (!fd.ok()) return fd.error();
  return DecompressingReader(input_detail::gzip_stream_decoder(input_detail::UniqueFd(fd.value()), cancel));
}

IoResult<DecompressingReader> open_zstd_reader(std::string_view path, const ReadCancel* cancel) {
  auto fd = input_detail::open_read_only(path);
  if (!fd.ok()) return fd.error();
  auto decoder = input_detail::zstd_stream_decoder(input_detail::UniqueFd(fd.value()), cancel);
  if (!decoder.ok()) return decoder.error();
  return DecompressingReader(std::move(decoder.value()));
}

namespace {

// A plain file as a stream: read(2) to its end.
class PlainDecoder final : public StreamDecoder {
 public:
  PlainDecoder(input_detail::UniqueFd fd, const ReadCancel* cancel)
      : fd_(std::move(fd)), may_wait_(input_detail::may_wait(fd_.get())), cancel_(cancel) {}

  IoResult<size_t> read(uint8_t* dst, size_t cap) override {
    IoError err;
    const ssize_t n = input_detail::read_waiting(fd_.get(), may_wait_, cancel_, dst, cap, &err);
    if (n < 0) return err;
    return static_cast<size_t>(n);
  }
  bool would_wait() const override { return may_wait_ && !input_detail::readable_now(fd_.get()); }

 private:
  input_detail::UniqueFd fd_;
  bool may_wait_;
  const ReadCancel* cancel_;
};

}  // namespace

IoResult<DecompressingReader> open_stream(std::string_view path, const ReadCancel* cancel) {
  switch (classify_path(path).compression) {
    case Compression::Gzip: return open_gzip_reader(path, cancel);
    case Compression::Zstd: return open_zstd_reader(path, cancel);
    case Compression::None: break;
  }
  auto fd = input_detail::open_read_only(path);
  if (!fd.ok()) return fd.error();
  return DecompressingReader(std::make_unique<PlainDecoder>(input_detail::UniqueFd(fd.value()), cancel));
}

IoResult<std::vector<PieceReader>> open_piece_readers(std::string_view path, const ReadOptions& options) {
  const Compression c = classify_path(path).compression;
  if (c == Compression::Zstd && options.run_bytes > 0)
    return PieceReader::open_zstd_runs(path, options.run_bytes, options.cancel);
  if (c == Compression::Gzip && options.run_bytes > 0 && options.gzip_runs)
    return PieceReader::open_gzip_runs(path, options.run_bytes, options.run_bytes, options.ahead_bytes, options.cancel);
  auto one = c == Compression::Gzip   ? PieceReader::open_gzip(path, options.cancel)
             : c == Compression::Zstd ? PieceReader::open_zstd(path, options.cancel)
                                      : PieceReader::open_plain(path, options.cancel);
  if (!one.ok()) return one.error();
  std::vector<PieceReader> readers;
  readers.push_back(std::move(one.value()));
  return readers;
}

}  // namespace quorvel
