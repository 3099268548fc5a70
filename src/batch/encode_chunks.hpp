// Parallel chunk encoding: up to one job per pool thread claims chunks from an atomic
// counter, encodes each with a pooled per-worker Tokenizer, and copies finished chunks in
// order into one shared id buffer while the others still run. The result equals encoding
// every document serially.
#pragma once
#include <cstdint>
#include <vector>

#include "batch/batch_output.hpp"
#include "batch/chunk.hpp"
#include "bpe/worker_pool.hpp"

namespace quorvel {

// Chunk outputs holding at least this many ids in total are freed on a background job.
inline constexpr uint64_t BACKGROUND_RELEASE_IDS = 8388608;

// What one call lends the chunk encoder.
struct ChunkEncoder {
  WorkerPool& workers;
  const Tokenizer& main;  // template of the worker copies; only read
  EncodeTextFn encode_text = nullptr;
  const FileSet* files = nullptr;  // for FileSlice chunks
};

// Encodes one chunk with an exclusively held worker Tokenizer, into `spare` when that
// block is large enough. A document of a FileSlice that cannot be read ends the chunk
// with `error` set.
ChunkOutput encode_chunk(const ChunkDescriptor& chunk, Tokenizer& worker, EncodeTextFn encode_text,
                         const FileSet* files, IdBuffer spare = IdBuffer());

// Encodes the chunks (in plan order) covering `total` input bytes. Fails only with the
// first unreadable document of a FileSlice chunk, in chunk order.
InputResult<BatchOutput> encode_chunks(const ChunkEncoder& enc, const std::vector<ChunkDescriptor>& chunks,
                                       uint64_t total);

// Per-document counts of chunk outputs in order: a continuation adds its count to the
// previous document's.
std::vector<uint64_t> merge_chunk_counts(const std::vector<ChunkOutput>& outputs);
// All ids of the outputs in order, copied in parallel; releases the outputs.
IdBuffer concat_chunk_tokens(std::vector<ChunkOutput>&& outputs);
// Counts merged, then the ids concatenated.
BatchOutput reassemble_chunk_outputs(std::vector<ChunkOutput>&& outputs);
// Frees the outputs: on a background pool job when they hold BACKGROUND_RELEASE_IDS ids
// or more (then returns true), else at once.
bool release_chunk_outputs(std::vector<ChunkOutput>&& outputs);

// Makes room for `want` ids in `out` (which then holds its ids or none): a kept block when
// `out` has none, else a grown one with huge-page advice.
void reserve_id_block(IdBuffer& out, uint64_t want);

// Reserves `out` for encoding `bytes` input bytes (bytes / 4 + 16 ids) with huge-page
// advice.
void reserve_ids_for_input(IdBuffer& out, uint64_t bytes);

}  // namespace quorvel
