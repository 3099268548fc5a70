#include "input/gzip_members.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "input/file_read.hpp"
#include "input/gzip_stream.hpp"

namespace quorvel {

using namespace input_detail;

// The runs of a .gz file cut where members seem to start. A gzip header can also appear
// inside compressed data, and only decoding the members before it tells which it is, so
// each run decodes its members up to the next run's start and hands them out only when
// every run before it ended exactly where the next one starts. Where one did not, it
// reads on to the end of the file and every later run gives nothing. Until a run is
// confirmed it decodes at most a few pieces ahead and then waits, so that memory stays a
// few pieces per run in flight whatever the size of a member or of the file.
//
// Why the bytes are the stream reader's: run 0 starts at the file's start. If the runs
// before run r read, in order, members that end exactly at run r's start, then an
// in-order reader is at that offset between two members, where it reads the zero-padding
// check and then a member header, just as run r does from there; by induction every run
// whose bytes are handed out decodes exactly the members an in-order reader decodes, with
// the same decoder (zlib) from the same member start. A guessed start that is no member
// start is never confirmed, since the member around it runs past it.
struct PieceReader::MemberChain {
  explicit MemberChain(size_t runs) : ends_at_next_(runs, -1), dead_from_(runs) {}

  // Run `run` (not the last) ends where the next run starts, or not; told once.
  void publish(size_t run, bool ends) {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (ends_at_next_[run] >= 0) return;
      ends_at_next_[run] = ends ? 1 : 0;
      if (!ends && run + 1 < dead_from_.load(std::memory_order_relaxed))
        dead_from_.store(run + 1, std::memory_order_release);
      size_t c = confirmed_.load(std::memory_order_relaxed);
      while (c < ends_at_next_.size() && ends_at_next_[c - 1] == 1) ++c;
      confirmed_.store(c, std::memory_order_release);
    }
    changed_.notify_all();
  }

  // 1: `run` starts at a member (every run before it ends where the next starts); 0: it
  // gives nothing (a run before it ends elsewhere, and reads on past it); -1: not known yet.
  int status(size_t run) const {
    if (run < confirmed_.load(std::memory_order_acquire)) return 1;
    if (run >= dead_from_.load(std::memory_order_acquire)) return 0;
    return -1;
  }

