#include "batch/encode_files.hpp"

#include <algorithm>
#include <variant>
#include <vector>

#include <sys/stat.h>

#include "batch/encode_chunks.hpp"
#include "batch/file_pipeline.hpp"
#include "batch/sentencepiece_batch.hpp"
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

// Opens the files, then runs encode(set) while their buffers stay open.
template <class Encode>
InputResult<BatchOutput> with_opened_files(const FileSourceSpec& source, bool parallel, Encode&& encode) {
  auto opened = open_source_files(source.paths, parallel);
  if (auto* err = std::get_if<SourceOpenError>(&opened)) {
    return InputError{InputError::Kind::OsError, std::move(err->message)};
  }
  // The buffers stay open until every chunk that points into them has been encoded.
  const std::vector<FileBuffer> buffers = std::move(std::get<std::vector<FileBuffer>>(opened));
  std::vector<InputFile> files(buffers.size());
  for (size_t i = 0; i < buffers.size(); ++i) {
    files[i].bytes = buffers[i].view();
    files[i].name = utf8_lossy(source.paths[i]);
  }
  const FileSet set{files, document_format(source.format)};
  return encode(set);
}

// Compressed files of documents go through the pipeline, so that decompressing overlaps
// encoding; whole-file documents need the whole file, and plain files alone are read and
// cut in one step.
bool pipelined(const FileSourceSpec& source) {
  if (document_format(source.format).kind == DocumentFormat::Kind::Whole) return false;
  for (const std::string& p : source.paths) {
    if (classify_path(p).compression != Compression::None) return true;
  }
  return false;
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

InputResult<BatchOutput> encode_files(const BatchTarget& target, const FileSourceSpec& source, bool parallel, bool lpt) {
  if (!pipelined(source)) {
    return with_opened_files(source, parallel,
                             [&](const FileSet& set) { return encode_opened_files(target, set, parallel, lpt); });
  }
  const DocumentFormat format = document_format(source.format);
  const uint64_t expected = expected_bytes(source);
  const EncodeTextFn encode_text = target.hooks.encode_text;
  if (!parallel) {
    return run_on_serial_worker(target.serial, target.main, expected, [&](Tokenizer& tok) {
      return encode_files_pipelined(source.paths, format, false, [&](const ChunkDescriptor& c, const FileSet& set) {
        return encode_chunk(c, tok, encode_text, &set);
      });
    });
  }
  const uint64_t per_thread = expected / pool_thread_count();
  return encode_files_pipelined(source.paths, format, true, [&](const ChunkDescriptor& c, const FileSet& set) {
    return run_on_pooled_worker(target.workers, target.main, per_thread,
                                [&](Tokenizer& worker) { return encode_chunk(c, worker, encode_text, &set); });
  });
}

InputResult<BatchOutput> encode_files(const SentencePieceBPE& model, const FileSourceSpec& source, bool parallel) {
  if (!pipelined(source)) {
    return with_opened_files(source, parallel,
                             [&](const FileSet& set) { return encode_files_sentencepiece(model, set, parallel); });
  }
  return encode_files_pipelined(source.paths, document_format(source.format), parallel,
                                [&](const ChunkDescriptor& c, const FileSet& set) {
                                  return encode_file_slice_sentencepiece(model, set, c);
                                });
}

}  // namespace quorvel
