#include "input/input.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "input/decompress.hpp"
#include "platform/thread_pool.hpp"
#include "util/utf8.hpp"

namespace quorvel {

const char* compression_name(Compression c) {
  switch (c) {
    case Compression::None:
      return "None";
    case Compression::Gzip:
      return "Gzip";
    case Compression::Zstd:
      return "Zstd";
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
    : kind_(std::exchange(o.kind_, Kind::Empty)),
      data_(std::exchange(o.data_, nullptr)),
      len_(std::exchange(o.len_, 0)),
      extent_(std::exchange(o.extent_, 0)) {}

FileBuffer& FileBuffer::operator=(FileBuffer&& o) noexcept {
  if (this != &o) {
    release();
    kind_ = std::exchange(o.kind_, Kind::Empty);
    data_ = std::exchange(o.data_, nullptr);
    len_ = std::exchange(o.len_, 0);
    extent_ = std::exchange(o.extent_, 0);
  }
  return *this;
}

FileBuffer::~FileBuffer() { release(); }

void FileBuffer::release() {
  if (kind_ == Kind::Mapped) ::munmap(data_, extent_);
  if (kind_ == Kind::Owned) std::free(data_);
  kind_ = Kind::Empty;
  data_ = nullptr;
  len_ = extent_ = 0;
}

FileBuffer FileBuffer::mapped(void* addr, size_t len, size_t map_len) {
  FileBuffer b;
  b.kind_ = Kind::Mapped;
  b.data_ = static_cast<uint8_t*>(addr);
  b.len_ = len;
  b.extent_ = map_len;
  return b;
}

FileBuffer FileBuffer::owned(uint8_t* data, size_t len, size_t capacity) {
  FileBuffer b;
  b.kind_ = Kind::Owned;
  b.data_ = data;
  b.len_ = len;
  b.extent_ = capacity;
  return b;
}

IoResult<FileBuffer> map_file(std::string_view path) {
  auto fd = input_detail::open_read_only(path);
  if (!fd.ok()) return fd.error();
  const int f = fd.value();
  struct stat st;
  if (::fstat(f, &st) != 0) {
    const int e = errno;
    ::close(f);
    return IoError::from_errno(e);
  }
  const size_t len = static_cast<size_t>(st.st_size);
  // At least one byte is mapped so an empty file still gives a valid mapping.
  const size_t map_len = len == 0 ? 1 : len;
  void* addr = ::mmap(nullptr, map_len, PROT_READ, MAP_SHARED, f, 0);
  const int e = errno;
  ::close(f);
  if (addr == MAP_FAILED) return IoError::from_errno(e);
  return FileBuffer::mapped(addr, len, map_len);
}

namespace {

// A malloc'd block that grows by doubling; freed unless handed to a FileBuffer.
struct GrowingBlock {
  uint8_t* data = nullptr;
  size_t len = 0;
  size_t cap = 0;
  ~GrowingBlock() { std::free(data); }

  void reserve_at_least(size_t want) {
    if (want <= cap) return;
    size_t next = cap < 65536 ? 65536 : cap;
    while (next < want) {
      if (__builtin_mul_overflow(next, size_t{2}, &next)) throw std::bad_alloc();
    }
    void* p = std::realloc(data, next);
    if (p == nullptr) throw std::bad_alloc();
    data = static_cast<uint8_t*>(p);
    cap = next;
  }
};

IoResult<FileBuffer> decompress_whole(std::string_view path, Compression c) {
  auto reader = c == Compression::Gzip ? open_gzip_reader(path) : open_zstd_reader(path);
  if (!reader.ok()) return reader.error();
  GrowingBlock block;
  // Start from a guess of a few times the compressed size, so typical files need few
  // regrowths; a wrong guess only costs a realloc.
  size_t guess = 0;
  {
    struct stat st;
    const std::string z(path);
    if (::stat(z.c_str(), &st) == 0 && st.st_size > 0) {
      const size_t compressed = static_cast<size_t>(st.st_size);
      guess = compressed > (size_t{1} << 30) ? (size_t{1} << 32) : compressed * 4;
    }
  }
  block.reserve_at_least(guess);
  for (;;) {
    if (block.len == block.cap) {
      size_t want;
      if (__builtin_add_overflow(block.cap, size_t{1}, &want)) throw std::bad_alloc();
      block.reserve_at_least(want);
    }
    auto n = reader.value().read(block.data + block.len, block.cap - block.len);
    if (!n.ok()) return n.error();
    if (n.value() == 0) break;
    block.len += n.value();
  }
  // Give back a large unused tail.
  if (block.cap - block.len > block.cap / 8 && block.len > 0) {
    if (void* p = std::realloc(block.data, block.len)) {
      block.data = static_cast<uint8_t*>(p);
      block.cap = block.len;
    }
  }
  FileBuffer out = FileBuffer::owned(block.data, block.len, block.cap);
  block.data = nullptr;
  return out;
}

std::string open_error_message(std::string_view path, const IoError& err) {
  return utf8_lossy(path) + ": " + err.text;
}

}  // namespace

IoResult<FileBuffer> open_input_file(std::string_view path) {
  const Compression c = classify_path(path).compression;
  if (c == Compression::None) return map_file(path);
  return decompress_whole(path, c);
}

std::variant<std::vector<FileBuffer>, SourceOpenError> open_source_files(std::span<const std::string> paths,
                                                                         bool parallel) {
  if (!parallel) {
    std::vector<FileBuffer> out;
    out.reserve(paths.size());
    for (const std::string& p : paths) {
      auto r = open_input_file(p);
      if (!r.ok()) return SourceOpenError{open_error_message(p, r.error())};
      out.push_back(std::move(r.value()));
    }
    return out;
  }

  std::vector<FileBuffer> slots(paths.size());
  std::mutex error_lock;  // only ever try-locked
  std::optional<std::string> error;
  std::atomic<bool> stop{false};
  pool_parallel_for_ranges(0, paths.size(), 1, [&](size_t b, size_t e) {
    if (stop.load(std::memory_order_relaxed)) return;
    for (size_t i = b; i < e; ++i) {
      auto r = open_input_file(paths[i]);
      if (!r.ok()) {
        std::string message = open_error_message(paths[i], r.error());
        if (error_lock.try_lock()) {
          if (!error) error = std::move(message);
          error_lock.unlock();
        }
        stop.store(true, std::memory_order_relaxed);
        return;
      }
      if (stop.load(std::memory_order_relaxed)) return;  // r's buffer is released here
      slots[i] = std::move(r.value());
    }
  });
  if (error) return SourceOpenError{std::move(*error)};
  return slots;
}

}  // namespace quorvel
