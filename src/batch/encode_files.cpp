#include "batch/encode_files.hpp"

#include <variant>
#include <vector>

#include "batch/sentencepiece_batch.hpp"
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

}  // namespace

InputResult<BatchOutput> encode_files(const BatchTarget& target, const FileSourceSpec& source, bool parallel, bool lpt) {
  return with_opened_files(source, parallel,
                           [&](const FileSet& set) { return encode_opened_files(target, set, parallel, lpt); });
}

InputResult<BatchOutput> encode_files(const SentencePieceBPE& model, const FileSourceSpec& source, bool parallel) {
  return with_opened_files(source, parallel,
                           [&](const FileSet& set) { return encode_files_sentencepiece(model, set, parallel); });
}

}  // namespace quorvel
