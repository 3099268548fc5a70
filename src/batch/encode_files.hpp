// The file road: open every file of a source (read, or decompressed, whole) and encode
// the documents they hold, one row per document in file order.
#pragma once
#include "batch/batch.hpp"
#include "input/file_source.hpp"

namespace quorvel {

// How the source's format cuts a file into documents: a text format without a separator,
// or with an empty one, makes every file one document.
DocumentFormat document_format(const FileFormat& format);

// Opens the files on the pool (parallel) or one after the other, then encodes them. Fails
// with the OSError of a file that cannot be opened or decompressed, or the ValueError of
// the first JSON Lines line that gives no document.
InputResult<BatchOutput> encode_files(BatchTarget& target, const FileSourceSpec& source, const BatchSettings& settings);

}  // namespace quorvel
