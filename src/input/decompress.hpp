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
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "input/io_error.hpp"

namespace quorvel {

// The decoder under a reader (gzip or zstd).
class StreamDecoder {
 public:
  virtual ~StreamDecoder() = default;
  // Up to `cap` (> 0) decompressed bytes into dst; 0 only at the end of the stream.
  virtual IoResult<size_t> read(uint8_t* dst, size_t cap) = 0;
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

 private:
  bool fill();  // refills an empty buffer; false on error (kept in error_)
  std::unique_ptr<StreamDecoder> decoder_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t pos_ = 0;
  size_t filled_ = 0;
  std::unique_ptr<IoError> error_;
};

// A malloc'd byte block that grows without clearing what it adds; decoders write into its
// spare capacity.
class ByteBlock {
 public:
  ByteBlock() = default;
  ByteBlock(ByteBlock&& o) noexcept;
  ByteBlock& operator=(ByteBlock&& o) noexcept;
  ByteBlock(const ByteBlock&) = delete;
  ByteBlock& operator=(const ByteBlock&) = delete;
  ~ByteBlock();

  uint8_t* data() const { return data_; }
  size_t size() const { return len_; }
  size_t capacity() const { return cap_; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), len_}; }
  // Capacity for at least `extra` more bytes (std::bad_alloc when there is no memory).
  void reserve_extra(size_t extra);
  void set_size(size_t n) { len_ = n; }
  void append(const uint8_t* p, size_t n);

 private:
  uint8_t* data_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
};

#if QUORVEL_TEST_HOOKS
// Frees every kept byte block.
void drop_kept_byte_blocks();

// How many gzip members were decoded in parts and handed out (a failed guess falls back
// to one whole decode, with the same result, so only this count tells them apart).
uint64_t gzip_members_split_for_tests();
#endif

// The bytes of an input file in large pieces, for readers that hand whole pieces on to
// other threads. Plain files are read with read(2) to their end, so they follow the
// reading rules of whole plain files: a file that shrinks or grows meanwhile gives the
// bytes that were read, a directory fails with "Is a directory (os error 21)", pipes and
// devices read to their end. gzip members are decoded whole with libdeflate (about 3x
// zlib's speed here) from the file read into memory, with the same header, CRC-32 and
// length checks and the same error texts as the stream reader; zstd is read as a stream.
// The same content and the same errors as reading the whole file or the stream reader to
// its end.
class PieceReader {
 public:
  static IoResult<PieceReader> open_plain(std::string_view path);
  static IoResult<PieceReader> open_gzip(std::string_view path);
  static IoResult<PieceReader> open_zstd(std::string_view path);
  // A .zst file as runs of whole frames that decode on their own, so that several threads
  // can decode one file: frame ends are found from the frame and block headers (a few
  // bytes read per block), and consecutive frames are grouped until a run holds at least
  // `min_run_bytes` of compressed bytes. The last run starts at the last frame found, or
  // at the first one that is not whole and well-formed (a corrupt or cut-short frame, an
  // empty file), and reads to the end, so its error is the stream reader's. Read in
  // order, the runs give the content and the first error of the stream reader. Pipes and
  // devices are one run.
  static IoResult<std::vector<PieceReader>> open_zstd_runs(std::string_view path, size_t min_run_bytes);
  // A regular .gz file as runs that read it at once, so that encoding need not wait for
  // a whole member to be decoded. Where members seem to start at least `min_run_bytes`
  // apart, the file is cut there into runs that decode their members side by side; the
  // bytes of a run count only once the runs before it are known to end where it starts
  // (else the run before reads on to the end, and the later runs give nothing). Else,
  // with `split_parts` of 2 or more, at least `min_part_bytes` of the file for each and a
  // file of at most 256 MiB (the parts are held twice for a while), its first member is
  // decoded in that many parts side by side by 2 x parts - 1 runs, the last of which hands
  // out the whole member once its CRC-32 and length match the trailer (where a guess of
  // the parts fails, it reads the file from its start instead), then reads any members
  // after it. Otherwise two runs: the first is the stream reader (zlib) from the file's
  // start; the second decodes member by member with libdeflate, and once its first member
  // is decoded (or has failed) it takes over: the first run ends after the bytes it has
  // handed out, and the second gives the rest (or nothing, when the first read to the end
  // before). Read in order, the runs give the content and the first error of the stream
  // reader; a run waits for the runs before it, so they must be started in order. Pipes,
  // devices and files of fewer than `min_bytes` bytes are one run, as open_gzip.
  static IoResult<std::vector<PieceReader>> open_gzip_runs(std::string_view path, uint64_t min_bytes,
                                                           uint64_t min_run_bytes, size_t split_parts = 0,
                                                           uint64_t min_part_bytes = 1);
  PieceReader(PieceReader&&) noexcept;
  PieceReader& operator=(PieceReader&&) noexcept;
  ~PieceReader();

  // Appends the next piece to `out`: gzip the next member's data, plain and zstd at least
  // `want` bytes unless the file ends first. Returns how many bytes were appended, 0 only
  // at the end of the file. Errors are sticky.
  IoResult<size_t> append_next(ByteBlock& out, size_t want);

 private:
  struct Gzip;
  struct Plain;
  struct Handover;
  struct MemberChain;
  struct SplitMember;
  PieceReader() = default;
  static std::unique_ptr<Gzip> new_gzip();
  // Run `run` of the runs that share a .gz file read whole (a member chain, a split member).
  static PieceReader gzip_run(std::shared_ptr<const ByteBlock> file, size_t run);
  // A reader of the gzip members in `file`, the whole of a file.
  static PieceReader whole_gzip(ByteBlock&& file);
  IoResult<size_t> append_streamed(ByteBlock& out, size_t want);
  std::unique_ptr<Gzip> gzip_;
  std::unique_ptr<Plain> plain_;
  std::unique_ptr<DecompressingReader> stream_;  // zstd, or the first run of open_gzip_runs
  std::shared_ptr<Handover> handover_;           // the two runs of open_gzip_runs
  std::unique_ptr<IoError> error_;
};

// Open the file and set up the decoder. A bad gzip header is not reported here but by
// the first read.
IoResult<DecompressingReader> open_gzip_reader(std::string_view path);
IoResult<DecompressingReader> open_zstd_reader(std::string_view path);

namespace input_detail {
// open(2) read-only of a path given as raw bytes; a path holding a NUL byte fails with
// "file name contained an unexpected NUL byte".
IoResult<int> open_read_only(std::string_view path);
}  // namespace input_detail

}  // namespace quorvel