  void wait_known(size_t run) {
    std::unique_lock<std::mutex> g(lock_);
    changed_.wait(g, [&] { return status(run) >= 0; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<int8_t> ends_at_next_;  // per run: -1 not known yet, 1 ends where the next starts, 0 not
  std::atomic<size_t> confirmed_{1};  // runs [0, confirmed_) start at a member; run 0 does
  std::atomic<size_t> dead_from_;     // runs from here on give nothing
};

PieceReader::Gzip::Gzip(std::shared_ptr<MemberChain> c, size_t r, std::shared_ptr<const UniqueFd> f, uint64_t s,
                        uint64_t bound, uint64_t limit)
    : RunBound(bound), chain(std::move(c)), run(r), fd(std::move(f)), start(s),
      ahead_limit(std::max<uint64_t>(limit, 1)) {}

void PieceReader::Gzip::settle(bool ends_there) { chain->publish(run, ends_there); }

PieceReader::Readiness PieceReader::Gzip::readiness() const {
  if (chain->status(run) >= 0) return Readiness::Ready;
  if (ended || failure || ahead.size() >= ahead_limit) return Readiness::Waiting;
  return Readiness::Ahead;
}

void PieceReader::Gzip::decode(ByteBlock& out, size_t want) {
  if (ended || failure) return;
  if (!decoder) {
    // Each run reads to the end of the file if its members run past its bound; the last
    // has no bound.
    const bool last = at() == ~uint64_t{0};
    decoder = gzip_range_decoder(FileRange(fd, start, ~uint64_t{0}, GZIP_INPUT_BYTES), last ? nullptr : this);
  }
  const size_t before = out.size();
  out.reserve_extra(std::min<size_t>(want, size_t{1} << 20));
  while (!ended && !failure && out.size() - before < want) {
    if (out.capacity() == out.size())
      out.reserve_extra(std::min<size_t>(want - (out.size() - before), size_t{1} << 20));
    auto got = decoder->read(out.data() + out.size(), out.capacity() - out.size());
    if (!got.ok()) {
      failure = std::move(got.error());
    } else if (got.value() == 0) {
      ended = true;
    } else {
      out.set_size(out.size() + got.value());
    }
  }
  // The decoder has settled the bound by now (a fault settles it too): nothing needs it.
  if (ended || failure) decoder.reset();
}

void PieceReader::Gzip::read_ahead(uint64_t most) {
  // In steps, so that a run confirmed or ruled out meanwhile stops decoding ahead.
  constexpr size_t STEP = size_t{1} << 20;
  const uint64_t until = std::min(ahead_limit, ahead.size() + std::min<uint64_t>(most, ahead_limit));
  while (chain->status(run) < 0 && !ended && !failure && ahead.size() < until)
    decode(ahead, std::min<uint64_t>(STEP, until - ahead.size()));
}

IoResult<size_t> PieceReader::Gzip::next(ByteBlock& out, size_t want) {
  if (chain->status(run) < 0) {
    read_ahead(ahead_limit);
    chain->wait_known(run);
  }
  if (chain->status(run) == 0) {
    // A run before it reads on past its start: what it decoded is not the file's. (It never
    // settles its bound, nor need it: every run after it gives nothing too.)
    ahead = ByteBlock();
    cursor = 0;
    decoder.reset();
    return size_t{0};
  }
  if (cursor < ahead.size()) {
    const size_t n = std::min(want, ahead.size() - cursor);
    out.append(ahead.data() + cursor, n);
    cursor += n;
    if (cursor == ahead.size()) {
      ahead = ByteBlock();
      cursor = 0;
    }
    return n;
  }
  const size_t before = out.size();
  decode(out, want);
  if (out.size() > before) return out.size() - before;  // a fault after them comes next
  if (failure) return *failure;
  return size_t{0};
}

namespace {

// Fills p[0, n) from `at` on: how many bytes the file had there.
size_t pread_full(int fd, uint8_t* p, size_t n, uint64_t at) {
  size_t got = 0;
  while (got < n) {
    const ssize_t k = ::pread(fd, p + got, n - got, static_cast<off_t>(at + got));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    got += static_cast<size_t>(k);
  }
  return got;
}

// Whether a gzip member header seems to start at h[0, 10): the magic, method 8, no reserved
// flag, and extra flags and a system byte that gzip writers put there, so that compressed
// bytes look like one about once in 10^10 places.
bool header_like(const uint8_t* h) {
  return h[0] == 0x1f && h[1] == 0x8b && h[2] == 8 && (h[3] & 0xE0) == 0 && (h[8] == 0 || h[8] == 2 || h[8] == 4) &&
         (h[9] <= 13 || h[9] == 255);
}

// Where the runs of a member chain start: 0, then offsets where a member header seems to
// start, each at least `min_run_bytes` after the one before. The file (of `size` bytes) is
// read through a window of 1 MiB, so that the search costs no memory that follows its
// size. The starts are guesses: a wrong one is never confirmed, so a file that changes
// meanwhile gives the stream reader's bytes all the same.
std::vector<uint64_t> member_run_starts(int fd, uint64_t size, uint64_t min_run_bytes) {
  constexpr size_t WINDOW = size_t{1} << 20;
  std::vector<uint64_t> starts{0};
  std::unique_ptr<uint8_t[]> window(new uint8_t[WINDOW]);
  const uint64_t gap = std::max<uint64_t>(min_run_bytes, 1);
  for (uint64_t at = gap; size >= 10 && at <= size - 10;) {
    const size_t len = pread_full(fd, window.get(), std::min<uint64_t>(WINDOW, size - at), at);
    if (len < 10) break;  // the file was cut shorter meanwhile
    // Headers that start in window[0, len - 9), which hold all their 10 bytes.
    size_t p = 0;
    bool found = false;
    while (p < len - 9) {
      const void* f = std::memchr(window.get() + p, 0x1f, len - 9 - p);
      if (!f) {
        p = len - 9;
        break;
      }
      p = static_cast<size_t>(static_cast<const uint8_t*>(f) - window.get());
      if (header_like(window.get() + p)) {
        found = true;
        break;
      }
      ++p;
    }
    if (found) {
      starts.push_back(at + p);
      at += p + gap;
    } else {
      at += p;
    }
  }
  return starts;
}

}  // namespace

IoResult<std::vector<PieceReader>> PieceReader::open_gzip_runs(std::string_view path, uint64_t min_bytes,
                                                               uint64_t min_run_bytes, uint64_t ahead_bytes,
                                                               const ReadCancel* cancel) {
  auto opened = input_detail::open_read_only(path);
  if (!opened.ok()) return opened.error();
  UniqueFd owned(opened.value());
  std::vector<PieceReader> readers;
  struct stat st;
  // Pipes and devices are read once, as a stream whose header is checked as it arrives;
  // a directory fails on the first read as in open_gzip.
  std::vector<uint64_t> starts{0};
  if (::fstat(owned.get(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) >= min_bytes)
    starts = member_run_starts(owned.get(), static_cast<uint64_t>(st.st_size), min_run_bytes);
  if (starts.size() == 1) {
    // The search read with pread(2): the descriptor's offset is still at the start.
    readers.push_back(of_stream(DecompressingReader(gzip_stream_decoder(std::move(owned), cancel))));
    return readers;
  }
  auto fd = std::make_shared<const UniqueFd>(std::move(owned));
  auto chain = std::make_shared<MemberChain>(starts.size());
  for (size_t r = 0; r < starts.size(); ++r) {
    const bool last = r + 1 == starts.size();
    PieceReader p;
    p.gzip_ = std::make_unique<Gzip>(chain, r, fd, starts[r], last ? ~uint64_t{0} : starts[r + 1], ahead_bytes);
    readers.push_back(std::move(p));
  }
  return readers;
}

}  // namespace quorvel
