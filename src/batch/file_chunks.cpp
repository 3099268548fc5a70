/*
 * Cuts the bytes of opened files into ranges that end at document boundaries, and later reads the
 * documents back out of one such range. Each range becomes a FileSlice descriptor whose slice
 * views the file's buffer, so that buffer must outlive the chunks. Reading a range needs the rest
 * of its file only to number a bad line.
 */
#include "batch/file_chunks.hpp"

#include <cstring>

#include "input/jsonl.hpp"
#include "input/separator_pieces.hpp"
#include "util/internal_error.hpp"
#include "util/substring_finder.hpp"

namespace quorvel {

std::vector<TextPiece> split_chunk_ranges(std::string_view bytes, const DocumentFormat& format, uint64_t target) {
  const uint64_t len = bytes.size();
  std::vector<TextPiece> ranges;
  if (format.kind == DocumentFormat::Kind::Whole || len == 0) {
    ranges.push_back({0, len});
    return ranges;
  }
  uint64_t h = 0;
  if (format.kind == DocumentFormat::Kind::Jsonl) {
    for (;;) {
      // Compared by subtraction, so that a huge target cannot overflow h + target. With target 4,
      // "ab\ncdef\ngh" searches from offset 4, finds the line feed at 7 and gives {0, 8}; the 2
      // bytes left then stop the loop and become {8, 10}.
      if (target >= len - h) break;
      const uint64_t c = h + target;
      const void* nl = std::memchr(bytes.data() + c, '\n', len - c);
      if (!nl) break;
      const uint64_t p = static_cast<uint64_t>(static_cast<const char*>(nl) - bytes.data());
      ranges.push_back({h, p + 1});
      h = p + 1;
      // A file that ends in a line feed is used up here; going on would add an empty range.
      if (h >= len) return ranges;
    }
    ranges.push_back({h, len});
    return ranges;
  }
  const SubstringFinder sep(format.key);
  const uint64_t k = sep.size();
  if (k == 0) internal_error("separator chunks without a separator");
  for (;;) {
    if (target >= len - h) break;
    const uint64_t c = h + target;
    // Fewer than k bytes cannot hold a separator, so the rest is the last range.
    if (len - c < k) break;
    // A separator that can overlap itself (say "aa") is cut only at an occurrence that the
    // left-to-right reader of the whole file also cuts at: one that no occurrence from h
    // on overlaps from the left.
    const uint64_t p = sep.find_unoverlapped(bytes, h, c);
    if (p >= len) break;
    ranges.push_back({h, p});
    h = p + k;
    if (h >= len) return ranges;
  }
  ranges.push_back({h, len});
  return ranges;
}

std::vector<ChunkDescriptor> file_chunks(const FileSet& files, uint64_t target) {
  std::vector<ChunkDescriptor> chunks;
  for (uint64_t f = 0; f < files.files.size(); ++f) {
    const std::string_view bytes = files.files[f].bytes;
    for (const TextPiece& r : split_chunk_ranges(bytes, files.format, target)) {
      // Must come before substr: with start past end, the unsigned length would wrap around.
      if (r.start > r.end || r.end > bytes.size()) internal_error("file chunk outside its file");
      ChunkDescriptor c;
      c.tag = ChunkTag::FileSlice;
      c.slice = bytes.substr(r.start, r.end - r.start);
      c.file = f;
      chunks.push_back(c);
    }
  }
  return chunks;
}

std::optional<InputError> for_each_file_document(const FileSet& files, uint64_t file, std::string_view range,
                                                 const std::function<void(std::string_view)>& on_document) {
  switch (files.format.kind) {
    case DocumentFormat::Kind::Whole: on_document(range); return std::nullopt;
    case DocumentFormat::Kind::Separated: {
      SeparatorPieces pieces(range, files.format.key);
      while (auto piece = pieces.next()) on_document(*piece);
      return std::nullopt;
    }
    case DocumentFormat::Kind::Jsonl: {
      JsonlDocuments docs(range, files.format.key);
      std::string_view doc;
      for (;;) {
        switch (docs.next(doc)) {
          case JsonlDocuments::Step::Document: on_document(doc); continue;
          case JsonlDocuments::Step::End: return std::nullopt;
          case JsonlDocuments::Step::Error: {
            const InputFile& f = files.files[file];
            // The pointer difference is an offset only if range views the same buffer as f.bytes.
            const uint64_t at = static_cast<uint64_t>(range.data() - f.bytes.data()) + docs.line_offset();
            // first_line shifts the number when f.bytes starts partway through a file, as a
            // pipeline slice does.
            return InputError{
                InputError::Kind::ValueError,
                jsonl_error_message(f.name, f.first_line - 1 + line_number_at(f.bytes, at), docs.reason())};
          }
        }
      }
    }
  }
  internal_error("unknown document format");
}

}  // namespace quorvel
