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
#include "input/zstd_reader.hpp"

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

IoResult<DecompressingReader> open_gzip_reader(std::string_view path) {
  auto fd = input_detail::open_read_only(path);
  if (!fd.ok()) return fd.error();
  return DecompressingReader(input_detail::gzip_stream_decoder(input_detail::UniqueFd(fd.value())));
}

IoResult<DecompressingReader> open_zstd_reader(std::string_view path) {
  auto fd = input_detail::open_read_only(path);
  if (!fd.ok()) return fd.error();
  auto decoder = input_detail::zstd_stream_decoder(input_detail::UniqueFd(fd.value()));
  if (!decoder.ok()) return decoder.error();
  return DecompressingReader(std::move(decoder.value()));
}

}  // namespace quorvel
