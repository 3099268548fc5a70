#include "batch/encode_files.hpp"

#include <algorithm>
#include <variant>
#include <vector>

#include <sys/stat.h>

#include "batch/encode_chunks.hpp"
#include "batch/file_pipeline.hpp"
#include "platform/thread_pool.hpp"
#include "input/input.hpp"
#include "util/utf8.hpp"

namespace quorvel {

DocumentFormat document_format(const FileFormat& format) {
  if (const auto* jsonl = std::get_if<JsonlFormat>(&format)) {
    return {DocumentFormat::Kind::Jsonl, jsonl->field};
  }
  const auto& text = std::get<TextFormat>(format);
  if (text.separator && !text.separator->empty()) return {DocumentFormat::Kind::Separated, *text.separator};
  return {DocumentFormat::Kind::Whole, {}};
}

namespace {

// Opens the files, then runs encode(set) while their buffers stay open. A file that is not
// valid UTF-8 where the target requires it fails the call as it is read, with the error
// that encoding it gives: the files after it, which could only fail later, are not waited
// for (a later pipe may never send).
template <class Encode>
InputResult<BatchOutput> with_opened_files(const FileSourceSpec& source, bool check_utf8, bool parallel,
                                           Interrupt* interrupt, Encode&& encode) {
  const auto utf8_check = [&](size_t i, std::string_view bytes) -> std::optional<InputError> {
    return check_utf8 ? utf8_error(bytes, utf8_lossy(source.paths[i])) : std::nullopt;
  };
  auto opened = open_source_files(source.paths, parallel, interrupt, utf8_check);
  if (!opened.ok()) return std::move(opened.error());
  // The buffers stay open until every chunk that points into them has been encoded.
  const std::vector<FileBuffer> buffers = std::move(opened.value());
  std::vector<InputFile> files(buffers.size());
  for (size_t i = 0; i < buffers.size(); ++i) {
    files[i].bytes = buffers[i].view();
    files[i].name = utf8_lossy(source.paths[i]);
  }
  const FileSet set{files, document_format(source.format)};
  return encode(set);
}

// Files of documents go through the pipeline, so that reading and decompressing overlap
// encoding; whole-file documents need the whole file.
bool pipelined(const FileSourceSpec& source) {
  return document_format(source.format).kind != DocumentFormat::Kind::Whole;
}

// Input bytes the source is expected to hold (compressed files counted 4 times), for
// sizing the workers' caches.
uint64_t expected_bytes(const FileSourceSpec& source) {
  uint64_t total = 0;
  for (const std::string& p : source.paths) {
    struct stat st;
    if (p.find('\0') != std::string::npos || ::stat(p.c_str(), &st) != 0 || st.st_size < 0) continue;
    const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), uint64_t{1} << 60);
    const uint64_t bytes = classify_path(p).compression == Compression::None ? n : n * 4;
    total = total + bytes < total ? ~uint64_t{0} : total + bytes;
  }
  return total;
}

}  // namespace

InputResult<BatchOutput> encode_files(BatchTarget& target, const FileSourceSpec& source,
                                      const BatchSettings& settings) {
  if (!pipelined(source)) {
    return with_opened_files(source, target.requires_utf8, settings.parallel, settings.interrupt,
                             [&](const FileSet& set) { return encode_opened_files(target, set, settings); });
  }
  const DocumentFormat format = document_format(source.format);
  const uint64_t expected = expected_bytes(source);
  if (!settings.parallel) {
    InputResult<BatchOutput> result = BatchOutput{};
    target.on_serial_worker(expected, [&](DocumentEncoder& encoder) {
      result = encode_files_pipelined(source.paths, format, target.requires_utf8, false, expected,
                                      [&](const ChunkDescriptor& c, const FileSet& set, IdBuffer spare) {
                                        const ChunkContext ctx{target, &set, {}, target.requires_utf8, settings.interrupt};
                                        return encode_chunk(c, encoder, ctx, std::move(spare));
                                      },
                                      settings.interrupt);
    });
    return result;
  }
  const uint64_t per_thread = expected / pool_thread_count();
  return encode_files_pipelined(source.paths, format, target.requires_utf8, true, expected,
                                [&](const ChunkDescriptor& c, const FileSet& set, IdBuffer spare) {
                                  const ChunkContext ctx{target, &set, {}, target.requires_utf8, settings.interrupt};
                                  return encode_on_pooled_worker(ctx, c, per_thread, std::move(spare));
                                },
                                settings.interrupt);
}

}  // namespace quorvel
