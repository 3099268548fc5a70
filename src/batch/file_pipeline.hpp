// The pipelined file road: files are read in pieces cut at document boundaries, and the
// pool encodes each piece while later pieces are still being read or decompressed. Files
// give pieces of about file_piece_bytes(); a .zst file of several frames, and a .gz file
// of several members, is read as runs of frames or members that decode side by side on
// the pool. A document split between two pieces is carried whole into the next piece; one
// split between two runs is joined from the end of the one and the start of the other, in
// order. Workers read the documents (JSON Lines parsing, separator splitting) of the
// chunks they encode. What is read ahead of the copying in order is bounded by a few
// pieces per thread, whatever the size of a file, member or frame. Several files
// decompress at once when the pool has threads to spare; outputs are copied into the
// result in file and chunk order (by several threads at once, each into its own place), so
// the result equals encoding every document of every file serially.
#pragma once
#include <cstdint>
#include <functional>

#include "batch/batch_output.hpp"
#include "batch/chunk.hpp"
#include "input/file_source.hpp"
#include "platform/interrupt.hpp"

namespace quorvel {

// Bytes read before a plain or .zst piece is cut. No output depends on it. 120 MB of
// JSON Lines (4 KB documents of big.txt, r50k, 8 threads, quiet machine), median of 7
// interleaved rounds of 5 calls, seconds plain / .zst: 256 KiB 0.063 / 0.400 (3 rounds),
// 1 MiB 0.075 / 0.367, 4 MiB 0.074 / 0.241, 16 MiB 0.095 / 0.342 (4 rounds);
// bench/bench_files.py (3 rounds x 3), .zst MB/s 1 MiB 359 [287-417] against 4 MiB 396
// [305-478]. Larger pieces wake the waiting threads less often while one thread decodes.
// Moved to 4 MiB with the runs of frames: 7 paired rounds against 1 MiB pieces (load 10-27),
// medians of 5 calls, .zst one frame 0.311 [0.277-0.458] against 0.396 [0.328-0.463] s,
// plain 0.195 [0.166-0.247] against 0.221 [0.167-0.272].
inline constexpr uint64_t PIECE_BYTES = uint64_t{4} << 20;

// A run's first piece is this part of a piece, and each next one twice the last, up to a
// whole piece: the workers wait for the first piece of a .zst file to be decoded. 122 MB
// of JSON Lines (r50k, 8 threads, loaded machine, medians of 7 calls), first chunk
// encoded after, one frame / 8 frames: whole pieces 12.7 / 16.5 ms, an eighth 2.5 / 2.3 ms
// (with at most READERS_PER_THREADS readers below).
inline constexpr uint64_t FIRST_PIECE_PART = 8;

// While chunks wait to be encoded, at most one thread per this many reads a piece:
// decoding takes a fifth to a quarter of the time of encoding its output, and every thread
// reading at the start of a file of 8 frames kept the workers waiting (same data: the
// first chunk of 8 frames encoded after 16.5-25.9 ms with every thread reading, 2.3-2.4 ms
// with 2 of 8).
inline constexpr uint64_t READERS_PER_THREADS = 4;

// The smallest chunk cut from a piece (the chunk target is a sixteenth of the piece per
// thread, at least this). Smaller chunks share the last pieces among more threads. Same
// data, 8 threads, time from reading the last piece to the end of the call: plain file
// 1 MiB 56-81 ms, 512 KiB 36-39 ms; one frame 20.6 against 9.5 ms. 256 KiB gave 26-33 ms
// plain; the wall times of the three were within the noise of a loaded machine.
inline constexpr uint64_t FILE_CHUNK_BYTES = uint64_t{512} << 10;

// The piece size in effect: PIECE_BYTES, unless a test set another so that small files
// cross several pieces (and several runs of zstd frames, which hold at least a quarter of
// it compressed). 0 restores PIECE_BYTES. Only test builds can set it.
uint64_t file_piece_bytes();
#if QUORVEL_TEST_HOOKS
void set_file_piece_bytes_for_tests(uint64_t bytes);
#endif

// Bytes in flight (read, or decoded ahead, and not yet copied into the result) beyond which
// only the first run in order still to be read may read: this many pieces per thread.
// Memory then follows the pieces, not a file or a run whose chunks wait behind a slower one.
// 100 MB of JSON Lines in 8 zstd frames, 8 threads, medians of 9 calls in 4 processes each:
// 2 pieces 134-158 ms, 4 pieces 130-143, before the bound 118-145. Moved to 3 when what
// gzip runs decode ahead came to count: the same data in 8 gzip members (bench_files.py),
// 8 threads, paired processes, MB/s medians [ranges] of 30-36 calls, two sittings: 2 pieces
// 340 [230-423] and 407 [259-446], 3 pieces 366 [291-444] and 431 [265-460], 4 pieces 367
// [255-434], ahead uncounted 368 [272-448] and 435 [352-468]; 8 zstd frames 840 / 832 / 836.
inline constexpr uint64_t IN_FLIGHT_PIECES_PER_THREAD = 3;

// What a run of gzip members may decode before the runs before it are known to end where it
// starts, in pieces, for the first runs still to be read (one per thread), while the bytes
// in flight, these among them, leave room: a run holds at least a quarter piece compressed,
// a piece or a few decoded, so that runs of small members decode whole side by side, while
// one of a large member waits with this much decoded until it is confirmed, and then
// streams. The same data as 8 gzip members of 12.5 MB, medians of 9 calls in 4 processes
// each: 2 pieces ahead within half as many runs as threads 253-264 ms, 4 pieces within as
// many runs as threads 160-228, before the bound (each run decoded whole at once) 190-205.
inline constexpr uint64_t AHEAD_PIECES = 4;

// Encodes one FileSlice chunk of `files` (a set of one file: the piece the chunk was cut
// from, its `first_line` set for error messages), into `spare` when it is large enough.
using EncodeFileSliceFn =
    std::function<ChunkOutput(const ChunkDescriptor& chunk, const FileSet& files, IdBuffer spare)>;

// The documents of every file of `paths` under `format` (JSON Lines or separated text).
// Parallel: on the pool; serial: on the calling thread alone. The call fails with the
// first error by position (files in path order, then the bytes of each file in order): the
// OSError of a file that cannot be opened or read (a decoding fault counts where the
// decoder finds it, the bytes before it read; in a .zst file, from the start of its frame),
// or the ValueError of a JSON Lines line that gives no document (or of a document that is
// no valid UTF-8, when `check_utf8`); it fails as soon as no earlier position can still
// fail, without reading further. Chunks are copied into the result in order as soon as
// they are encoded, and their blocks reused for later chunks; `expected_bytes` (the input
// expected, a guess) sizes the result's first block.
InputResult<BatchOutput> encode_files_pipelined(std::span<const std::string> paths, const DocumentFormat& format,
                                                bool check_utf8, bool parallel, uint64_t expected_bytes,
                                                const EncodeFileSliceFn& encode, Interrupt* interrupt = nullptr);

// Offset just past the last document boundary in a run of bytes that starts at one (0
// when there is none), searching from `scan_from`: after the last line feed for JSON
// Lines; after the last separator occurrence that a left-to-right reader cuts at.
uint64_t last_document_boundary(std::string_view bytes, const DocumentFormat& format, uint64_t scan_from = 0);

// Cuts a file read piece by piece at document boundaries: each call gets the bytes not yet
// handed out (the rest after the last cut, then what was read since) and returns where
// they end at a boundary, 0 when there is none yet. Bytes searched once are not searched
// again, so a document longer than many reads costs linear time.
class BoundaryScanner {
 public:
  explicit BoundaryScanner(const DocumentFormat& format) : format_(format) {}
  uint64_t cut(std::string_view pending);

 private:
  const DocumentFormat& format_;
  uint64_t scan_from_ = 0;  // no boundary starts in pending[0, scan_from_)
};

}  // namespace quorvel
