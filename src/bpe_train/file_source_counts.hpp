// Pretoken counts of a whole file source for training: its files counted in parallel,
// one file per task, the per-file maps joined by adding counts.
#pragma once
#include <variant>

#include "batch/pretoken_counts.hpp"
#include "input/file_source.hpp"
#include "input/io_error.hpp"

namespace quorvel {

// Joins two owned-key maps (consumes both); an empty first map gives back the second.
PretokenCounts merge_file_pretoken_counts(PretokenCounts first, PretokenCounts second);

// Prints "FileSource: processing {} files across {} threads", then counts every file with
// count_file_pretokens. Fails with the error of the first failing file in path order
// (files after a failed one are not started), serially and in parallel alike.
InputResult<PretokenCounts> count_file_source(const FileSourceSpec& source);

}  // namespace quorvel
