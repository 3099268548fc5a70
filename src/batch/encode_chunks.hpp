// Parallel chunk encoding: up to one job per pool thread claims chunks from an atomic
// counter and encodes each with a pooled per-worker encoder; finished chunks get their
// places in one shared id buffer in chunk order, and each job copies its own chunks there
// while the others still run. The result equals encoding every document serially.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "batch/batch_output.hpp"
#include "batch/chunk.hpp"
#include "batch/batch.hpp"
#include "batch/spare_blocks.hpp"

namespace quorvel {

// Chunk outputs holding at least this many ids in total are freed on a background job.
// Handing back 2^23 ids (32 MiB, in 1 MiB or 3 MiB blocks) took 1.1-1.5 ms on the calling
// thread (2^22: 0.5-0.8 ms, 2^24: 2.8-3.0 ms); a batch with that many ids is about 130 MB
// of text, 300 ms or more at eight threads, so below it the release costs the caller
// under 0.5% and is not worth a pool job. The chunk blocks themselves are released as
// they are copied, so the release at the end of a call holds at most KEPT_SPARE_IDS
// (batch/spare_blocks.hpp).
inline constexpr uint64_t BACKGROUND_RELEASE_IDS = 8388608;

// A call of at least this many input bytes frees its pooled workers' encoders at its end
// (BatchTarget::release_pooled_workers): their pretoken caches, 4 MiB each under cl100k,
// otherwise stayed beside all of its ids and the import of awkward that a first call's
// result takes, when the process peaks. A 200 MB batch (4 KB big.txt documents, cl100k,
// eight threads, first call of a fresh process; peak above what the process held, over
// the ids, alternating runs): 1.33-1.34 keeping them, 1.19-1.24 freeing them; as lists
// 2.21-2.23 against 2.03-2.04. The next call builds them again from the pieces the
// workers listed for each other (52K after that batch; 3.7 ms a copy at best): a
// 6.5 MB batch right after the 200 MB one took 13.7-17.6 ms against 7.1-8.7 ms, the next
// 200 MB batch 175-219 ms against 160-239 ms (the medians of six alternating processes,
// four or five calls each, on a loaded machine). The bound is CARRY_SPARES_BELOW_BYTES:
// the calls large enough that what the next call gains is not worth their peak.
inline constexpr uint64_t RELEASE_WORKERS_FROM_BYTES = CARRY_SPARES_BELOW_BYTES;

// What every chunk of one call shares.
struct ChunkContext {
  BatchTarget& target;
  // FileSlice chunks read their documents from it; when Documents and Fragment chunks are
  // whole files, it names them in error messages (document k is file k).
  const FileSet* files = nullptr;
  std::span<const std::string_view> documents;  // the planned list Documents chunks view
  bool check_utf8 = false;                      // check every document before encoding it
  Interrupt* interrupt = nullptr;               // checked before each document
};

// The input bytes of a chunk.
uint64_t chunk_bytes(const ChunkDescriptor& chunk);

// Encodes one chunk with an exclusively held worker encoder into a block of at least
// `reserve_ids` ids (and bytes / 4 + 16), `spare` when that block is large enough. A
// document that cannot be read (or is not valid UTF-8 when checked) ends the chunk with
// `error` set.
ChunkOutput encode_chunk(const ChunkDescriptor& chunk, DocumentEncoder& encoder, const ChunkContext& ctx,
                         IdBuffer spare = IdBuffer(), uint64_t reserve_ids = 0);

// encode_chunk on a pooled worker of the context's target, sized for `size_hint` bytes
// when new.
ChunkOutput encode_on_pooled_worker(const ChunkContext& ctx, const ChunkDescriptor& chunk, uint64_t size_hint,
                                    IdBuffer spare = IdBuffer(), uint64_t reserve_ids = 0);

// Encodes the chunks (in plan order) covering `total` input bytes on pooled workers.
// Fails only with the first chunk error, in chunk order.
InputResult<BatchOutput> encode_chunks(const ChunkContext& ctx, const std::vector<ChunkDescriptor>& chunks,
                                       uint64_t total);

// Encodes the documents that `range` (a part of file `file` cut at document boundaries)
// holds under the set's format, appending their ids and one count each. The first
// document that cannot be read, or with `check_utf8` is not valid UTF-8, ends the range
// with the error naming the file.
std::optional<InputError> encode_file_documents(DocumentEncoder& encoder, const FileSet& files, uint64_t file,
                                                std::string_view range, bool check_utf8, IdBuffer& ids,
                                                std::vector<uint64_t>& counts);

// "{file}: " and the check_document_utf8 text, as a ValueError, when `doc` is not valid
// UTF-8; an empty name gives the text alone.
std::optional<InputError> utf8_error(std::string_view doc, std::string_view file_name);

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
// `out` has none, else a grown one.
void reserve_id_block(IdBuffer& out, uint64_t want);

// Reserves `out` for encoding `bytes` input bytes (bytes / 4 + 16 ids).
void reserve_ids_for_input(IdBuffer& out, uint64_t bytes);

}  // namespace quorvel
