// JSON Lines documents: one JSON object per line of a byte range; the document is the
// string value of one named member of each line's object. Blank lines (only JSON
// whitespace, CR included) are skipped; any other line that is not one JSON object (with
// nothing but JSON whitespace after it) giving the member as a string stops the iteration
// with the reason, so reading a file whole or by line-aligned ranges meets the same first
// failure.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel {

class JsonlDocuments {
 public:
  enum class Step : uint8_t { Document, End, Error };

  JsonlDocuments(std::string_view bytes, std::string_view field) : bytes_(bytes), field_(field) {}

  // Document: `doc` views the decoded member value, valid until the next call.
  // Error: line_offset() and reason() describe the failing line; the iteration is over.
  Step next(std::string_view& doc);

  // Offset in the range of the first byte of the line that failed.
  uint64_t line_offset() const { return line_offset_; }
  // After a Document: the offset just past its line (its line feed included).
  uint64_t consumed() const { return pos_; }
  const std::string& reason() const { return reason_; }

 private:
  bool fetch(std::string_view line);

  std::string_view bytes_;
  std::string_view field_;
  uint64_t pos_ = 0;
  uint64_t line_offset_ = 0;
  std::string value_;
  std::string reason_;
};

// The ValueError text for a line that gave no document: "{file}: line {line}: {reason}".
std::string jsonl_error_message(std::string_view file_name, uint64_t line, std::string_view reason);

// 1-based number of the line that starts at `offset` of `bytes`.
uint64_t line_number_at(std::string_view bytes, uint64_t offset);

}  // namespace quorvel
