// Batches and files of the SentencePiece backend: documents grouped greedily into chunks
// of at least the chunk target, each group encoded with a fresh scratch (on the pool when
// there are several), outputs joined in order. Nothing is kept between calls. Run with the
// interpreter lock released.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "batch/batch_output.hpp"
#include "batch/chunk.hpp"
#include "bpe/sentencepiece.hpp"

namespace quorvel {

// Nothing for valid UTF-8, else "invalid UTF-8 in document: {}" with "invalid utf-8
// sequence of {n} bytes from index {i}" or "incomplete utf-8 byte sequence from index {i}".
std::optional<std::string> check_document_utf8(std::string_view bytes);

// Documents that are not str are checked first: the first invalid one fails the call
// (ValueError) before anything is encoded.
InputResult<BatchOutput> batch_encode_sentencepiece(const SentencePieceBPE& model,
                                                    std::span<const std::string_view> documents, bool docs_are_str,
                                                    bool parallel);

// The documents of every opened file in file order. File bytes are not checked for UTF-8:
// the encoder reads invalid sequences as single bytes (byte fallback) and never past a
// document's end. Fails with the first JSON Lines line that gives no document.
InputResult<BatchOutput> encode_files_sentencepiece(const SentencePieceBPE& model, const FileSet& files,
                                                    bool parallel);

// Encodes one FileSlice chunk of `files` with its own scratch.
ChunkOutput encode_file_slice_sentencepiece(const SentencePieceBPE& model, const FileSet& files,
                                            const ChunkDescriptor& chunk);

// Encodes one group of documents with its own scratch.
ChunkOutput encode_document_group_sentencepiece(const SentencePieceBPE& model,
                                                std::span<const std::string_view> group);

}  // namespace quorvel
