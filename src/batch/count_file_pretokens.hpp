// Pretoken counts of one file of a file source: plain files are read whole and counted in
// parallel inside the file, compressed files are streamed document by document on the
// calling thread. The result owns its keys, so it outlives the file.
#pragma once
#include <string>
#include <string_view>

#include "batch/pretoken_counts.hpp"
#include "input/file_source.hpp"
#include "input/io_error.hpp"

namespace quorvel {

// Prints "Processing {:?} ({:?}, {:?})" to standard error, then counts. Fails with the
// errors of encode_files, by the same reading rules: the OSError naming the file when it
// cannot be opened, read or decompressed to its end, the ValueError naming the file and
// the first JSON Lines line that gives no document. A damaged stream is reported before a
// bad line, wherever it is, as when the file is decompressed whole before it is read.
InputResult<PretokenCounts> count_file_pretokens(const FileFormat& format, std::string_view path,
                                                 Interrupt* interrupt = nullptr);

// "Text { separator: None }", "Text { separator: Some([60, 124]) }", "Jsonl { field: \"text\" }".
std::string file_format_debug(const FileFormat& format);

}  // namespace quorvel
