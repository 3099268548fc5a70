// PieceReader: the common part (plain files, streams); the member chain is in
// gzip_members.cpp, the frame runs in zstd_reader.cpp.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "input/decompress.hpp"
#include "input/file_read.hpp"
#include "input/gzip_members.hpp"

namespace quorvel {

using input_detail::UniqueFd;

PieceReader PieceReader::of_stream(DecompressingReader stream) {
  PieceReader p;
  p.stream_ = std::make_unique<DecompressingReader>(std::move(stream));
  return p;
}

IoResult<PieceReader> PieceReader::open_gzip(std::string_view path, const ReadCancel* cancel) {
  auto r = open_gzip_reader(path, cancel);
  if (!r.ok()) return r.error();
  return of_stream(std::move(r.value()));
}

struct PieceReader::Plain {
  UniqueFd fd;
  bool may_wait;  // a pipe or device
  const ReadCancel* cancel;
  bool ended = false;

  // Reads on until `want` bytes were appended or the file ended; from a pipe or device,
  // only while it has data at hand once some bytes came, so that what was sent is handed
  // on without waiting for what is not.
  IoResult<size_t> append(ByteBlock& out, size_t want) {
    const size_t before = out.size();
    out.reserve_extra(want);
    while (!ended && out.size() - before < want) {
      if (may_wait && out.size() > before && !input_detail::readable_now(fd.get())) break;
      if (out.capacity() == out.size()) out.reserve_extra(65536);
      IoError err;
      uint8_t* const to = out.data() + out.size();
      const ssize_t n = input_detail::read_waiting(fd.get(), may_wait, cancel, to, out.capacity() - out.size(), &err);
      if (n < 0) return err;
      if (n == 0) ended = true;
      out.set_size(out.size() + static_cast<size_t>(n));
    }
    return out.size() - before;
  }
};

IoResult<PieceReader> PieceReader::open_plain(std::string_view path, const ReadCancel* cancel) {
  auto fd = input_detail::open_read_only(path);
  if (!fd.ok()) return fd.error();
  UniqueFd owned(fd.value());
  struct stat st;
  if (::fstat(owned.get(), &st) != 0) return IoError::from_errno(errno);
  if (S_ISDIR(st.st_mode)) return IoError::from_errno(EISDIR);
  const bool may_wait = input_detail::may_wait(owned.get());
  PieceReader p;
  p.plain_ = std::make_unique<Plain>(Plain{std::move(owned), may_wait, cancel});
  return p;
}

IoResult<PieceReader> PieceReader::open_zstd(std::string_view path, const ReadCancel* cancel) {
  auto r = open_zstd_reader(path, cancel);
  if (!r.ok()) return r.error();
  return of_stream(std::move(r.value()));
}

PieceReader::PieceReader() = default;
PieceReader::PieceReader(PieceReader&&) noexcept = default;
PieceReader& PieceReader::operator=(PieceReader&&) noexcept = default;
PieceReader::~PieceReader() = default;

IoResult<size_t> PieceReader::append_next(ByteBlock& out, size_t want) {
  if (error_) return *error_;
  if (closed_) return size_t{0};
  if (start_) {
    auto made = std::exchange(start_, nullptr)();
    if (!made.ok()) {
      error_ = std::make_unique<IoError>(made.error());
      close();
      return made.error();
    }
    stream_ = std::make_unique<DecompressingReader>(std::move(made.value()));
  }
  const size_t before = out.size();
  IoResult<size_t> r = gzip_   ? gzip_->next(out, want)
                       : plain_ ? plain_->append(out, want)
                                : append_streamed(out, want);
  if (!r.ok()) {
    error_ = std::make_unique<IoError>(r.error());
    // The bytes read before a fault are handed out first; the fault comes next.
    if (out.size() == before) {
      close();
      return r;
    }
    r = out.size() - before;
  }
  handed_ += r.value();
  if (error_ || (want > 0 && r.value() == 0)) close();
  return r;
}

void PieceReader::close() {
  if (stream_) closed_settled_ = stream_->settled();
  stream_.reset();
  plain_.reset();
  gzip_.reset();
  closed_ = true;
}

PieceReader::Readiness PieceReader::readiness() const { return gzip_ ? gzip_->readiness() : Readiness::Ready; }

void PieceReader::read_ahead(uint64_t most) {
  if (gzip_) gzip_->read_ahead(most);
}

uint64_t PieceReader::ahead_held() const { return gzip_ ? gzip_->ahead_held() : 0; }

bool PieceReader::would_wait() const {
  if (error_) return false;
  if (plain_) return plain_->may_wait && !plain_->ended && !input_detail::readable_now(plain_->fd.get());
  return stream_ && stream_->would_wait();
}

uint64_t PieceReader::settled() const {
  return std::min(stream_ ? stream_->settled() : closed_settled_, handed_);
}

IoResult<size_t> PieceReader::append_streamed(ByteBlock& out, size_t want) {
  const size_t before = out.size();
  out.reserve_extra(std::max<size_t>(want, DecompressingReader::BUFFER_SIZE));
  while (out.size() - before < want) {
    // A pipe or device that has sent nothing more yet: hand on what came.
    if (out.size() > before && stream_->would_wait()) break;
    if (out.capacity() - out.size() < DecompressingReader::BUFFER_SIZE)
      out.reserve_extra(DecompressingReader::BUFFER_SIZE);
    auto r = stream_->read(out.data() + out.size(), out.capacity() - out.size());
    if (!r.ok()) return r.error();
    if (r.value() == 0) break;
    out.set_size(out.size() + r.value());
  }
  return out.size() - before;
}

}  // namespace quorvel
