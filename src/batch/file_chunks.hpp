// File chunks: opened JSON Lines and separator-delimited files are cut into byte ranges
// of about the chunk target that end at document boundaries, so each range can be read on
// its own and no document is split.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "batch/chunk.hpp"

namespace quorvel {

// The ranges of one file, in order. JSON Lines: cut after the first line feed at or after
// start + target. Separator: cut at the first occurrence at or after start + target that
// no earlier occurrence overlaps (the separator bytes belong to no range); such an
// occurrence is one that reading the whole file from its start also cuts at, so pieces
// are the same whether a file is read whole or by ranges. Whole: one range. An empty file
// is one empty range.
std::vector<TextPiece> split_chunk_ranges(std::string_view bytes, const DocumentFormat& format, uint64_t target);

// FileSlice chunks of every file in order.
std::vector<ChunkDescriptor> file_chunks(const FileSet& files, uint64_t target);

// Calls on_document(doc) for each document that `range` (a part of file `file` cut at
// document boundaries) holds under the set's format. A JSON Lines line that gives no
// document ends the range with the error naming the file and the line.
std::optional<InputError> for_each_file_document(const FileSet& files, uint64_t file, std::string_view range,
                                                 const std::function<void(std::string_view)>& on_document);

}  // namespace quorvel
