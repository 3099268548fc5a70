#include "batch/encode_files.hpp"

#include <variant>
#include <vector>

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

}  // namespace

InputResult<BatchOutput> encode_files(BatchTarget& target, const FileSourceSpec& source, const BatchSettings& settings) {
  return with_opened_files(source, settings.parallel,
                           [&](const FileSet& set) { return encode_opened_files(target, set, settings); });
}

}  // namespace quorvel
