#include "batch/file_pipeline.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "batch/encode_chunks.hpp"
#include "batch/file_chunks.hpp"
#include "batch/plan.hpp"
#include "bpe/id_block_cache.hpp"
#include "input/decompress.hpp"
#include "input/input.hpp"
#include "platform/thread_pool.hpp"
#include "util/capacity.hpp"
#include "util/internal_error.hpp"
#include "util/substring_finder.hpp"
#include "util/utf8.hpp"

namespace quorvel {

uint64_t last_document_boundary(std::string_view bytes, const DocumentFormat& format, uint64_t scan_from) {
  if (scan_from >= bytes.size()) return 0;
  if (format.kind == DocumentFormat::Kind::Jsonl) {
    const void* nl = memrchr(bytes.data() + scan_from, '\n', bytes.size() - scan_from);
    return nl ? static_cast<uint64_t>(static_cast<const char*>(nl) - bytes.data()) + 1 : 0;
  }
  if (format.kind != DocumentFormat::Kind::Separated) internal_error("no document boundaries in whole files");
  const SubstringFinder sep(format.key);
  uint64_t cut = 0;
  for (size_t at = scan_from;;) {
    const size_t o = sep.find(bytes, at);
    if (o == std::string_view::npos) return cut;
    cut = at = o + sep.size();
  }
}

uint64_t BoundaryScanner::cut(std::string_view pending) {
  const uint64_t c = last_document_boundary(pending, format_, scan_from_);
  // A separator may start in its last k - 1 bytes and end in bytes still to come.
  const uint64_t tail = format_.kind == DocumentFormat::Kind::Separated ? format_.key.size() - 1 : 0;
  const uint64_t searched = pending.size() - std::min<uint64_t>(pending.size(), tail);
  if (c == 0) {
    scan_from_ = std::max(scan_from_, searched);
    return 0;
  }
  scan_from_ = searched > c ? searched - c : 0;
  return c;
}

namespace {

// Line feeds in p[0, n): SSE2 compares, summed per 255 blocks with a sum of absolute
// differences.
uint64_t count_line_feeds(const char* p, size_t n) {
  uint64_t total = 0;
  size_t i = 0;
  const __m128i nl = _mm_set1_epi8('\n');
  while (n - i >= 16) {
    __m128i acc = _mm_setzero_si128();
    const size_t blocks = std::min<size_t>((n - i) / 16, 255);
    for (size_t b = 0; b < blocks; ++b, i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(v, nl));
    }
    const __m128i sums = _mm_sad_epu8(acc, _mm_setzero_si128());
    total += static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
  for (; i < n; ++i) total += p[i] == '\n';
  return total;
}

// Blocks of pieces already encoded, reused for later pieces: fresh memory would cost a
// page fault per 4 KiB on the one thread that decompresses.
class SpareBlocks {
 public:
  void put(ByteBlock&& b) {
    // Only blocks of the usual piece size; a gzip member's block is too large to keep.
    if (b.capacity() < PIECE_BYTES || b.capacity() > 4 * PIECE_BYTES) return;
    std::lock_guard<std::mutex> g(lock_);
    if (blocks_.size() < 64) blocks_.push_back(std::move(b));
  }
  ByteBlock take() {
    std::lock_guard<std::mutex> g(lock_);
    if (blocks_.empty()) return ByteBlock();
    ByteBlock b = std::move(blocks_.back());
    blocks_.pop_back();
    b.set_size(0);
    return b;
  }

 private:
  std::mutex lock_;
  std::vector<ByteBlock> blocks_;
};

// Bytes handed to the workers: a run of whole documents of one file.
struct Piece {
  ByteBlock owned;
  InputFile input;  // views `owned`; names the file; its first line number
  SpareBlocks* spares = nullptr;
  ~Piece() {
    if (spares) spares->put(std::move(owned));
  }
};

struct PendingChunk {
  std::shared_ptr<Piece> piece;
  ChunkDescriptor desc;
};

// Reads one file piece by piece. Only one thread at a time calls next().
class PieceSource {
 public:
  PieceSource(const std::string& path, const DocumentFormat& format, SpareBlocks& spares)
      : path_(path), format_(format), scanner_(format), spares_(spares) {}

