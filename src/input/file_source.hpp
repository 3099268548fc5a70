// A file source: the input files of a file road and the one document format that
// applies to all of them. Compression is not part of it; it is chosen per file name when
// a file is opened.
#pragma once
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvel {

struct TextFormat {
  // Absent: each file is one document. Present: documents are the pieces between its
  // occurrences; an empty separator stays present and makes every file one document.
  std::optional<std::string> separator;
};

struct JsonlFormat {
  std::string field = "text";  // the string member holding each line's document
};

using FileFormat = std::variant<TextFormat, JsonlFormat>;

struct FileSourceSpec {
  std::vector<std::string> paths;  // raw file-system bytes, in the order given
  FileFormat format;
};

}  // namespace quorvel
