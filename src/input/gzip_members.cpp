#include "input/gzip_members.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "input/file_read.hpp"
#include "input/gzip_stream.hpp"
#include "util/internal_error.hpp"

namespace quorvel {

using namespace input_detail;

namespace {

// Inflates the raw deflate data of one member at in[0, len) with zlib into out: how many
// input bytes it took, or the stream reader's error for the same bytes. Every gzip road
// decodes with zlib (this, or the stream reader's inflate), so a file is accepted or
// refused as zlib does, and every road yields zlib's bytes: inflate's result does not
// depend on how its input and output are cut into calls.
IoResult<size_t> inflate_member_zlib(const uint8_t* in, size_t len, ByteBlock& out) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  const int init = inflateInit2(&zs, -MAX_WBITS);
  if (init == Z_MEM_ERROR) throw std::bad_alloc();
  if (init != Z_OK) internal_error("inflateInit2 failed");
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&zs};
  size_t used = 0;
  for (;;) {
    out.reserve_extra(65536);
    const uInt in_cap = static_cast<uInt>(std::min<size_t>(len - used, size_t{1} << 30));
    const uInt out_cap = static_cast<uInt>(std::min<size_t>(out.capacity() - out.size(), size_t{1} << 30));
    zs.next_in = const_cast<Bytef*>(in + used);
    zs.avail_in = in_cap;
    zs.next_out = out.data() + out.size();
    zs.avail_out = out_cap;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    used += in_cap - zs.avail_in;
    out.set_size(out.size() + (out_cap - zs.avail_out));
    switch (rc) {
      case Z_STREAM_END: return used;
      case Z_OK: break;
      case Z_BUF_ERROR:  // no progress: the input is used up inside the member
        if (used == len) return IoError::message(TRUNCATED_ERROR);
        break;
      case Z_MEM_ERROR: throw std::bad_alloc();
      default: return IoError::message(DEFLATE_ERROR);
    }
    if (used == len && zs.avail_out != 0) return IoError::message(TRUNCATED_ERROR);
  }
}

}  // namespace

// The runs of a .gz file cut where members seem to start. A gzip header can also appear
// inside compressed data, and only decoding the members before it tells which it is, so
// each run decodes its members up to the next run's start at once and hands them out only
// when every run before it ended exactly where the next one starts. Where one did not, it
// reads on to the end of the file and every later run gives nothing.
//
// Why the bytes are the stream reader's: run 0 starts at the file's start. If the runs
// before run r read, in order, members that end exactly at run r's start, then an
// in-order reader is at that offset between two members, where it reads the zero-padding
// check and then a member header, just as run r does from there; by induction every run
// whose bytes are handed out decodes exactly the members an in-order reader decodes, with
// the same decoder (zlib) from the same member start. A guessed start that is no member
// start is never confirmed, since the member around it runs past it.
namespace {

// Outcomes that one run publishes and later runs wait for: -1 not known yet, 1 yes, 0 no.
struct RunVerdicts {
  std::mutex lock;
  std::condition_variable changed;

  void set(int& flag, bool yes) {
    {
      std::lock_guard<std::mutex> g(lock);
      if (flag < 0) flag = yes ? 1 : 0;
    }
    changed.notify_all();
  }
  bool wait(const int& flag) {
    std::unique_lock<std::mutex> g(lock);
    changed.wait(g, [&] { return flag >= 0; });
    return flag == 1;
  }
};

// Runs `publish` on every way out of a scope, so that later runs never wait for nothing.
template <class F>
struct PublishOnExit {
  F publish;
  ~PublishOnExit() { publish(); }
};
template <class F>
PublishOnExit(F) -> PublishOnExit<F>;

}  // namespace

struct PieceReader::MemberChain : RunVerdicts {
  std::vector<int> ends_at_next;  // per run: -1 not known yet, 1 ends where the next starts, 0 not

  explicit MemberChain(size_t runs) : ends_at_next(runs, -1) {}
  void publish(size_t run, bool ends) { set(ends_at_next[run], ends); }
  // Whether `run` starts at a member: waits for the runs before it, which the pipeline
  // starts reading before it (and whose first read publishes without waiting).
  bool starts_at_member(size_t run) {
    for (size_t r = 0; r < run; ++r)
      if (!wait(ends_at_next[r])) return false;
    return true;
  }
};
size_t PieceReader::Gzip::hand_out(ByteBlock& out, size_t want) {
  const size_t n = std::min(want, member.size() - cursor);
  out.append(member.data() + cursor, n);
  cursor += n;
  return n;
}

IoResult<size_t> PieceReader::Gzip::next(ByteBlock& out, size_t want) {
  if (!chain_read) {
    chain_read = true;
    IoResult<size_t> got = size_t{0};
    bool ends = false;
    {
      PublishOnExit publish{[&] { chain->publish(run, ends); }};
      while (!done && pos < bound) {
        got = next_member(member, bound);
        if (!got.ok()) break;
      }
      ends = got.ok() && pos == bound;
    }
    if (!chain->starts_at_member(run)) {
      ended = true;
      member = ByteBlock();
      return size_t{0};
    }
    if (!got.ok()) failure = got.error();
    else if (!ends) bound = file->size();  // its last member ran past the next run's start
  }
  for (;;) {
    if (cursor < member.size()) return hand_out(out, want);
    if (failure) return *failure;
    if (ended || done || pos >= bound) return size_t{0};
    member.set_size(0);
    cursor = 0;
    auto got = next_member(member, bound);
    if (!got.ok()) return got.error();
  }
}

