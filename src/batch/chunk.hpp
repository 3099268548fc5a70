// Units of batch work: what the planner and the file chunker hand to the parallel
// encoder, what one chunk's encode gives back, and the per-document encoder they run.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bpe/id_buffer.hpp"
#include "bpe/tokenizer.hpp"
#include "input/io_error.hpp"

namespace quorvel {

// How the bytes of an input file are cut into documents.
struct DocumentFormat {
  enum class Kind : uint8_t {
    Whole,      // the whole range is one document
    Jsonl,      // one JSON object per line; the document is the string member `key`
    Separated,  // the pieces between occurrences of `key` (never empty)
  };
  Kind kind = Kind::Whole;
  std::string_view key;
};

// One opened input file of a files call.
struct InputFile {
  std::string_view bytes;   // read or decompressed, alive for the call
  std::string name;         // the path as text, for error messages
  uint64_t first_line = 1;  // line number of bytes[0] (a piece of a file read in pieces starts later)
};

// The files of one files call and the one format they share.
struct FileSet {
  std::span<const InputFile> files;
  DocumentFormat format;
};

enum class ChunkTag : uint8_t { Documents = 0, FileSlice = 1, Fragment = 2 };

// Documents are borrowed byte strings: bytes owned by the caller (a Python object or an
// opened file) that outlive the call.
struct ChunkDescriptor {
  ChunkTag tag = ChunkTag::Documents;
  // Fragment: 1 for the first fragment of a cut document; later ones continue its count.
  uint8_t starts_document = 0;
  // Documents: whole documents in order, a run of the planned list (borrowed from it).
  std::span<const std::string_view> documents;
  // FileSlice and Fragment: the bytes to encode.
  std::string_view slice;
  // FileSlice: index of its file in the call's file list. Fragment: index of its document
  // in the planned list.
  uint64_t file = 0;
};

struct ChunkOutput {
  IdBuffer ids;
  std::vector<uint64_t> counts;  // one per document (or fragment), summing to ids.size()
  // A Fragment that does not start its document: its one count belongs to the last
  // document of the previous chunk.
  bool continuation = false;
  // Set when a document of a FileSlice could not be read; nothing else then counts.
  std::optional<InputError> error;
};

// The per-document encoder: appends the ids of text[0, len) to `out`.
using EncodeTextFn = void (*)(Tokenizer& tok, const uint8_t* text, size_t len, IdBuffer& out);

// A piece [start, end) of a text.
struct TextPiece {
  uint64_t start = 0;
  uint64_t end = 0;
};
// Where a long document may be cut: contiguous pieces (start, end) covering text[0, len),
// each but the last at least `target` bytes, never cutting an added token that holds a
// space.
using SplitPointsFn = std::vector<std::pair<uint64_t, uint64_t>> (*)(const uint8_t* text, uint64_t len, uint64_t target,
                                                                     std::span<const std::string_view> added_tokens);

}  // namespace quorvel
