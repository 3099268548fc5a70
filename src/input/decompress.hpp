// Streams of the decompressed bytes of .gz and .zst files: an 8 KiB read buffer in front
// of a decoder that reads the file through its own input buffer (32 KiB for gzip, the
// zstd library's recommended streaming input size for zstd).
//
// gzip: every member of the file is decoded in turn (as `cat a.gz b.gz` is meant to be
// read), each member's header checked (header CRC included when present) and its CRC-32
// and length modulo 2^32 compared with its trailer; bytes after a member that do not
// start another member are an error. zstd: concatenated frames decode one after another;
// a file that ends inside a frame, or has no bytes at all, fails with "incomplete frame".
// Errors are sticky: once a read failed, every later read fails the same way.
//
// The readers, one file each (what each is for; the figure that keeps it):
//   gzip_stream   zlib inflate in order: one member, pipes, devices, small files; the only
//                 reader of one member, which no thread may cut (an in-order decode alone
//                 knows where its blocks end).
//   gzip_members  several members: runs decoded side by side with zlib as streams, each
//                 counted once the runs before it end where it starts (until then it
//                 decodes a few pieces ahead and waits); 100 MB of JSON Lines at eight
//                 threads, medians of 9 calls in 4 processes, 8 members 158-184 ms, one
//                 member 410-470 ms.
//   zstd_reader   libzstd streaming, and a regular file's frames in runs side by side (same
//                 run: 8 frames 265 [163-343] MB/s, one frame 245 [204-307]).
//   piece_reader  plain files by read(2) to their end, and streams, in large pieces for the
//                 file pipeline.
//   byte_block    blocks the decoders write into, growing without clearing what they add.
//   file_read     the descriptor, buffered and whole-file reading they share.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "input/byte_block.hpp"
#include "input/file_read.hpp"
#include "input/io_error.hpp"

namespace quorvel {

// The decoder under a reader (gzip, zstd, or a plain file read as a stream).
class StreamDecoder {
 public:
  virtual ~StreamDecoder() = default;
  // Up to `cap` (> 0) decompressed bytes into dst; 0 only at the end of the stream. Bytes
  // decoded before a fault are given first and the fault by the next read, so that what
  // comes before a fault does not depend on how the stream is read in calls (zlib and
  // libzstd give every byte before the block or member that fails, whatever the sizes of
  // the calls that fed them).
  virtual IoResult<size_t> read(uint8_t* dst, size_t cap) = 0;
  // Whether the next read would wait for a pipe or device that has sent nothing more yet.
  virtual bool would_wait() const { return false; }
  // How many of the bytes given so far no later fault takes back: all of them (~0), but
  // for zstd only those of the frames that ended, since which bytes of a damaged frame
  // libzstd gives before its fault depends on its buffers (a frame at hand whole gives
  // none): such a fault counts from the start of its frame.
  virtual uint64_t settled() const { return ~uint64_t{0}; }
};

class DecompressingReader {
 public:
  static constexpr size_t BUFFER_SIZE = 8192;

  explicit DecompressingReader(std::unique_ptr<StreamDecoder> decoder);
  DecompressingReader(DecompressingReader&&) noexcept = default;
  DecompressingReader& operator=(DecompressingReader&&) noexcept = default;

  // Up to `cap` bytes into dst; 0 at the end of the stream (or when cap is 0).
  IoResult<size_t> read(uint8_t* dst, size_t cap);
  // Appends the bytes up to and including the next `delim`, or up to the end of the
  // stream, to out; returns how many were appended (0 at the end).
  IoResult<size_t> read_until(uint8_t delim, std::string& out);
  // Whether the next read would wait for a pipe or device (nothing is buffered).
  bool would_wait() const { return pos_ == filled_ && !error_ && decoder_->would_wait(); }
  // How many of the bytes read so far no later fault takes back (see StreamDecoder).
  uint64_t settled() const { return std::min(decoder_->settled(), delivered_); }

