#include "input/input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <new>
#include <optional>
#include <utility>

#include "input/decompress.hpp"
#include "input/file_parts.hpp"
#include "input/file_read.hpp"
#include "platform/memory.hpp"
#include "platform/thread_pool.hpp"
#include "util/utf8.hpp"

namespace quorvel {

const char* compression_name(Compression c) {
  switch (c) {
    case Compression::None: return "None";
    case Compression::Gzip: return "Gzip";
    case Compression::Zstd: return "Zstd";
  }
  return "None";
}

PathClass classify_path(std::string_view path) {
  // The last component, ignoring trailing separators and "." components.
  std::string_view name;
  size_t end = path.size();
  for (;;) {
    while (end > 0 && path[end - 1] == '/') --end;
    if (end == 0) return {};
    const size_t slash = path.rfind('/', end - 1);
    const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    name = path.substr(start, end - start);
    if (name != ".") break;
    end = start;
  }
  if (name == ".." || !is_valid_utf8(name)) return {};
  if (name.size() < 3) return {};
  PathClass c;
  if (name.size() >= 4 && name.ends_with(".zst")) {
    c.compression = Compression::Zstd;
    name.remove_suffix(4);
  } else if (name.size() >= 5 && name.ends_with(".zstd")) {
    c.compression = Compression::Zstd;
    name.remove_suffix(5);
  } else if (name.ends_with(".gz")) {
    c.compression = Compression::Gzip;
    name.remove_suffix(3);
  }
  c.is_jsonl = name.size() >= 6 && name.ends_with(".jsonl");
  return c;
}

FileBuffer::FileBuffer(FileBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      len_(std::exchange(o.len_, 0)),
      capacity_(std::exchange(o.capacity_, 0)) {}

FileBuffer& FileBuffer::operator=(FileBuffer&& o) noexcept {
  if (this != &o) {
    release();
    data_ = std::exchange(o.data_, nullptr);
    len_ = std::exchange(o.len_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
  }
  return *this;
}

FileBuffer::~FileBuffer() { release(); }

void FileBuffer::release() {
  std::free(data_);
  data_ = nullptr;
  len_ = capacity_ = 0;
}

FileBuffer FileBuffer::owned(uint8_t* data, size_t len, size_t capacity) {
  FileBuffer b;
  b.data_ = data;
  b.len_ = len;
  b.capacity_ = capacity;
  return b;
}

InputError file_os_error(std::string_view path, const IoError& err) {
  return InputError{InputError::Kind::OsError, utf8_lossy(path) + ": " + err.text};
}

namespace {

// A malloc'd block that grows by doubling; freed unless handed to a FileBuffer.
struct GrowingBlock {
  uint8_t* data = nullptr;
  size_t len = 0;
  size_t cap = 0;
  ~GrowingBlock() { std::free(data); }

  // A first block for a large file: aligned and advised for transparent huge pages, so
  // filling it takes one page fault per 2 MiB instead of per 4 KiB.
  void reserve_large(size_t want) {
    data = static_cast<uint8_t*>(aligned_block_alloc(want, HUGE_PAGE_SIZE));
    advise_huge_pages(data, want);
    cap = want;
  }

  void reserve_exactly(size_t want) {
    void* p = std::realloc(data, want == 0 ? 1 : want);
    if (p == nullptr) throw std::bad_alloc();
    data = static_cast<uint8_t*>(p);
    cap = want;
  }

  void reserve_at_least(size_t want) {
    if (want <= cap) return;
    size_t next = cap < 65536 ? 65536 : cap;
    while (next < want) {
      if (__builtin_mul_overflow(next, size_t{2}, &next)) throw std::bad_alloc();
    }
    reserve_exactly(next);
  }

  // Gives back a large unused tail.
  void trim() {
    if (cap - len > cap / 8 && len > 0) {
      if (void* p = std::realloc(data, len)) {
        data = static_cast<uint8_t*>(p);
        cap = len;
      }
    }
  }

  FileBuffer release() {
    FileBuffer out = FileBuffer::owned(data, len, cap);
    data = nullptr;
    len = cap = 0;
    return out;
  }
};

class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() { ::close(fd_); }
  int get() const { return fd_; }

 private:
  int fd_;
};

// One read(2) or pread(2) at `offset` (pipes and devices cannot seek), retried on EINTR:
// the bytes read (0 at the end of the file) or the error. A file that cannot seek (no
// regular file, nor a directory, which its callers refuse first) is a pipe or device, and
// is waited for only while `cancel` (if any) lets it.
IoResult<size_t> read_some(int fd, uint8_t* dst, size_t cap, uint64_t offset, bool seekable,
                           const ReadCancel* cancel = nullptr) {
  // Reads of more than about 2 GiB are cut short by the kernel anyway.
  cap = std::min(cap, size_t{1} << 30);
  if (!seekable) {
    IoError err;
    const ssize_t n = input_detail::read_waiting(fd, true, cancel, dst, cap, &err);
    if (n < 0) return err;
    return static_cast<size_t>(n);
  }
  for (;;) {
    const ssize_t n = ::pread(fd, dst, cap, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return IoError::from_errno(errno);
  }
}

// Fills dst[0, cap) from `offset` on: the bytes read, fewer only at the end of the file.
IoResult<size_t> read_full(int fd, uint8_t* dst, size_t cap, uint64_t offset) {
  size_t got = 0;
  while (got < cap) {
    auto n = read_some(fd, dst + got, cap - got, offset + got, true);
    if (!n.ok()) return n.error();
    if (n.value() == 0) break;
    got += n.value();
  }
  return got;
}

// Pieces of a large regular file read in parallel. Each piece is big enough that the
// per-task cost vanishes and small enough that 8 workers share a 100 MB file evenly; below
// PARALLEL_MIN_BYTES one thread reads faster than the pool starts up.
constexpr size_t READ_PIECE_BYTES = size_t{8} << 20;
constexpr size_t PARALLEL_MIN_BYTES = size_t{32} << 20;

// Reads the file's first `expected` bytes in pieces on the pool into block (sized for
// them). The bytes up to the first short piece are kept: a file that shrank while it was
// read gives the prefix that was read in full.
std::optional<IoError> read_pieces_parallel(int fd, GrowingBlock& block, size_t expected) {
  const size_t pieces = (expected + READ_PIECE_BYTES - 1) / READ_PIECE_BYTES;
  std::atomic<size_t> valid_end{expected};
  std::atomic<size_t> first_failed{pieces};
  std::vector<std::optional<IoError>> errors(pieces);
  pool_parallel_for_ranges(0, pieces, 1, [&](size_t b, size_t e) {
    for (size_t k = b; k < e; ++k) {
      if (k > first_failed.load(std::memory_order_relaxed)) return;
      const size_t start = k * READ_PIECE_BYTES;
      const size_t want = std::min(READ_PIECE_BYTES, expected - start);
      auto got = read_full(fd, block.data + start, want, start);
      if (!got.ok()) {
        errors[k] = std::move(got.error());
        size_t cur = first_failed.load(std::memory_order_relaxed);
        while (k < cur && !first_failed.compare_exchange_weak(cur, k, std::memory_order_relaxed)) {
        }
        return;
      }
      if (got.value() < want) {
        size_t cur = valid_end.load(std::memory_order_relaxed);
        const size_t end = start + got.value();
        while (end < cur && !valid_end.compare_exchange_weak(cur, end, std::memory_order_relaxed)) {
        }
      }
    }
  });
  const size_t failed = first_failed.load();
  // A piece that failed after the file had already ended earlier does not count.
  if (failed < pieces && failed * READ_PIECE_BYTES < valid_end.load()) return std::move(*errors[failed]);
  block.len = valid_end.load();
  return std::nullopt;
}

}  // namespace

IoResult<FileBuffer> read_open_file(int fd, bool parallel, const ReadCancel* cancel) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return IoError::from_errno(errno);
  if (S_ISDIR(st.st_mode)) return IoError::from_errno(EISDIR);
  const bool regular = S_ISREG(st.st_mode);
  const size_t expected = regular && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  GrowingBlock block;
  if (expected >= HUGE_PAGE_SIZE) {
    block.reserve_large(expected);
  } else {
    block.reserve_exactly(expected);
  }
  if (parallel && expected >= PARALLEL_MIN_BYTES) {
    if (auto err = read_pieces_parallel(fd, block, expected)) return std::move(*err);
  } else {
    auto got = read_full(fd, block.data, expected, 0);
    if (!got.ok()) return got.error();
    block.len = got.value();
  }
  if (block.len < expected) return block.release();  // it shrank while read: what was read
  // Up to the end of the file, which has grown (or was no regular file) when more comes.
  for (;;) {
    uint8_t probe[4096];
    const bool full = block.len == block.cap;
    uint8_t* dst = full ? probe : block.data + block.len;
    auto n = read_some(fd, dst, full ? sizeof probe : block.cap - block.len, block.len, regular, cancel);
    if (!n.ok()) return n.error();
    if (n.value() == 0) break;
    if (full) {
      block.reserve_at_least(block.len + n.value());
      std::memcpy(block.data + block.len, probe, n.value());
    }
    block.len += n.value();
  }
  block.trim();
  return block.release();
}

IoResult<FileBuffer> read_file(std::string_view path, bool parallel, const ReadCancel* cancel) {
  auto opened = input_detail::open_read_only(path);
  if (!opened.ok()) return opened.error();
  const FdGuard fd(opened.value());
  return read_open_file(fd.get(), parallel, cancel);
}

namespace {

IoResult<FileBuffer> decompress_whole(std::string_view path, const ReadCancel* cancel) {
  // A read decodes at most this much, so that a stop is seen between reads; the bytes do
  // not depend on how the decoders' output is cut.
  constexpr size_t READ_BYTES = size_t{4} << 20;
  auto reader = open_stream(path, cancel);
  if (!reader.ok()) return reader.error();
  // The block doubles as bytes are decoded: no room is taken from the compressed size, which
  // says nothing of the content (a file of a long header comment decodes to a few bytes).
  // Reserving four times that size first was no faster: encode_files of whole files, paired
  // processes on a loaded machine, medians of 12-24 calls in ms, doubling / reserved, 1 and 8
  // threads: 100 MB in one .gz 645 / 665, 497 / 488; in one .zst 446 / 437, 295 / 279; in 200
  // .zst files 476 / 474, 109 / 105 (ranges overlapping in each).
  GrowingBlock block;
  for (;;) {
    if (block.len == block.cap) {
      size_t want;
      if (__builtin_add_overflow(block.cap, size_t{1}, &want)) throw std::bad_alloc();
      block.reserve_at_least(want);
    }
    // Throws when the call is to stop; a read no longer wanted ends as a pipe's wait does.
    if (cancel && cancel->cancelled()) return IoError::message(input_detail::READ_CANCELLED);
    auto n = reader.value().read(block.data + block.len, std::min(block.cap - block.len, READ_BYTES));
    if (!n.ok()) return n.error();
    if (n.value() == 0) break;
    block.len += n.value();
  }
  block.trim();
  return block.release();
}

}  // namespace

IoResult<FileBuffer> open_input_file(std::string_view path, const ReadCancel* cancel) {
  if (classify_path(path).compression == Compression::None) return read_file(path, true, cancel);
  return decompress_whole(path, cancel);
}

InputResult<std::vector<FileBuffer>> open_source_files(std::span<const std::string> paths, bool parallel,
                                                       Interrupt* interrupt, FileCheck check) {
  if (!parallel) {
    const ReadCancel cancel(interrupt);
    std::vector<FileBuffer> out;
    out.reserve(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      auto r = open_input_file(paths[i], &cancel);
      if (!r.ok()) return file_os_error(paths[i], r.error());
      if (auto bad = check(i, r.value().view())) return std::move(*bad);
      out.push_back(std::move(r.value()));
    }
    return out;
  }

  // The first failing path in order is reported, as serially: paths before a failure are
  // still opened; paths after it are not, and those being read stop.
  std::vector<std::optional<IoResult<FileBuffer>>> read(paths.size());
  std::vector<std::optional<InputError>> found(paths.size());
  const size_t failed = read_files_in_parts(paths.size(), interrupt, [&](size_t i, Interrupt& part) {
    const ReadCancel cancel(&part);
    if (!read[i].emplace(open_input_file(paths[i], &cancel)).ok()) return true;
    found[i] = check(i, read[i]->value().view());
    return found[i].has_value();
  });
  if (failed < paths.size()) {
    if (found[failed]) return std::move(*found[failed]);
    return file_os_error(paths[failed], read[failed]->error());
  }
  std::vector<FileBuffer> out;
  out.reserve(paths.size());
  for (auto& r : read) out.push_back(std::move(r->value()));
  return out;
}

}  // namespace quorvel