  // The next piece (null when the file has no more documents), or the file's error.
  IoResult<std::shared_ptr<Piece>> next() {
    // The line feeds of the piece handed out last are counted now, while the pool encodes
    // it: only the pieces after it need the count.
    if (uncounted_) {
      line_ += count_line_feeds(uncounted_->input.bytes.data(), uncounted_->input.bytes.size());
      uncounted_.reset();
    }
    if (!opened_) {
      opened_ = true;
      const Compression c = classify_path(path_).compression;
      auto d = c == Compression::Gzip   ? PieceReader::open_gzip(path_)
               : c == Compression::Zstd ? PieceReader::open_zstd(path_)
                                        : PieceReader::open_plain(path_);
      if (!d.ok()) return d.error();
      reader_.emplace(std::move(d.value()));
    }
    while (!ended_) {
      auto got = reader_->append_next(pending_, PIECE_BYTES);
      if (!got.ok()) return got.error();
      if (got.value() == 0) {
        // The stream ended: what is pending is the file's last document.
        ended_ = true;
        if (pending_.size() == 0) return std::shared_ptr<Piece>();
        auto piece = std::make_shared<Piece>();
        piece->owned = std::move(pending_);
        return finish(std::move(piece), piece->owned.view());
      }
      const std::string_view bytes = pending_.view();
      const uint64_t cut = scanner_.cut(bytes);
      if (cut == 0) continue;  // no boundary yet (a long document): read on
      // The bytes after the cut start the next piece.
      ByteBlock rest = spares_.take();
      rest.reserve_extra(bytes.size() - cut + PIECE_BYTES + 65536);
      rest.append(pending_.data() + cut, bytes.size() - cut);
      auto piece = std::make_shared<Piece>();
      piece->owned = std::move(pending_);
      piece->owned.set_size(cut);
      pending_ = std::move(rest);
      return finish(std::move(piece), piece->owned.view());
    }
    return std::shared_ptr<Piece>();
  }

 private:
  IoResult<std::shared_ptr<Piece>> finish(std::shared_ptr<Piece> piece, std::string_view bytes) {
    piece->input.bytes = bytes;
    piece->input.name = utf8_lossy(path_);
    piece->input.first_line = line_;
    piece->spares = &spares_;
    if (format_.kind == DocumentFormat::Kind::Jsonl) uncounted_ = piece;
    return piece;
  }

  const std::string& path_;
  const DocumentFormat& format_;
  bool opened_ = false;
  bool ended_ = false;
  std::optional<PieceReader> reader_;
  ByteBlock pending_;
  BoundaryScanner scanner_;
  SpareBlocks& spares_;
  uint64_t line_ = 1;  // of the first byte after the pieces counted
  std::shared_ptr<const Piece> uncounted_;
};

struct FileState {
  std::optional<PieceSource> source;
  bool busy = false;  // a thread is reading its next piece
  bool done = false;  // no more pieces (or it failed)
  std::deque<PendingChunk> chunks;
  std::deque<ChunkOutput> outputs;  // one per chunk
  std::deque<bool> encoded;         // one per chunk: its output is in `outputs`
  size_t claimed = 0;
  std::optional<IoError> error;
};

constexpr uint64_t NONE = ~uint64_t{0};

class Pipeline {
 public:
  Pipeline(std::span<const std::string> paths, const DocumentFormat& format, uint64_t threads, uint64_t expected_bytes,
           const EncodeFileSliceFn& encode)
      : format_(format), encode_(encode), files_(paths.size()), threads_(threads), expected_bytes_(expected_bytes) {
    for (size_t f = 0; f < paths.size(); ++f) files_[f].source.emplace(paths[f], format_, spares_);
    // Enough decoded chunks waiting to keep every thread busy while a piece is read.
    lookahead_ = 4 * threads;
  }

  void work() {
    std::unique_lock<std::mutex> lk(m_);
    try {
      for (;;) {
        if (aborted_) return;
        if (ready_ < lookahead_ && produce(lk)) continue;
        if (claim_and_encode(lk)) continue;
        if (finished()) return;
        cv_.wait(lk);
      }
    } catch (...) {
      aborted_ = true;
      cv_.notify_all();
      throw;
    }
  }

