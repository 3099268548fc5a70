// Pretoken counts of one file of a file source: regular plain files are read whole and
// counted in parallel inside the file; compressed files, pipes and devices are streamed
// document by document on the calling thread. The result owns its keys, so it outlives the
// file.
#pragma once
#include <string>
#include <string_view>

#include "batch/pretoken_counts.hpp"
#include "input/file_source.hpp"
#include "input/io_error.hpp"

namespace quorvel {

// Prints "Processing {:?} ({:?}, {:?})" to standard error, then counts. Fails with the
// errors of encode_files, by the same reading rules and in the same order (the first by
// position in the file): the OSError naming the file when it cannot be opened, read or
// decompressed, the ValueError naming the file and the first JSON Lines line that gives no
// document.
InputResult<PretokenCounts> count_file_pretokens(const FileFormat& format, std::string_view path,
                                                 Interrupt* interrupt = nullptr);

// "Text { separator: None }", "Text { separator: Some([60, 124]) }", "Jsonl { field: \"text\" }".
std::string file_format_debug(const FileFormat& format);

}  // namespace quorvel
