#include "batch/count_file_pretokens.hpp"

#include <cstdio>

#include "input/decompress.hpp"
#include "input/input.hpp"
#include "input/streamed_documents.hpp"
#include "platform/thread_pool.hpp"
#include "util/debug_quote.hpp"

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

IoResult<PretokenCounts> count_file_pretokens(const FileFormat& format, std::string_view path) {
  const Compression compression = classify_path(path).compression;
  const std::string line = "Processing " + debug_quote(path, true) + " (" + file_format_debug(format) + ", " +
                           compression_name(compression) + ")\n";
  std::fwrite(line.data(), 1, line.size(), stderr);

  if (compression == Compression::None) {
    auto mapped = map_file(path);
    if (!mapped.ok()) return mapped.error();
    const FileBuffer file = std::move(mapped.value());
    if (const auto* j = std::get_if<JsonlFormat>(&format)) {
      if (file.size() == 0) return PretokenCounts{};
      return count_jsonl_parts(file.view(), part_bounds(file.view(), "\n", pool_thread_count()), j->field);
    }
    const auto& sep = std::get<TextFormat>(format).separator;
    // Keys are copied before the mapping goes away with `file`.
    return to_owned_counts(count_pretokens_parallel(file.view(), sep ? std::string_view(*sep) : std::string_view()));
  }

  auto opened = compression == Compression::Gzip ? open_gzip_reader(path) : open_zstd_reader(path);
  if (!opened.ok()) return opened.error();
  DecompressingReader reader = std::move(opened.value());
  PretokenCounts counts;
  StreamedDocuments docs(reader, format);
  std::string_view doc;
  while (docs.next(doc)) count_document_pretokens(counts, doc);
  return counts;
}

}  // namespace quorvel
