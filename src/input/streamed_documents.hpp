// Documents of a compressed file read as a stream, so that only one line or one document
// (plus one read) is in memory at a time: JSON Lines members line by line, the pieces
// between separator occurrences, or the whole stream as one document.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "input/decompress.hpp"
#include "input/file_source.hpp"
#include "util/substring_finder.hpp"

namespace quorvel {

class StreamedDocuments {
 public:
  StreamedDocuments(DecompressingReader& reader, const FileFormat& format);

  // The next document, valid until the next call; false once the documents end (the end
  // of the stream, a read error, or a JSON Lines line that gives no document).
  bool next(std::string_view& doc);

  // Once next() gave false: nothing at the end of the stream, else why the documents
  // ended early, naming `path`: the OSError of a read error, or the ValueError of the
  // JSON Lines line that gave no document (its 1-based number), as for a file read whole.
  // A line's error counts once its bytes are settled (see StreamDecoder::settled): the
  // stream is read on until they are, and a fault before then wins when it counts from
  // before the line's end.
  std::optional<InputError> failure(std::string_view path);

 private:
  enum class Mode { Lines, Separator, Whole };
  bool next_line_document(std::string_view& doc);
  bool next_piece(std::string_view& doc);

  DecompressingReader& reader_;
  Mode mode_;
  bool done_ = false;
  std::string field_;
  SubstringFinder finder_;
  std::string buffer_;      // lines: the current line; separator: bytes read, not yet handed out
  std::string document_;    // lines and whole: the document handed out
  size_t head_ = 0;         // separator: start of the next document in buffer_
  size_t searched_to_ = 0;  // separator: no occurrence starts in [head_, searched_to_)
  uint64_t line_ = 0;       // lines: the number of the line in buffer_
  uint64_t read_ = 0;       // lines: the stream's bytes up to the end of the line in buffer_
  std::optional<IoError> read_error_;
  std::string line_reason_;  // lines: why line_ gave no document
};

}  // namespace quorvel
