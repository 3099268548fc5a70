// Input files of the file roads: telling compression and format from a file name, mapping
// plain files, decompressing .gz and .zst files whole into memory, and opening a whole
// path list (in parallel on the pool or one after the other) with one error rule.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "input/io_error.hpp"

namespace quorvel {

enum class Compression : uint8_t { None = 0, Gzip = 1, Zstd = 2 };

// "None", "Gzip" or "Zstd".
const char* compression_name(Compression c);

struct PathClass {
  bool is_jsonl = false;
  Compression compression = Compression::None;
  bool operator==(const PathClass&) const = default;
};

// From the last component of the path (raw bytes): one compression suffix (".zst",
// ".zstd", ".gz", case-sensitive) is removed, then ".jsonl" marks JSON Lines.
PathClass classify_path(std::string_view path);

// One opened input file, owning its bytes until dropped: a read-only shared mapping of a
// plain file, or the decompressed contents of a compressed one in one heap block.
class FileBuffer {
 public:
  FileBuffer() = default;
  FileBuffer(FileBuffer&& o) noexcept;
  FileBuffer& operator=(FileBuffer&& o) noexcept;
  FileBuffer(const FileBuffer&) = delete;
  FileBuffer& operator=(const FileBuffer&) = delete;
  ~FileBuffer();

  // Takes a mapping of map_len bytes (at least 1) holding len file bytes.
  static FileBuffer mapped(void* addr, size_t len, size_t map_len);
  // Takes a malloc'd block of `capacity` bytes holding len bytes.
  static FileBuffer owned(uint8_t* data, size_t len, size_t capacity);

  const uint8_t* data() const { return data_; }
  size_t size() const { return len_; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), len_}; }
  bool is_mapped() const { return kind_ == Kind::Mapped; }

 private:
  enum class Kind : uint8_t { Empty, Mapped, Owned };
  void release();
  Kind kind_ = Kind::Empty;
  uint8_t* data_ = nullptr;
  size_t len_ = 0;
  size_t extent_ = 0;  // mapping length or heap capacity
};

// Maps the whole file read-only (an empty file gives an empty buffer).
IoResult<FileBuffer> map_file(std::string_view path);

// Plain files are mapped; .gz and .zst/.zstd files are decompressed whole into memory.
IoResult<FileBuffer> open_input_file(std::string_view path);

// The failure of opening a path list: raised as OSError with this message,
// "{path}: {error text}" (the path shown with invalid UTF-8 replaced by U+FFFD).
struct SourceOpenError {
  std::string message;
};

// One buffer per path, in path order, or the error of a path that failed; no buffer of a
// failed call survives. Serially, the first failing path stops the call (later paths are
// not opened). In parallel, the error stored first in time is reported, and files after a
// failing one may or may not have been opened (and released again).
std::variant<std::vector<FileBuffer>, SourceOpenError> open_source_files(std::span<const std::string> paths,
                                                                         bool parallel);

}  // namespace quorvel