  // The call's result once every job has ended.
  InputResult<BatchOutput> result(std::span<const std::string> paths) {
    for (size_t f = 0; f < files_.size(); ++f) {
      if (files_[f].error)
        return InputError{InputError::Kind::OsError, utf8_lossy(paths[f]) + ": " + files_[f].error->text};
    }
    if (value_failed_file_ != NONE) return std::move(*files_[value_failed_file_].outputs[value_failed_chunk_].error);
    std::unique_lock<std::mutex> lk(m_);
    flush_in_order(lk);
    if (flush_file_ != files_.size()) internal_error("a file chunk was not encoded");
    spare_ids_.clear();
    lk.unlock();
    fit_result_block(ids_);
    return BatchOutput{std::move(ids_), std::move(counts_)};
  }

 private:
  // Reads the next piece of the first file that has more and that no other thread
  // reads; false when there is none.
  bool produce(std::unique_lock<std::mutex>& lk) {
    size_t f = first_open_;
    for (; f < files_.size(); ++f) {
      // A failed file decides the error: files after it need not be read.
      if (f > io_failed_) return false;
      if (!files_[f].busy && !files_[f].done) break;
    }
    if (f >= files_.size()) return false;
    FileState& file = files_[f];
    file.busy = true;
    lk.unlock();
    std::optional<IoResult<std::shared_ptr<Piece>>> got;
    try {
      got.emplace(file.source->next());
    } catch (...) {
      lk.lock();
      throw;
    }
    std::vector<PendingChunk> cut;
    const bool ended = got->ok() && !got->value();
    if (got->ok() && !ended && !stop_encoding()) cut = chunks_of(std::move(got->value()));
    lk.lock();
    file.busy = false;
    if (!got->ok()) {
      file.error = std::move(got->error());
      file.done = true;
      io_failed_ = std::min<uint64_t>(io_failed_, f);
    } else if (ended) {
      file.done = true;
    }
    for (PendingChunk& c : cut) {
      file.chunks.push_back(std::move(c));
      file.outputs.emplace_back();
      file.encoded.push_back(false);
      ++ready_;
    }
    cv_.notify_all();
    return true;
  }

  std::vector<PendingChunk> chunks_of(std::shared_ptr<Piece> piece) {
    const std::string_view bytes = piece->input.bytes;
    std::vector<PendingChunk> out;
    for (const TextPiece& r : split_chunk_ranges(bytes, format_, chunk_target(bytes.size(), threads_))) {
      PendingChunk c;
      c.piece = piece;
      c.desc.tag = ChunkTag::FileSlice;
      c.desc.slice = bytes.substr(r.start, r.end - r.start);
      c.desc.file = 0;
      out.push_back(std::move(c));
    }
    return out;
  }

  bool stop_encoding() const { return io_failed_ != NONE || value_failed_file_ != NONE; }

  // Encodes the first chunk not yet claimed, in file order; false when none is ready.
  bool claim_and_encode(std::unique_lock<std::mutex>& lk) {
    while (first_open_ < files_.size() && files_[first_open_].done && !files_[first_open_].busy &&
           files_[first_open_].claimed == files_[first_open_].chunks.size())
      ++first_open_;
    for (size_t f = first_open_; f < files_.size(); ++f) {
      FileState& file = files_[f];
      if (file.claimed == file.chunks.size()) continue;
      const size_t k = file.claimed++;
      --ready_;
      PendingChunk chunk = std::move(file.chunks[k]);
      // A chunk after a failure is not worth encoding: the call fails anyway.
      const bool skip =
          io_failed_ != NONE || f > value_failed_file_ || (f == value_failed_file_ && k > value_failed_chunk_);
      if (skip) return true;
      IdBuffer spare;
      if (!spare_ids_.empty()) {
        spare = std::move(spare_ids_.back());
        spare_ids_.pop_back();
      }
      lk.unlock();
      const FileSet set{std::span<const InputFile>(&chunk.piece->input, 1), format_};
      std::optional<ChunkOutput> out;
      try {
        out.emplace(encode_(chunk.desc, set, std::move(spare)));
        chunk.piece.reset();
      } catch (...) {
        lk.lock();
        throw;
      }
      lk.lock();
      if (out->error && (f < value_failed_file_ || (f == value_failed_file_ && k < value_failed_chunk_))) {
        value_failed_file_ = f;
        value_failed_chunk_ = k;
      }
      file.outputs[k] = std::move(*out);
      file.encoded[k] = true;
      flush_in_order(lk);
      return true;
    }
    return false;
  }