IoResult<size_t> PieceReader::Gzip::next_member(ByteBlock& out, size_t end) {
  const uint8_t* in = file->data();
  const size_t len = file->size();
  if (done) return size_t{0};
  if (pos > 0) {
    if (pos == len || only_zero_bytes(in + pos, len - pos)) {
      done = true;
      return size_t{0};
    }
    // Zero bytes followed by anything else: no member starts with a zero byte.
    if (in[pos] == 0) return IoError::message(GZIP_HEADER_ERROR);
  }
  IoError io;
  size_t at = pos;
  if (auto err = parse_gzip_header([&]() -> int { return at < len ? in[at++] : -1; }, io)) return *err;
  const size_t before = out.size();
  // Room for the whole member, so that it is not copied as it grows: its length is in
  // its trailer, which cannot be found before decoding, so guess from the last trailer
  // before `end` (exact for one member) and the usual ratio. The trailer's length counts
  // for no more than deflate's largest expansion of the bytes left (1032 to 1), which no
  // valid member exceeds: damaged last bytes claim up to 4 GiB, which a process with
  // limited address space cannot reserve.
  if (end >= at + 4)
    out.reserve_extra(4096 + std::max<size_t>(std::min<size_t>(little_endian(in + end - 4, 4), (end - at) * 1032),
                                              (end - at) * 4));
  auto used = inflate_member_zlib(in + at, len - at, out);
  if (!used.ok()) return used.error();
  at += used.value();
  const size_t produced = out.size() - before;
  if (len - at < 8) return IoError::message(TRUNCATED_ERROR);
  // libdeflate only sums here (a CRC-32 is one function, whoever computes it): six
  // times zlib's crc32 on this kind of machine (11 against 1.8 GB/s).
  if (auto err = check_gzip_trailer(in + at, libdeflate_crc32(0, out.data() + before, produced), produced))
    return *err;
  pos = at + 8;
  return produced;
}

PieceReader PieceReader::gzip_run(std::shared_ptr<const ByteBlock> file, size_t run) {
  PieceReader p;
  p.gzip_ = std::make_unique<Gzip>();
  p.gzip_->file = std::move(file);
  p.gzip_->run = run;
  return p;
}

namespace {

// Where the runs of a member chain start: 0, then offsets where a member header seems to
// start, each at least `min_run_bytes` after the one before. A header there has the magic,
// method 8, no reserved flag, and extra flags and a system byte that gzip writers put
// there, so that compressed bytes look like one about once in 10^10 places.
std::vector<uint64_t> member_run_starts(const uint8_t* p, size_t n, uint64_t min_run_bytes) {
  std::vector<uint64_t> starts{0};
  const uint64_t gap = std::max<uint64_t>(min_run_bytes, 1);
  for (uint64_t at = gap; n >= 10 && at <= n - 10;) {
    const void* f = std::memchr(p + at, 0x1f, n - 9 - at);
    if (!f) break;
    at = static_cast<uint64_t>(static_cast<const uint8_t*>(f) - p);
    const uint8_t* h = p + at;
    if (h[1] == 0x8b && h[2] == 8 && (h[3] & 0xE0) == 0 && (h[8] == 0 || h[8] == 2 || h[8] == 4) &&
        (h[9] <= 13 || h[9] == 255)) {
      starts.push_back(at);
      at += gap;
    } else {
      ++at;
    }
  }
  return starts;
}

}  // namespace

IoResult<std::vector<PieceReader>> PieceReader::open_gzip_runs(std::string_view path, uint64_t min_bytes,
                                                               uint64_t min_run_bytes) {
  auto opened = input_detail::open_read_only(path);
  if (!opened.ok()) return opened.error();
  UniqueFd owned(opened.value());
  std::vector<PieceReader> readers;
  auto one_stream = [&]() -> IoResult<std::vector<PieceReader>> {
    readers.push_back(of_stream(DecompressingReader(gzip_stream_decoder(std::move(owned)))));
    return std::move(readers);
  };
  struct stat st;
  // Pipes and devices are read once, as a stream whose header is checked as it arrives;
  // a directory fails on the first read as in open_gzip.
  if (::fstat(owned.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < min_bytes)
    return one_stream();
  // Read with pread(2), leaving the descriptor's offset at the start for the stream reader.
  auto whole = read_whole_file(owned, true);
  if (!whole.ok()) return whole.error();
  auto file = std::make_shared<const ByteBlock>(std::move(whole.value()));
  const std::vector<uint64_t> starts = member_run_starts(file->data(), file->size(), min_run_bytes);
  if (starts.size() == 1) return one_stream();
  auto chain = std::make_shared<MemberChain>(starts.size());
  for (size_t r = 0; r < starts.size(); ++r) {
    PieceReader& p = readers.emplace_back(gzip_run(file, r));
    p.gzip_->pos = starts[r];
    p.gzip_->bound = r + 1 < starts.size() ? starts[r + 1] : file->size();
    p.gzip_->chain = chain;
  }
  return readers;
}

}  // namespace quorvel
