#include "batch/file_pipeline.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "batch/encode_chunks.hpp"
#include "batch/file_chunks.hpp"
#include "batch/plan.hpp"
#include "bpe/id_block_cache.hpp"
#include "input/decompress.hpp"
#include "input/input.hpp"
#include "input/jsonl.hpp"
#include "input/separator_pieces.hpp"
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

#if QUORVEL_TEST_HOOKS
std::atomic<uint64_t> g_piece_bytes{PIECE_BYTES};
#endif

// Blocks of pieces already encoded, reused for later pieces of the call: fresh memory would
// cost a page fault per 4 KiB on the thread that decompresses. They are freed at the end of
// the call.
class SparePieceBlocks {
 public:
  void put(ByteBlock&& b) {
    // Only blocks of the usual piece size.
    const uint64_t piece = file_piece_bytes();
    if (b.capacity() < piece || b.capacity() > 4 * piece) return;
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

constexpr uint64_t NONE = ~uint64_t{0};

// Bytes handed to the workers: a run of whole documents of one file.
struct Piece {
  ByteBlock owned;
  InputFile input;  // views `owned`; names the file
  SparePieceBlocks* spares = nullptr;
  // Where its records end in the file, for the order of errors: a record ending at offset
  // x of the piece ends at offset base + x of run `run`'s bytes; a joint piece holds one
  // record, which ends at `joint_end` of run `run`.
  size_t run = 0;
  uint64_t base = 0;
  uint64_t joint_end = NONE;
  ~Piece() {
    if (spares) spares->put(std::move(owned));
  }
};

struct PendingChunk {
  std::shared_ptr<Piece> piece;
  ChunkDescriptor desc;
};

// Offset just past the first document boundary of `bytes` at or after `from` (0 when there
// is none). Only for formats whose boundaries do not depend on the bytes before them.
uint64_t first_document_boundary(std::string_view bytes, const DocumentFormat& format, uint64_t from) {
  if (format.kind == DocumentFormat::Kind::Jsonl) {
    const void* nl = from < bytes.size() ? std::memchr(bytes.data() + from, '\n', bytes.size() - from) : nullptr;
    return nl ? static_cast<uint64_t>(static_cast<const char*>(nl) - bytes.data()) + 1 : 0;
  }
  const SubstringFinder sep(format.key);
  const size_t o = sep.find(bytes, from);
  return o == std::string_view::npos ? 0 : o + sep.size();
}

// Whether a run that starts inside the file can find its first boundary alone: true for
// line feeds and for separators that cannot overlap themselves; a separator such as "\n\n"
// is cut where a reader from the file's start cuts, which depends on the bytes before.
bool runs_cut_alone(const DocumentFormat& format) {
  if (format.kind == DocumentFormat::Kind::Jsonl) return true;
  const std::string_view k = format.key;
  for (size_t b = 1; b < k.size(); ++b)
    if (k.substr(0, b) == k.substr(k.size() - b)) return false;
  return true;
}

// Offset just past the record (a JSON Lines line, or a document between separators) of a
// chunk's slice whose error the chunk carries: the first that fails as encoding read it.
uint64_t failing_record_end(std::string_view slice, const DocumentFormat& format, bool check_utf8) {
  if (format.kind == DocumentFormat::Kind::Jsonl) {
    JsonlDocuments docs(slice, format.key);
    for (std::string_view doc;;) {
      const JsonlDocuments::Step step = docs.next(doc);
      if (step == JsonlDocuments::Step::End) break;
      if (step == JsonlDocuments::Step::Document) {
        if (check_utf8 && !is_valid_utf8(doc)) return docs.consumed();
        continue;
      }
      const void* nl = std::memchr(slice.data() + docs.line_offset(), '\n', slice.size() - docs.line_offset());
      return nl ? static_cast<uint64_t>(static_cast<const char*>(nl) - slice.data()) + 1 : slice.size();
    }
  } else if (check_utf8) {
    SeparatorPieces pieces(slice, format.key);
    while (auto piece = pieces.next())
      if (!is_valid_utf8(*piece)) return static_cast<uint64_t>(piece->data() + piece->size() - slice.data());
  }
  internal_error("a failed file chunk without a failing record");
}

// Reads one run of a file (the whole file, or a run of zstd frames or gzip members) piece
// by piece. Only one thread at a time calls next(). A run after the first keeps its bytes
// before its first boundary apart (its head: the end of a document that an earlier run
// started), and every run keeps the bytes after its last boundary (its tail), for the
// pipeline to join in order.
class RunReader {
 public:
  RunReader(PieceReader reader, const std::string& path, const DocumentFormat& format, SparePieceBlocks& spares,
            size_t run)
      : reader_(std::move(reader)), path_(path), format_(format), scanner_(format), spares_(spares), run_(run),
        head_known_(run == 0) {}

  // The next piece (null at the end of the run), or the file's error.
  IoResult<std::shared_ptr<Piece>> next() {
    while (!ended_) {
      // The first pieces are small, so that the workers start soon; each next one doubles.
      want_ = want_ == 0 ? std::max<uint64_t>(file_piece_bytes() / FIRST_PIECE_PART, 1)
                         : std::min(want_ * 2, file_piece_bytes());
      auto got = reader_.append_next(pending_, want_);
      if (!got.ok()) return got.error();
      if (got.value() == 0) {
        ended_ = true;  // what is pending is the tail
        break;
      }
      if (!head_known_ && !take_head()) continue;
      const std::string_view bytes = pending_.view();
      const uint64_t cut = scanner_.cut(bytes);
      if (cut == 0) continue;  // no boundary yet (a long document): read on
      // The bytes after the cut start the next piece.
      ByteBlock rest = spares_.take();
      rest.reserve_extra(bytes.size() - cut + file_piece_bytes() + 65536);
      rest.append(pending_.data() + cut, bytes.size() - cut);
      auto piece = std::make_shared<Piece>();
      piece->owned = std::move(pending_);
      piece->owned.set_size(cut);
      piece->run = run_;
      piece->base = taken_;
      taken_ += cut;
      pending_ = std::move(rest);
      return make_piece(std::move(piece));
    }
    return std::shared_ptr<Piece>();
  }

  std::shared_ptr<Piece> make_piece(std::shared_ptr<Piece> piece) {
    piece->input.bytes = piece->owned.view();
    piece->input.name = utf8_lossy(path_);
    piece->spares = &spares_;
    return piece;
  }

  PieceReader& reader() { return reader_; }
  bool head_known() const { return head_known_; }
  ByteBlock& head() { return head_; }
  ByteBlock& tail() { return pending_; }  // after the end: the bytes after the last boundary
  // The offset in the run's bytes of the tail's end (after the end, of the run's end).
  uint64_t tail_end() const { return taken_ + pending_.size(); }

 private:
  // Moves the bytes up to the first boundary into head_; false while there is none yet.
  bool take_head() {
    const std::string_view bytes = pending_.view();
    const uint64_t h = first_document_boundary(bytes, format_, head_scan_from_);
    if (h == 0) {
      // A separator may start in the last k - 1 bytes and end in bytes still to come.
      const uint64_t keep = format_.kind == DocumentFormat::Kind::Separated ? format_.key.size() - 1 : 0;
      head_scan_from_ = bytes.size() > keep ? bytes.size() - keep : 0;
      return false;
    }
    head_.append(pending_.data(), h);
    std::memmove(pending_.data(), pending_.data() + h, bytes.size() - h);
    pending_.set_size(bytes.size() - h);
    taken_ = h;
    head_known_ = true;
    return true;
  }

  PieceReader reader_;
  const std::string& path_;
  const DocumentFormat& format_;
  BoundaryScanner scanner_;
  SparePieceBlocks& spares_;
  size_t run_;
  bool ended_ = false;
  bool head_known_;  // the first run has no head
  uint64_t head_scan_from_ = 0;
  uint64_t want_ = 0;   // the size of the last piece read
  uint64_t taken_ = 0;  // the run's bytes before pending_: its head and its pieces
  ByteBlock pending_;
  ByteBlock head_;
};

// A chunk cut from a piece, and what became of it.
struct Slot {
  PendingChunk chunk;
  ChunkOutput out;
  bool encoded = false;
  uint64_t bytes = 0;  // of its slice, while it is in flight
  uint64_t lines = 0;  // its line feeds (JSON Lines), counted by the thread that encodes it
  // Of a chunk that failed: where its failing record ends (see Piece).
  size_t error_run = 0;
  uint64_t error_end = 0;
};

struct Run {
  std::optional<RunReader> reader;  // until it is joined
  bool busy = false;    // a thread is reading its next piece (or ahead)
  bool ended = false;   // read to its end, or failed
  bool joined = false;  // its tail was handed on: no more chunks come
  std::optional<IoError> error;
  uint64_t settled = 0;   // the run's bytes that no later fault takes back
  uint64_t ahead = 0;     // bytes its reader decoded ahead and holds, counted in flight
  std::deque<Slot> slots;  // in order; a joint piece's chunks come last
};

struct FileState {
  bool opening = false;
  bool opened = false;
  std::optional<IoError> open_error;
  std::vector<Run> runs;
  uint64_t failed_run = NONE;  // the first run that failed: later runs are not read
  // Joining: the run whose tail waits for the next head, the next run whose head is
  // wanted, and the tail (with the whole of any run between that had no boundary).
  size_t join_owner = 0;
  size_t join_next = 1;
  bool carry_taken = false;
  ByteBlock carry;

  bool failed() const { return open_error || failed_run != NONE; }
  // Nothing more of it to read.
  bool read_to_end() const {
    if (open_error) return true;
    if (!opened) return false;
    for (size_t r = 0; r < runs.size() && r <= failed_run; ++r)
      if (runs[r].busy || !runs[r].ended) return false;
    return true;
  }
};

// Where a chunk stands in the result's order: (file, run, index). An I/O error of a run
// stands after all the run's chunks (index NONE), one of opening a file before everything
// of it.
struct SlotKey {
  uint64_t file = NONE, run = NONE, index = NONE;
  bool operator<(const SlotKey& o) const {
    return std::tie(file, run, index) < std::tie(o.file, o.run, o.index);
  }
};

class Pipeline {
 public:
  Pipeline(std::span<const std::string> paths, const DocumentFormat& format, bool check_utf8, uint64_t threads,
           uint64_t expected_bytes, const EncodeFileSliceFn& encode, Interrupt* interrupt)
      : paths_(paths), format_(format), check_utf8_(check_utf8), encode_(encode), files_(paths.size()),
        threads_(threads), expected_bytes_(expected_bytes), interrupt_(interrupt) {
    // Enough decoded chunks waiting to keep every thread busy while a piece is read.
    lookahead_ = 4 * threads;
    max_reading_ = std::max<uint64_t>(threads / READERS_PER_THREADS, 1);
    budget_ = IN_FLIGHT_PIECES_PER_THREAD * threads * file_piece_bytes();
  }

  void work() {
    std::unique_lock<std::mutex> lk(m_);
    try {
      for (;;) {
        if (aborted_ || decided_error_) return;
        // The poll may wait for the interpreter lock: the others go on meanwhile.
        if (interrupt_) {
          lk.unlock();
          const bool stop = interrupt_->should_stop();
          lk.lock();
          if (stop) throw Interrupted{};
        }
        // While chunks wait, only a few threads read at once: reading takes a fraction of
        // the time of encoding what it gives.
        if (ready_.size() < lookahead_ && (ready_.empty() || reading_ < max_reading_) && produce(lk)) continue;
        if (claim_and_encode(lk)) continue;
        if (flush_in_order(lk)) continue;
        if (finished()) return;
        // A caller that may be interrupted wakes to poll while a piece is still decoded.
        if (interrupt_) {
          cv_.wait_for(lk, Interrupt::POLL_INTERVAL);
        } else {
          cv_.wait(lk);
        }
      }
    } catch (...) {
      aborted_ = true;
      cancel_.cancel();  // a thread that waits for a pipe leaves
      cv_.notify_all();
      throw;
    }
  }

  // The call's result once every job has ended.
  InputResult<BatchOutput> result() {
    std::unique_lock<std::mutex> lk(m_);
    flush_in_order(lk);
    if (decided_error_) return std::move(*decided_error_);
    if (flush_file_ != files_.size()) internal_error("a file chunk was not encoded");
    spare_ids_.clear();
    lk.unlock();
    fit_result_block(ids_);
    return BatchOutput{std::move(ids_), std::move(counts_)};
  }

 private:
  // The first error by position in the file, once no earlier position can still fail:
  // everything before the place where copying in order stopped is read and encoded, so
  // the error there (if any) is the call's. A malformed record waits until the bytes up to
  // its end are settled (see PieceReader::settled), unless its run fails before them.
  // Sets decided_error_ once the call's error is known.
  void decide() {
    if (decided_error_ || flush_file_ == files_.size()) return;
    const FileState& file = files_[flush_file_];
    if (!file.opened) return;
    if (file.open_error) return decide_with(os_error(*file.open_error));
    if (flush_run_ >= file.runs.size()) return;
    const Run& run = file.runs[flush_run_];
    if (flush_chunk_ == run.slots.size()) {
      // Every chunk of a run that failed is copied: its fault is next.
      if (run.error && !run.busy) decide_with(os_error(*run.error));
      return;
    }
    const Slot& s = run.slots[flush_chunk_];
    if (!s.encoded || !s.out.error) return;
    // A run being read meanwhile can only settle more, or fail after what it settled.
    const Run& end_run = file.runs[s.error_run];
    if (end_run.settled >= s.error_end) return decide_with(line_error());
    if (end_run.error && !end_run.busy) decide_with(os_error(*end_run.error));
  }

  InputError os_error(const IoError& e) const {
    return InputError{InputError::Kind::OsError, utf8_lossy(paths_[flush_file_]) + ": " + e.text};
  }

  void decide_with(InputError e) {
    decided_error_ = std::move(e);
    cancel_.cancel();  // a thread that waits for a pipe leaves
    cv_.notify_all();
  }

  // The error of the failed chunk where copying stopped, with the line number of a JSON
  // Lines line counted from the chunks copied before it.
  InputError line_error() {
    const Slot& s = files_[flush_file_].runs[flush_run_].slots[flush_chunk_];
    if (format_.kind != DocumentFormat::Kind::Jsonl) return *s.out.error;
    const InputFile at{failed_slice_, utf8_lossy(paths_[flush_file_]), 1 + flushed_lines_};
    const FileSet set{std::span<const InputFile>(&at, 1), format_};
    auto e = for_each_file_document(set, 0, failed_slice_, [](std::string_view) {});
    return e ? std::move(*e) : *s.out.error;
  }

  // Whether reading run `r` of file `f` (its next piece, or opening the file) can still
  // matter: nothing after the first error known so far does, except what that error waits
  // for (the run whose bytes must settle).
  bool wanted(size_t f, size_t r) const { return SlotKey{f, r, 0} < SlotKey{read_stop_.file, read_stop_.run, 1}; }

  // Opens the first file not yet opened, or reads the next piece of the first run that has
  // more and that no other thread reads; false when there is none. The first run in order
  // not read to its end (the front) may always read; others only while the bytes in flight
  // (read and not yet copied into the result, or decoded ahead) are within the budget, so
  // that memory follows the pieces, not the file. A gzip run not yet known to start at a
  // member decodes ahead within a few runs of the first, while there is room.
  //
  // Nothing waits for ever: the front is always Ready, for every run before it in its file
  // ended, and a run of a member chain that ended has told whether it ends where the next
  // starts (or gave nothing, and then neither does the next); so the front reads, ends, and
  // the one after it becomes the front. Each read adds at most about a piece, so the bytes
  // in flight stay within the budget and a piece per thread.
  //
  // A run of frames is first read only when every run of frames before it in order that has
  // not ended is busy: such a run is always Ready and never waits for a pipe, so it is passed
  // over only when there is no room, and then no later run reads. Runs start in order, so at
  // most one run of frames per thread has started and not ended at once, and with it its
  // decoder and window (made at its first read, freed at its end), whatever the number of
  // frames. A run of a member chain may start and wait with bytes decoded ahead: those count
  // in flight.
  bool produce(std::unique_lock<std::mutex>& lk) {
    bool front = true;  // no run before is still to be read
    const bool room = inflight_ < budget_;
    for (size_t f = first_open_; f < files_.size(); ++f) {
      if (!wanted(f, 0)) return false;
      FileState& file = files_[f];
      if (!file.opened) {
        if (file.opening || !(front || room)) return false;
        open(lk, f);
        return true;
      }
      size_t first_unended = NONE;
      for (size_t r = 0; r < file.runs.size() && r <= file.failed_run; ++r) {
        Run& run = file.runs[r];
        if (run.ended) continue;
        if (first_unended == NONE) first_unended = r;
        if (!wanted(f, r)) return false;
        const bool first = front;
        front = false;
        if (run.busy) continue;
        switch (run.reader->reader().readiness()) {
          case PieceReader::Readiness::Ready:
            if (!(first || room)) continue;
            // A pipe that has sent nothing more is read only when nothing else waits.
            if (!ready_.empty() && run.reader->reader().would_wait()) continue;
            read_piece(lk, f, r);
            return true;
          case PieceReader::Readiness::Ahead:
            if (!room || r - first_unended > threads_) continue;  // one run per thread
            read_ahead(lk, f, r);
            return true;
          case PieceReader::Readiness::Waiting: continue;
        }
      }
    }
    return false;
  }

  void open(std::unique_lock<std::mutex>& lk, size_t f) {
    FileState& file = files_[f];
    file.opening = true;
    lk.unlock();
    std::optional<IoResult<std::vector<PieceReader>>> got;
    try {
      got.emplace(open_runs(paths_[f]));
    } catch (...) {
      lk.lock();
      throw;
    }
    lk.lock();
    file.opening = false;
    file.opened = true;
    if (!got->ok()) {
      file.open_error = std::move(got->error());
      note_error(SlotKey{f, 0, 0}, SlotKey{f, 0, 0});
    } else {
      std::vector<PieceReader>& readers = got->value();
      file.runs = std::vector<Run>(readers.size());
      for (size_t r = 0; r < readers.size(); ++r)
        file.runs[r].reader.emplace(std::move(readers[r]), paths_[f], format_, spares_, r);
    }
    decide();
    cv_.notify_all();
  }

  IoResult<std::vector<PieceReader>> open_runs(const std::string& path) {
    ReadOptions options;
    // Frames and members decode side by side only where each run can find its first
    // boundary alone. A run of at least a quarter piece of compressed bytes decodes to
    // about a piece; gzip runs only with a thread to spare (one member is read by the
    // stream reader, pipelined with the encoding).
    options.run_bytes = runs_cut_alone(format_) ? file_piece_bytes() / 4 : 0;
    options.gzip_runs = threads_ > 1;
    options.ahead_bytes = AHEAD_PIECES * file_piece_bytes();
    options.cancel = &cancel_;
    return open_piece_readers(path, options);
  }

  // Runs `read` on run `run` without the lock, the run marked busy meanwhile.
  template <class F>
  auto without_lock(std::unique_lock<std::mutex>& lk, Run& run, F&& read) {
    run.busy = true;
    ++reading_;
    lk.unlock();
    struct Relock {
      std::unique_lock<std::mutex>& lk;
      Run& run;
      uint64_t& reading;
      ~Relock() {
        lk.lock();
        --reading;
        run.busy = false;
      }
    } relock{lk, run, reading_};
    return read();
  }

  void read_piece(std::unique_lock<std::mutex>& lk, size_t f, size_t r) {
    FileState& file = files_[f];
    Run& run = file.runs[r];
    IoResult<std::shared_ptr<Piece>> got = without_lock(lk, run, [&] { return run.reader->next(); });
    run.settled = run.reader->reader().settled();
    count_ahead(run);
    if (!got.ok()) {
      run.reader->tail() = ByteBlock();  // the document the fault falls in is never joined
      run.error = std::move(got.error());
      run.ended = true;
      file.failed_run = std::min<uint64_t>(file.failed_run, r);
      note_error(SlotKey{f, r, NONE}, SlotKey{f, r, 0});
    } else if (!got.value()) {
      run.ended = true;
      run.settled = NONE;  // it ended well: nothing of it can fail any more
    } else {
      add_piece(f, r, std::move(got.value()));
    }
    join_runs(f);
    decide();
    cv_.notify_all();
  }

  // Decodes about a piece more of a run not yet known to start at a member.
  void read_ahead(std::unique_lock<std::mutex>& lk, size_t f, size_t r) {
    Run& run = files_[f].runs[r];
    without_lock(lk, run, [&] { run.reader->reader().read_ahead(file_piece_bytes()); });
    count_ahead(run);
    cv_.notify_all();  // later runs may now be known to start at a member
  }

  // Counts what a run's reader holds decoded ahead in flight: bytes leave the count as they
  // are handed out into pieces (whose chunks then count), or dropped.
  void count_ahead(Run& run) {
    const uint64_t held = run.reader->reader().ahead_held();
    inflight_ = inflight_ - run.ahead + held;
    run.ahead = held;
  }

  // A run whose tail was handed on gives no more chunks: its reader goes, with its blocks.
  void mark_joined(Run& run) {
    run.joined = true;
    run.reader.reset();
    inflight_ -= std::exchange(run.ahead, 0);  // none: it ended
  }

  // An error at `key`; reading stops after `stop` (what the error may still wait for).
  void note_error(SlotKey key, SlotKey stop) {
    if (key < first_error_) first_error_ = key;
    if (stop < read_stop_) read_stop_ = stop;
  }

  // Hands the tails and heads of the runs on, in order, as joint pieces (a tail, the whole
  // of any runs without a boundary, the next head), each placed after the chunks of the
  // run whose tail starts it; the last tail ends the file. A fault cuts the document that
  // it falls in: no joint piece is made across it.
  void join_runs(size_t f) {
    FileState& file = files_[f];
    if (file.open_error) return;
    for (; file.join_next < file.runs.size(); ++file.join_next) {
      Run& owner = file.runs[file.join_owner];
      if (!owner.ended || owner.error) return;
      take_carry(file);
      Run& next = file.runs[file.join_next];
      if (next.busy) return;  // its reader is in use
      if (next.reader->head_known()) {
        ByteBlock& head = next.reader->head();
        file.carry.append(head.data(), head.size());
        joint_piece(f, file.join_owner, file.join_next, head.size());
        head = ByteBlock();
        file.join_owner = file.join_next;
        file.carry_taken = false;
      } else if (next.ended) {
        if (next.error) {  // the document reaches the fault: its bytes count for nothing
          mark_joined(owner);
          file.carry = ByteBlock();
          return;
        }
        // No boundary in the whole run: all of it joins the carry.
        ByteBlock& all = next.reader->tail();
        file.carry.append(all.data(), all.size());
        mark_joined(next);
      } else {
        return;
      }
    }
    Run& last = file.runs[file.join_owner];
    if (last.ended && !last.error && !last.joined) {
      take_carry(file);
      joint_piece(f, file.join_owner, file.join_owner, last.reader->tail_end());
    }
  }

  void take_carry(FileState& file) {
    if (file.carry_taken) return;
    file.carry = std::move(file.runs[file.join_owner].reader->tail());
    file.carry_taken = true;
  }

  // The carry as a piece after the chunks of run `r`; its one record ends at `end` of run
  // `end_run`.
  void joint_piece(size_t f, size_t r, size_t end_run, uint64_t end) {
    FileState& file = files_[f];
    Run& owner = file.runs[r];
    if (file.carry.size() > 0) {
      auto piece = std::make_shared<Piece>();
      piece->owned = std::move(file.carry);
      piece->run = end_run;
      piece->joint_end = end;
      file.carry = ByteBlock();
      add_piece(f, r, owner.reader->make_piece(std::move(piece)));
    }
    mark_joined(owner);
  }

  // Cuts a piece into chunks after those of its run, unless an error before it is known.
  void add_piece(size_t f, size_t r, std::shared_ptr<Piece> piece) {
    Run& run = files_[f].runs[r];
    if (!(SlotKey{f, r, run.slots.size()} < first_error_)) return;
    const std::string_view bytes = piece->input.bytes;
    for (const TextPiece& t : split_chunk_ranges(bytes, format_, chunk_target(bytes.size(), threads_, FILE_CHUNK_BYTES))) {
      Slot& s = run.slots.emplace_back();
      s.chunk.piece = piece;
      s.chunk.desc.tag = ChunkTag::FileSlice;
      s.chunk.desc.slice = bytes.substr(t.start, t.end - t.start);
      s.chunk.desc.file = 0;
      s.bytes = t.end - t.start;
      inflight_ += s.bytes;
      ready_.push_back(SlotKey{f, r, run.slots.size() - 1});
    }
  }

  // Encodes the chunk cut first of those not yet claimed; false when none is ready.
  bool claim_and_encode(std::unique_lock<std::mutex>& lk) {
    while (first_open_ < files_.size() && files_[first_open_].read_to_end() && !files_[first_open_].opening) {
      bool joined = true;  // every chunk of the file is cut
      for (const Run& run : files_[first_open_].runs) joined = joined && run.joined;
      if (!joined && !files_[first_open_].failed()) break;
      ++first_open_;
    }
    if (ready_.empty()) return false;
    const SlotKey key = ready_.front();
    ready_.pop_front();
    Slot& slot = files_[key.file].runs[key.run].slots[key.index];
    PendingChunk chunk = std::move(slot.chunk);
    // A chunk after an error is not worth encoding: the call fails anyway.
    if (first_error_ < key) {
      inflight_ -= std::exchange(slot.bytes, 0);
      return true;
    }
    IdBuffer spare;
    if (!spare_ids_.empty()) {
      spare = std::move(spare_ids_.back());
      spare_ids_.pop_back();
    }
    ++encoding_;
    lk.unlock();
    const FileSet set{std::span<const InputFile>(&chunk.piece->input, 1), format_};
    std::optional<ChunkOutput> out;
    uint64_t lines = 0;
    uint64_t error_end = 0;
    try {
      out.emplace(encode_(chunk.desc, set, std::move(spare)));
      if (format_.kind == DocumentFormat::Kind::Jsonl)
        lines = count_line_feeds(chunk.desc.slice.data(), chunk.desc.slice.size());
      if (out->error) error_end = failing_record_end(chunk.desc.slice, format_, check_utf8_);
    } catch (...) {
      lk.lock();
      --encoding_;
      throw;
    }
    lk.lock();
    --encoding_;
    if (out->error) {
      const Piece& piece = *chunk.piece;
      slot.error_run = piece.run;
      slot.error_end = piece.joint_end != NONE
                           ? piece.joint_end
                           : piece.base + static_cast<uint64_t>(chunk.desc.slice.data() - piece.input.bytes.data()) +
                                 error_end;
      note_error(key, SlotKey{key.file, std::max<uint64_t>(key.run, piece.run), 0});
      if (!failed_piece_ || key < failed_key_) {
        failed_key_ = key;
        failed_slice_ = chunk.desc.slice;
        failed_piece_ = chunk.piece;
      }
    }
    chunk.piece.reset();
    slot.out = std::move(*out);
    slot.lines = lines;
    slot.encoded = true;
    flush_in_order(lk);
    wake_at_end();
    return true;
  }

  // Copies the encoded chunks that follow the ones copied so far into the result, in
  // file, run and chunk order, and keeps their blocks for later chunks. Each thread claims
  // the next chunks in order, about a piece's ids (a sixteenth of its bytes) at most, with
  // their place in the result, and copies them without the lock, so that several threads
  // copy at once where many chunks wait (at the end of a call, or when the first run of
  // frames ends after the others). The result's block grows only while nobody copies into
  // it. Stops at a chunk that failed, and after the chunks of a run that failed. Returns
  // whether it copied anything.
  bool flush_in_order(std::unique_lock<std::mutex>& lk) {
    const uint64_t claim = std::max<uint64_t>(file_piece_bytes() / 16, 1);
    bool copied = false;
    std::vector<ChunkOutput> run;
    for (;;) {
      uint64_t n = 0;
      while (flush_file_ < files_.size() && n < claim) {
        FileState& file = files_[flush_file_];
        if (!file.opened || file.open_error) break;
        if (flush_run_ == file.runs.size()) {
          ++flush_file_;
          flush_run_ = flush_chunk_ = 0;
          flushed_lines_ = 0;
          continue;
        }
        Run& r = file.runs[flush_run_];
        if (flush_chunk_ < r.slots.size() && r.slots[flush_chunk_].encoded) {
          Slot& s = r.slots[flush_chunk_];
          if (s.out.error) break;
          if (!room_for(n + s.out.ids.size())) break;
          n += s.out.ids.size();
          inflight_ -= std::exchange(s.bytes, 0);
          run.push_back(std::move(s.out));
          flushed_lines_ += s.lines;
          ++flush_chunk_;
        } else if (flush_chunk_ == r.slots.size() && r.ended && r.joined && !r.busy && !r.error) {
          r.slots = std::deque<Slot>();
          ++flush_run_;
          flush_chunk_ = 0;
        } else {
          break;
        }
      }
      if (run.empty()) {
        decide();  // copying may have reached an error
        return copied;
      }
      // The ids' place in the result, and the documents' counts, in order.
      uint32_t* at = ids_.data() + ids_.size();
      ids_.set_size(ids_.size() + n);
      for (const ChunkOutput& o : run) {
        // File chunks hold whole documents: none continues the one before.
        if (o.continuation) internal_error("a file chunk continues a document");
        counts_.insert(counts_.end(), o.counts.begin(), o.counts.end());
      }
      // More waits than this thread takes: wake the others to copy beside it.
      if (flushable()) cv_.notify_all();
      ++copiers_;
      lk.unlock();
      for (const ChunkOutput& o : run) {
        if (o.ids.size()) std::memcpy(at, o.ids.data(), o.ids.size() * sizeof(uint32_t));
        at += o.ids.size();
      }
      lk.lock();
      --copiers_;
      copied = true;
      for (ChunkOutput& o : run) {
        if (spare_ids_.size() < threads_) spare_ids_.push_back(std::move(o.ids));
      }
      run.clear();
      wake_at_end();
    }
  }

  // Threads with nothing to do wait for the others' last chunks and copies, then leave;
  // wakes them once none is left (not at every chunk: a file read slower than it is
  // encoded leaves the queue empty most of the time).
  void wake_at_end() {
    if (ready_.empty() && encoding_ == 0 && copiers_ == 0) cv_.notify_all();
  }

  // Whether `n` more ids fit in the result; grows it when nobody copies into it.
  bool room_for(uint64_t n) {
    if (ids_.capacity() - ids_.size() >= n) return true;
    if (copiers_ > 0) return false;
    if (ids_.capacity() == 0) {
      // Input bytes expected, but no more than 1 GiB of them: a wrong guess costs a grown
      // block, a far too large one address space the call may not get.
      reserve_ids_for_input(ids_, std::min<uint64_t>(expected_bytes_, uint64_t{1} << 30));
    }
    ids_.make_room(n);
    return true;
  }

  // Whether the next chunk in order is encoded and can be copied now.
  bool flushable() {
    size_t f = flush_file_, r = flush_run_, c = flush_chunk_;
    while (f < files_.size()) {
      const FileState& file = files_[f];
      if (!file.opened || file.open_error) return false;
      if (r == file.runs.size()) {
        ++f;
        r = c = 0;
        continue;
      }
      const Run& run = file.runs[r];
      if (c < run.slots.size()) {
        const Slot& s = run.slots[c];
        return s.encoded && !s.out.error && (copiers_ == 0 || ids_.capacity() - ids_.size() >= s.out.ids.size());
      }
      if (!(run.ended && run.joined && !run.busy && !run.error)) return false;
      ++r;
      c = 0;
    }
    return false;
  }

  bool finished() {
    if (decided_error_) return true;
    if (!ready_.empty() || encoding_ > 0 || copiers_ > 0 || flushable()) return false;
    for (size_t f = first_open_; f < files_.size(); ++f) {
      if (!wanted(f, 0)) return true;
      if (files_[f].opening || !files_[f].read_to_end()) return false;
    }
    return true;
  }

  std::span<const std::string> paths_;
  const DocumentFormat& format_;
  bool check_utf8_;
  const EncodeFileSliceFn& encode_;
  SparePieceBlocks spares_;  // before files_: pieces that outlive a file's state hand blocks back
  std::vector<FileState> files_;
  uint64_t threads_;
  uint64_t expected_bytes_;
  uint64_t lookahead_;
  uint64_t max_reading_;  // threads that may read while chunks wait
  uint64_t budget_;       // bytes in flight beyond which only the first run in order reads
  uint64_t reading_ = 0;  // threads reading a piece
  uint64_t inflight_ = 0;  // bytes of chunks cut and not yet copied (or dropped), and decoded ahead
  std::mutex m_;
  std::condition_variable cv_;
  bool aborted_ = false;
  std::optional<InputError> decided_error_;  // the call's error, once no earlier position can fail
  Interrupt* interrupt_;
  ReadCancel cancel_{interrupt_};  // a wait for a pipe also asks the interrupt
  size_t first_open_ = 0;      // files before it are read and claimed to the end
  std::deque<SlotKey> ready_;  // chunks cut and not yet claimed, in the order cut
  SlotKey first_error_;        // the first error known so far, in the result's order
  SlotKey read_stop_;          // nothing after it is read any more
  SlotKey failed_key_;         // the first failed chunk
  std::string_view failed_slice_;
  std::shared_ptr<Piece> failed_piece_;  // keeps failed_slice_ alive
  // The result so far: every chunk before (flush_file_, flush_run_, flush_chunk_), in order.
  IdBuffer ids_;
  std::vector<uint64_t> counts_;
  size_t flush_file_ = 0;
  size_t flush_run_ = 0;
  size_t flush_chunk_ = 0;
  uint64_t flushed_lines_ = 0;  // line feeds of the chunks of flush_file_ copied so far
  uint64_t copiers_ = 0;   // threads copying claimed chunks into ids_
  uint64_t encoding_ = 0;  // chunks claimed and not yet encoded
  std::vector<IdBuffer> spare_ids_;  // blocks of copied chunks, one per thread at most
};

}  // namespace

InputResult<BatchOutput> encode_files_pipelined(std::span<const std::string> paths, const DocumentFormat& format,
                                                bool check_utf8, bool parallel, uint64_t expected_bytes,
                                                const EncodeFileSliceFn& encode, Interrupt* interrupt) {
  const uint64_t threads = parallel ? pool_thread_count() : 1;
  Pipeline p(paths, format, check_utf8, threads, expected_bytes, encode, interrupt);
  if (parallel) {
    pool_run_jobs(threads, [&](size_t) { p.work(); }, interrupt);
  } else {
    p.work();
  }
  return p.result();
}

}  // namespace quorvel

namespace quorvel {

#if QUORVEL_TEST_HOOKS
uint64_t file_piece_bytes() { return g_piece_bytes.load(std::memory_order_relaxed); }

void set_file_piece_bytes_for_tests(uint64_t bytes) {
  g_piece_bytes.store(bytes == 0 ? PIECE_BYTES : bytes, std::memory_order_relaxed);
}
#else
uint64_t file_piece_bytes() { return PIECE_BYTES; }
#endif

}  // namespace quorvel
