// Pretoken counts of a whole file source for training: its files counted in parallel,
// one file per task, the per-file maps joined by adding counts.
#pragma once
#include <variant>

#include "batch/pretoken_counts.hpp"
#include "input/file_source.hpp"
#include "input/io_error.hpp"

namespace quorvel {

// Prints "FileSource: processing {} files across {} threads", then counts every file with
// count_file_pretokens. After a file fails no further file is started, and one failing
// file's error is returned.
IoResult<PretokenCounts> count_file_source(const FileSourceSpec& source);

}  // namespace quorvel
