// Pretoken counts of a whole file source for training: its files counted in parallel,
// one file per task, the per-file maps joined by adding counts.
#pragma once
#include <variant>

#include "batch/pretoken_counts.hpp"
#include "input/file_source.hpp"
#include "input/io_error.hpp"

namespace quorvel {

// Prints "FileSource: processing {} files across {} threads", then counts every file with
// count_file_pretokens. Fails as encode_files does, serially and in parallel alike: with
// the error of the first file in path order that fails (files after it are not started),
// the first in it by position.
InputResult<PretokenCounts> count_file_source(const FileSourceSpec& source, Interrupt* interrupt = nullptr);

}  // namespace quorvel
