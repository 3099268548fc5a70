// Input files of the file roads: telling compression and format from a file name, the one
// reader of whole files (input files and the tokenizer files of the loaders alike),
// decompressing .gz and .zst files whole into memory, and opening a whole path list (in
// parallel on the pool or one after the other) with one error rule.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "input/io_error.hpp"
#include "platform/interrupt.hpp"
#include "util/function_ref.hpp"

namespace quorvel {

class ReadCancel;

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

// One opened input file in one heap block that it owns until dropped. Input files are
// never mapped: a mapped file that another process truncates raises SIGBUS on access.
class FileBuffer {
 public:
  FileBuffer() = default;
  FileBuffer(FileBuffer&& o) noexcept;
  FileBuffer& operator=(FileBuffer&& o) noexcept;
  FileBuffer(const FileBuffer&) = delete;
  FileBuffer& operator=(const FileBuffer&) = delete;
  ~FileBuffer();

  // Takes a malloc'd block of `capacity` bytes holding len bytes.
  static FileBuffer owned(uint8_t* data, size_t len, size_t capacity);

  const uint8_t* data() const { return data_; }
  size_t size() const { return len_; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), len_}; }

 private:
  void release();
  uint8_t* data_ = nullptr;
  size_t len_ = 0;
  size_t capacity_ = 0;
};

// The whole file: the bytes read(2) gives from its start to its end. A file that shrinks
// or grows while it is read gives the bytes that were read; a directory fails with "Is a
// directory (os error 21)", as reading it does; other files that are not regular (pipes,
// devices, /proc files) are read to their end like a regular one, a wait for a pipe or
// device stopping when `cancel` (if any) says so. With `parallel`, a large regular file is
// read in pieces on the pool.
IoResult<FileBuffer> read_file(std::string_view path, bool parallel, const ReadCancel* cancel = nullptr);
// The same for a file opened for reading (it stays open).
IoResult<FileBuffer> read_open_file(int fd, bool parallel, const ReadCancel* cancel = nullptr);

// Plain files are read whole; .gz and .zst/.zstd files are decompressed whole into memory.
// Stops (Interrupted) when `cancel`'s interrupt asks, between reads and while a pipe waits.
IoResult<FileBuffer> open_input_file(std::string_view path, const ReadCancel* cancel = nullptr);

// The error that file `index`, read whole into `bytes`, gives the call anyway (as encoding
// would find it), if any: checked as each file is read, so that the files after it are not
// waited for.
using FileCheck = FunctionRef<std::optional<InputError>(size_t index, std::string_view bytes)>;
inline constexpr auto accept_every_file = [](size_t, std::string_view) -> std::optional<InputError> {
  return std::nullopt;
};

// One buffer per path, in path order, or the error of the first path in order that failed:
// its OSError (file_os_error), or what `check` found in it; serially and in parallel alike;
// no buffer of a failed call survives. Serially, the first failing path stops the call
// (later paths are not opened). In parallel, paths after a failing one may or may not have
// been opened (and released), and those being read when it fails stop. Stops (Interrupted)
// when `interrupt` asks.
InputResult<std::vector<FileBuffer>> open_source_files(std::span<const std::string> paths, bool parallel,
                                                       Interrupt* interrupt = nullptr,
                                                       FileCheck check = accept_every_file);

// The OSError of a file that cannot be opened or read: "{path}: {error text}" (the path
// with invalid UTF-8 shown as U+FFFD).
InputError file_os_error(std::string_view path, const IoError& err);

}  // namespace quorvel
