#include "input/zstd_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
// For ZSTD_getFrameHeader and the decoder's default window limit (both exported by libzstd).
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "util/internal_error.hpp"
#include "util/utf8.hpp"

namespace quorvel {

using input_detail::BufferedFile;
using input_detail::FileRange;
using input_detail::little_endian;
using input_detail::UniqueFd;

namespace {

constexpr const char* ZSTD_INCOMPLETE = "incomplete frame";

struct DctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
using DctxPtr = std::unique_ptr<ZSTD_DCtx, DctxFree>;

// An error of libzstd; one of allocating is no fault of the file, but the call's MemoryError.
IoError zstd_error(size_t code) {
  if (ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation) throw std::bad_alloc();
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
        if (ZSTD_isError(rc)) return fail(frame_error(in, out.pos, rc));
        if (auto err = count_frame(in, out.pos, rc)) return fail(std::move(*err));
        if (out.pos > 0) return give(out.pos);
        if (frame_ended_) return size_t{0};
        return fail(IoError::message(ZSTD_INCOMPLETE));
      }
      if (frame_ended_) {  // more input after a finished frame: the next frame
        ZSTD_DCtx_reset(dctx_.get(), ZSTD_reset_session_only);
        frame_ended_ = false;
      }
      const size_t rc = ZSTD_decompressStream(dctx_.get(), &out, &in);
      if (ZSTD_isError(rc)) {
        IoError e = frame_error(in, out.pos, rc);
        in_file_.consume(in.pos);
        return fail(std::move(e));
      }
      auto err = count_frame(in, out.pos, rc);
      in_file_.consume(in.pos);
      if (err) return fail(std::move(*err));
      if (out.pos > 0) return give(out.pos);
    }
  }

  uint64_t settled() const override { return settled_; }

  bool would_wait() const override { return in_file_.would_wait(); }

 private:
  IoResult<size_t> fail(IoError e) {
    error_ = std::make_unique<IoError>(e);
    return e;
  }

  size_t give(size_t n) {
    given_ += n;
    return n;
  }

  // libzstd (1.5.4 here) compares the bytes a frame decodes to with the content size its
  // header gives when it decodes the frame whole, which it does when the output room holds
  // it, but not when it decodes the frame block by block: so a frame that claims more than
  // it holds was refused ("Data corruption detected") or read, by the room it met, and one
  // file failed on one road and not on another (found by fuzz_zstd). The decoder keeps the
  // bytes it consumed of a frame's header and makes that check itself at the frame's end.
  // A frame of a legacy format (before zstd 0.8, magic 0xFD2FB522-27), which a libzstd built
  // with legacy support reads, is left unchecked as libzstd's whole decode leaves it (found
  // by fuzz_zstd). A frame that has given more than its size is refused at once: whether
  // libzstd gives those bytes before the frame's end (a raw block passes through as it
  // arrives) or names the fault itself ("Destination buffer is too small", see
  // zstd_stream_error) depends on the buffer that its first frame sized, so a damaged file
  // cut short after such a block failed as "incomplete frame" on one road and as damaged
  // on another (found by fuzz_zstd).
  // `in`: the input of the call, its pos what the call consumed; `produced`: its output.
  std::optional<IoError> count_frame(const ZSTD_inBuffer& in, size_t produced, size_t rc) {
    keep_header(in, in.pos, produced);
    if (auto err = window_error()) return err;
    const unsigned long long size = checked_size();  // ZSTD_CONTENTSIZE_ERROR: header not all read
    if (size < ZSTD_CONTENTSIZE_ERROR && frame_bytes_ > size)
      return IoError::message(ZSTD_getErrorString(ZSTD_error_corruption_detected));
    if (rc != 0) return std::nullopt;
    frame_ended_ = true;
    const uint64_t decoded = frame_bytes_;
    header_len_ = 0;
    frame_bytes_ = 0;
    if (size == ZSTD_CONTENTSIZE_ERROR) internal_error("a decoded zstd frame without a readable header");
    if (size != ZSTD_CONTENTSIZE_UNKNOWN && size != decoded)
      return IoError::message(ZSTD_getErrorString(ZSTD_error_corruption_detected));
    settled_ = given_ + produced;
    return std::nullopt;
  }

  // The content size that the kept header gives where libzstd checks it: in frames of the
  // current format (a skippable frame decodes to nothing, as it says).
  unsigned long long checked_size() const {
    const bool current = header_len_ >= 4 && little_endian(header_, 4) == ZSTD_MAGICNUMBER;
    return current ? ZSTD_getFrameContentSize(header_, header_len_) : ZSTD_CONTENTSIZE_UNKNOWN;
  }

  // libzstd refuses a frame whose window is over its limit (the default, 128 MiB + 1) when
  // it decodes the frame block by block, but decodes it when it has the whole frame at hand
  // and room for its content size: a valid file was read or refused by the room and the
  // buffering of the road (found by fuzz_zstd). So every road refuses such a frame itself,
  // as block by block, once its header is read; a damaged one is named by its window too,
  // as block by block, where the header comes first.
  std::optional<IoError> window_error() const {
    ZSTD_frameHeader h;
    if (header_len_ < 4 || little_endian(header_, 4) != ZSTD_MAGICNUMBER) return std::nullopt;
    if (ZSTD_getFrameHeader(&h, header_, header_len_) != 0) return std::nullopt;  // not all read yet
    if (h.windowSize <= (uint64_t{1} << ZSTD_WINDOWLOG_LIMIT_DEFAULT) + 1) return std::nullopt;
    return IoError::message(ZSTD_getErrorString(ZSTD_error_frameParameter_windowTooLarge));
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
    // A failing call may leave `in.pos` where it started: the frame goes on in all of `in`
    // (the calls before took exactly its earlier bytes).
    keep_header(in, in.size, produced);
    if (auto err = window_error()) return *err;
    if (ZSTD_getErrorCode(rc) == ZSTD_error_checksum_wrong) {
      const unsigned long long size = checked_size();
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
  uint64_t given_ = 0;        // what read() gave
  uint64_t settled_ = 0;      // what read() gave of the frames that ended well
  std::unique_ptr<IoError> error_;
};

IoResult<DctxPtr> new_zstd_context() {
  DctxPtr dctx(ZSTD_createDCtx());
  if (!dctx) throw std::bad_alloc();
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

IoResult<std::unique_ptr<StreamDecoder>> input_detail::zstd_stream_decoder(UniqueFd fd, const ReadCancel* cancel) {
  auto dctx = new_zstd_context();
  if (!dctx.ok()) return dctx.error();
  return std::unique_ptr<StreamDecoder>(std::make_unique<ZstdDecoder<BufferedFile>>(
      BufferedFile(std::move(fd), ZSTD_DStreamInSize(), cancel), std::move(dctx.value())));
}

IoResult<std::vector<PieceReader>> PieceReader::open_zstd_runs(std::string_view path, size_t min_run_bytes,
                                                               const ReadCancel* cancel) {
  auto opened = input_detail::open_read_only(path);
  if (!opened.ok()) return opened.error();
  UniqueFd owned(opened.value());
  std::vector<PieceReader> readers;
  struct stat st;
  if (::fstat(owned.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // Pipes and devices: one stream (which also names a directory's fault).
    auto decoder = input_detail::zstd_stream_decoder(std::move(owned), cancel);
    if (!decoder.ok()) return decoder.error();
    readers.push_back(of_stream(DecompressingReader(std::move(decoder.value()))));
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
    const uint64_t start = starts[r], end = r + 1 < starts.size() ? starts[r + 1] : ~uint64_t{0};
    PieceReader p;
    p.start_ = [fd, start, end]() -> IoResult<std::unique_ptr<StreamDecoder>> {
      auto dctx = new_zstd_context();
      if (!dctx.ok()) return dctx.error();
      return std::unique_ptr<StreamDecoder>(std::make_unique<ZstdDecoder<FileRange>>(
          FileRange(fd, start, end, ZSTD_DStreamInSize()), std::move(dctx.value())));
    };
    readers.push_back(std::move(p));
  }
  return readers;
}

}  // namespace quorvel
