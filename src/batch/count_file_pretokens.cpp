#include "batch/count_file_pretokens.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "input/decompress.hpp"
#include "input/file_read.hpp"
#include "input/input.hpp"
#include "input/jsonl.hpp"
#include "input/streamed_documents.hpp"
#include "platform/thread_pool.hpp"
#include "util/debug_quote.hpp"
#include "util/utf8.hpp"

namespace quorvel {

std::string file_format_debug(const FileFormat& format) {
  if (const auto* j = std::get_if<JsonlFormat>(&format)) return "Jsonl { field: " + debug_quote(j->field) + " }";
  const auto& t = std::get<TextFormat>(format);
  if (!t.separator) return "Text { separator: None }";
  std::string out = "Text { separator: Some([";
  for (size_t i = 0; i < t.separator->size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(static_cast<unsigned char>((*t.separator)[i]));
  }
  return out + "]) }";
}

namespace {

// Whether `path` is a regular file (not a pipe, device or directory), which is read whole
// and counted in parallel; anything else is read as a stream.
bool is_regular_file(std::string_view path) {
  struct stat st;
  return path.find('\0') == std::string_view::npos && ::stat(std::string(path).c_str(), &st) == 0 &&
         S_ISREG(st.st_mode);
}

}  // namespace

InputResult<PretokenCounts> count_file_pretokens(const FileFormat& format, std::string_view path,
                                                 Interrupt* interrupt) {
  const Compression compression = classify_path(path).compression;
  const std::string line = "Processing " + debug_quote(path, true) + " (" + file_format_debug(format) + ", " +
                           compression_name(compression) + ")\n";
  std::fwrite(line.data(), 1, line.size(), stderr);

  const ReadCancel cancel(interrupt);
  if (compression == Compression::None && is_regular_file(path)) {
    auto read = read_file(path, true, &cancel);
    if (!read.ok()) return file_os_error(path, read.error());
    const FileBuffer file = std::move(read.value());
    if (const auto* j = std::get_if<JsonlFormat>(&format)) {
      if (file.size() == 0) return PretokenCounts{};
      auto counted =
          count_jsonl_parts(file.view(), part_bounds(file.view(), "\n", pool_thread_count()), j->field, interrupt);
      if (!counted.ok()) {
        const JsonlLineFault& fault = counted.error();
        return InputError{
            InputError::Kind::ValueError,
            jsonl_error_message(utf8_lossy(path), line_number_at(file.view(), fault.offset), fault.reason)};
      }
      return std::move(counted.value());
    }
    const auto& sep = std::get<TextFormat>(format).separator;
    // Keys are copied before the bytes go away with `file`.
    return to_owned_counts(
        count_pretokens_parallel(file.view(), sep ? std::string_view(*sep) : std::string_view(), interrupt));
  }

  // Compressed files, pipes and devices: one document (or line) at a time, so that a bad
  // line fails at once, before the rest of the stream arrives.
  auto opened = open_stream(path, &cancel);
  if (!opened.ok()) return file_os_error(path, opened.error());
  DecompressingReader reader = std::move(opened.value());
  PretokenCounts counts;
  StreamedDocuments docs(reader, format);
  std::string_view doc;
  while (docs.next(doc)) {
    check_interrupt(interrupt);
    count_document_pretokens(counts, doc, interrupt);
  }
  if (auto failure = docs.failure(path)) return std::move(*failure);
  return counts;
}

}  // namespace quorvel