 private:
  bool fill();  // refills an empty buffer; false on error (kept in error_)
  std::unique_ptr<StreamDecoder> decoder_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t pos_ = 0;
  size_t filled_ = 0;
  uint64_t delivered_ = 0;  // bytes read from it so far
  std::unique_ptr<IoError> error_;
};

// How a caller wants a file read (see open_piece_readers).
struct ReadOptions {
  // Compressed regular files of at least this many bytes whose frames or members lie at
  // least this far apart are cut into runs that decode side by side; 0: one reader.
  uint64_t run_bytes = 0;
  // Whether runs of a gzip member chain may be cut: they pay only with a thread to spare.
  bool gzip_runs = false;
  // What a run of a member chain may decode before the runs before it are known to end
  // where it starts; it then waits until they are.
  uint64_t ahead_bytes = uint64_t{8} << 20;
  // A read of a pipe or device waits for data only while this (if any) is not set.
  const ReadCancel* cancel = nullptr;
};

// The bytes of an input file in large pieces, for readers that hand whole pieces on to
// other threads. Plain files are read with read(2) to their end, so they follow the
// reading rules of whole plain files: a file that shrinks or grows meanwhile gives the
// bytes that were read, a directory fails with "Is a directory (os error 21)", pipes and
// devices read to their end. gzip and zstd are read as streams. The same content and the
// same errors as reading the whole file or the stream reader to its end; the bytes before
// a fault are handed out before the fault is reported. The decoder of a run (its window, its
// buffers, its file) is made at the run's first read and freed at its end or fault, so that
// what a file holds follows the runs being read, not how many it has.
class PieceReader {
 public:
  static IoResult<PieceReader> open_plain(std::string_view path, const ReadCancel* cancel = nullptr);
  static IoResult<PieceReader> open_gzip(std::string_view path, const ReadCancel* cancel = nullptr);
  static IoResult<PieceReader> open_zstd(std::string_view path, const ReadCancel* cancel = nullptr);
  // A .zst file as runs of whole frames that decode on their own, so that several threads
  // can decode one file: frame ends are found from the frame and block headers (a few
  // bytes read per block), and consecutive frames are grouped until a run holds at least
  // `min_run_bytes` of compressed bytes. The last run starts at the last frame found, or
  // at the first one that is not whole and well-formed (a corrupt or cut-short frame, an
  // empty file), and reads to the end, so its error is the stream reader's. Read in
  // order, the runs give the content and the first error of the stream reader. Pipes and
  // devices are one run.
  static IoResult<std::vector<PieceReader>> open_zstd_runs(std::string_view path, size_t min_run_bytes,
                                                           const ReadCancel* cancel = nullptr);
  // A regular .gz file as runs that decode its members side by side: where members seem
  // to start at least `min_run_bytes` apart (found by reading the file through a small
  // window), the file is cut there into runs, each of which decodes its members with zlib
  // as a stream; a run's bytes count only once the runs before it are known to end where
  // it starts (else the run before reads on to the end, and the later runs give nothing).
  // Until then a run decodes at most about `ahead_bytes` ahead (readiness() says when it
  // may). A file with no such cut (one member, for one) is one run, the stream reader, and
  // so are pipes, devices and files of fewer than `min_bytes` bytes. One member is never
  // cut: only an in-order decode can tell where its blocks end, and that decode already
  // yields every byte. Read in order, the runs give the content and the first error of the
  // stream reader; append_next of a run whose start is not yet confirmed waits for the runs
  // before it, which must be read by other threads (or before it).
  static IoResult<std::vector<PieceReader>> open_gzip_runs(std::string_view path, uint64_t min_bytes,
                                                           uint64_t min_run_bytes,
                                                           uint64_t ahead_bytes = ReadOptions{}.ahead_bytes,
                                                           const ReadCancel* cancel = nullptr);
  PieceReader(PieceReader&&) noexcept;
  PieceReader& operator=(PieceReader&&) noexcept;
  ~PieceReader();

  // Appends the next piece to `out`: from a run of a gzip member chain, or from a pipe or
  // device that has sent nothing more yet, up to `want` bytes, otherwise at least `want`
  // bytes unless the file ends first. Returns how many bytes were appended, 0 only at the
  // end of the file. Errors are sticky.
  IoResult<size_t> append_next(ByteBlock& out, size_t want);

  // For a caller that reads several runs and must never wait on one: Ready, append_next
  // gives bytes or the end without waiting for another run; Ahead, a run of a member chain
  // not yet known to start at a member, which read_ahead() decodes further ahead; Waiting,
  // such a run that holds all it may decode ahead, until the runs before it end.
  enum class Readiness : uint8_t { Ready, Ahead, Waiting };
  Readiness readiness() const;
  // Decodes up to about `most` more bytes of an Ahead run into memory of its own.
  void read_ahead(uint64_t most);
  // The bytes decoded ahead and not yet handed out (nor dropped, as those of a run that
  // turns out to give nothing are).
  uint64_t ahead_held() const;
  // Whether append_next would wait for a pipe or device that has sent nothing more yet.
  bool would_wait() const;
  // How many of the bytes appended so far no later fault of this reader takes back: a
  // fault counts at this offset (see StreamDecoder::settled).
  uint64_t settled() const;

 private:
  struct Gzip;
  struct Plain;
  struct MemberChain;
  PieceReader();  // defined where the run types are complete
  // A reader of `stream` (gzip or zstd) to its end.
  static PieceReader of_stream(DecompressingReader stream);
  IoResult<size_t> append_streamed(ByteBlock& out, size_t want);
  // Frees the decoder and the file once the reader has ended or failed; what settled() and
  // the sticky error need stays.
  void close();
  std::unique_ptr<Gzip> gzip_;
  std::unique_ptr<Plain> plain_;
  std::unique_ptr<DecompressingReader> stream_;  // gzip or zstd as a stream
  // Makes stream_ at the first read (a run of frames): a run not yet read holds no decoder,
  // whose window may take megabytes.
  std::function<IoResult<std::unique_ptr<StreamDecoder>>()> start_;
  std::unique_ptr<IoError> error_;
  uint64_t handed_ = 0;  // bytes appended so far
  uint64_t closed_settled_ = ~uint64_t{0};  // what stream_ had settled when it was freed
  bool closed_ = false;
};

// The one place where a file's name (its compression) and kind (regular file, pipe,
// device) choose how it is read.
// In pieces: a plain file by read(2); a .gz or .zst regular file, with `run_bytes`, cut in
// runs that decode side by side (see open_zstd_runs, open_gzip_runs), else as a stream.
IoResult<std::vector<PieceReader>> open_piece_readers(std::string_view path, const ReadOptions& options);
// As one stream of documents' bytes, for readers that read it in order: .gz and .zst files
// decompressed, plain files as they are.
IoResult<DecompressingReader> open_stream(std::string_view path, const ReadCancel* cancel = nullptr);

// Open the file and set up the decoder. A bad gzip header is not reported here but by
// the first read.
IoResult<DecompressingReader> open_gzip_reader(std::string_view path, const ReadCancel* cancel = nullptr);
IoResult<DecompressingReader> open_zstd_reader(std::string_view path, const ReadCancel* cancel = nullptr);

namespace input_detail {
// open(2) read-only of a path given as raw bytes; a path holding a NUL byte fails with
// "file name contained an unexpected NUL byte". Never waits: a FIFO that has no writer yet
// is opened at once, and its first read (read_waiting) waits for the writer instead.
IoResult<int> open_read_only(std::string_view path);
}  // namespace input_detail

}  // namespace quorvel