  // Copies the encoded chunks that follow the ones copied so far into the result, in
  // file and chunk order, and keeps their blocks for later chunks. One thread copies at a
  // time, without the lock; the others go on encoding. Stops at a chunk that failed.
  void flush_in_order(std::unique_lock<std::mutex>& lk) {
    std::vector<ChunkOutput> run;
    while (!flushing_) {
      while (flush_file_ < files_.size()) {
        FileState& file = files_[flush_file_];
        if (flush_chunk_ < file.outputs.size() && file.encoded[flush_chunk_]) {
          ChunkOutput& o = file.outputs[flush_chunk_];
          if (o.error) break;
          run.push_back(std::move(o));
          ++flush_chunk_;
        } else if (flush_chunk_ == file.outputs.size() && file.done && !file.busy && !file.error) {
          ++flush_file_;
          flush_chunk_ = 0;
        } else {
          break;
        }
      }
      if (run.empty()) return;
      flushing_ = true;
      lk.unlock();
      try {
        append_outputs(run);
      } catch (...) {
        lk.lock();
        flushing_ = false;
        throw;
      }
      lk.lock();
      flushing_ = false;
      for (ChunkOutput& o : run) {
        if (spare_ids_.size() < threads_) spare_ids_.push_back(std::move(o.ids));
      }
      run.clear();
    }
  }

  void append_outputs(std::vector<ChunkOutput>& run) {
    uint64_t n = 0;
    for (const ChunkOutput& o : run) n = checked_add(n, o.ids.size());
    if (ids_.capacity() == 0) {
      // Input bytes expected, but no more than 1 GiB of them: a wrong guess costs a grown
      // block, a far too large one address space the call may not get.
      reserve_ids_for_input(ids_, std::min<uint64_t>(expected_bytes_, uint64_t{1} << 30));
    }
    ids_.make_room(n);
    for (const ChunkOutput& o : run) {
      // File chunks hold whole documents: none continues the one before.
      if (o.continuation) internal_error("a file chunk continues a document");
      ids_.append(o.ids.data(), o.ids.size());
      counts_.insert(counts_.end(), o.counts.begin(), o.counts.end());
    }
  }

  bool finished() const {
    for (size_t f = first_open_; f < files_.size(); ++f) {
      if (f > io_failed_) return true;
      const FileState& file = files_[f];
      if (!file.done || file.busy || file.claimed < file.chunks.size()) return false;
    }
    return true;
  }

  const DocumentFormat& format_;
  const EncodeFileSliceFn& encode_;
  SpareBlocks spares_;  // before files_: pieces that outlive a file's state hand blocks back
  std::vector<FileState> files_;
  uint64_t threads_;
  uint64_t expected_bytes_;
  uint64_t lookahead_;
  std::mutex m_;
  std::condition_variable cv_;
  bool aborted_ = false;
  size_t first_open_ = 0;  // files before it are read and claimed to the end
  uint64_t ready_ = 0;     // chunks cut and not yet claimed
  uint64_t io_failed_ = NONE;
  uint64_t value_failed_file_ = NONE;
  uint64_t value_failed_chunk_ = NONE;
  // The result so far: every chunk before (flush_file_, flush_chunk_), in order.
  IdBuffer ids_;
  std::vector<uint64_t> counts_;
  size_t flush_file_ = 0;
  size_t flush_chunk_ = 0;
  bool flushing_ = false;
  std::vector<IdBuffer> spare_ids_;  // blocks of copied chunks, one per thread at most
};

}  // namespace

InputResult<BatchOutput> encode_files_pipelined(std::span<const std::string> paths, const DocumentFormat& format,
                                                bool parallel, uint64_t expected_bytes,
                                                const EncodeFileSliceFn& encode) {
  const uint64_t threads = parallel ? pool_thread_count() : 1;
  Pipeline p(paths, format, threads, expected_bytes, encode);
  if (parallel) {
    pool_run_jobs(threads, [&](size_t) { p.work(); });
  } else {
    p.work();
  }
  return p.result(paths);
}

}  // namespace quorvel
