#include "batch/count_file_pretokens.hpp"

#include <cstdio>

#include "input/decompress.hpp"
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

// Reads the rest of the stream: the error that stops it, if any.
std::optional<IoError> drain(DecompressingReader& reader) {
  uint8_t sink[DecompressingReader::BUFFER_SIZE];
  for (;;) {
    auto got = reader.read(sink, sizeof sink);
    if (!got.ok()) return std::move(got.error());
    if (got.value() == 0) return std::nullopt;
  }
}

}  // namespace

InputResult<PretokenCounts> count_file_pretokens(const FileFormat& format, std::string_view path,
                                                 Interrupt* interrupt) {
  const Compression compression = classify_path(path).compression;
  const std::string line = "Processing " + debug_quote(path, true) + " (" + file_format_debug(format) + ", " +
                           compression_name(compression) + ")\n";
  std::fwrite(line.data(), 1, line.size(), stderr);

  if (compression == Compression::None) {
    auto read = read_file(path, true);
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

  auto opened = compression == Compression::Gzip ? open_gzip_reader(path) : open_zstd_reader(path);
  if (!opened.ok()) return file_os_error(path, opened.error());
  DecompressingReader reader = std::move(opened.value());
  PretokenCounts counts;
  StreamedDocuments docs(reader, format);
  std::string_view doc;
  while (docs.next(doc)) {
    check_interrupt(interrupt);
    count_document_pretokens(counts, doc);
  }
  if (auto failure = docs.failure(path)) {
    // A fault of the stream anywhere in the file wins over a bad line, as when the file is
    // decompressed whole before its lines are read.
    if (failure->kind == InputError::Kind::ValueError) {
      if (auto err = drain(reader)) return file_os_error(path, *err);
    }
    return std::move(*failure);
  }
  return counts;
}

}  // namespace quorvel
