/*
 * Encodes in-memory documents or opened files into one block of ids plus counts, over one of two
 * roads. The serial road runs a callback on the target's serial worker and appends every
 * document's ids to a single buffer. The parallel road describes the input as chunks and passes
 * them to encode_chunks together with a ChunkContext. Both add up the input bytes first, and both
 * carry the UTF-8 flag and the interrupt down to the encoding step.
 */
#include "batch/batch.hpp"

#include <vector>

#include "batch/encode_chunks.hpp"
#include "batch/file_chunks.hpp"
#include "batch/plan.hpp"
#include "bpe/id_block_cache.hpp"
#include "platform/thread_pool.hpp"
#include "util/capacity.hpp"
#include "util/internal_error.hpp"
#include "util/utf8.hpp"

namespace quorvel {

namespace {

// A plain uint64_t sum would wrap silently, so each size goes through checked_add.
uint64_t total_bytes(std::span<const std::string_view> documents) {
  uint64_t total = 0;
  for (std::string_view d : documents) total = checked_add(total, d.size());
  return total;
}

// Plans the documents into chunks and encodes them on pooled workers. `files` names the
// documents when they are whole files.
InputResult<BatchOutput> encode_planned(BatchTarget& target, std::span<const std::string_view> documents,
                                        const FileSet* files, bool lpt, bool check_utf8, Interrupt* interrupt) {
  PlanSettings settings;
  settings.threads = pool_thread_count();
  settings.lpt = lpt;
  settings.added_tokens = target.added_tokens;
  settings.split_points = target.split_points;
  // A pool of one thread gains nothing from chunks, each of which would be copied into the
  // result: the batch is one chunk, encoded straight into its own block. At one thread a
  // planned batch ran 6-13% slower than the serial road (cl100k, 6.5 MB of 4 KB big.txt
  // documents and 5 MB of 1 KB multilingual ones, medians of 8 alternating calls).
  std::vector<ChunkDescriptor> chunks;
  // An empty batch goes to plan_chunks even at one thread, so this branch never makes a chunk
  // without documents.
  if (settings.threads == 1 && !documents.empty()) {
    chunks.emplace_back().documents = documents;
  } else {
    chunks = plan_chunks(documents, settings);
  }
  const ChunkContext ctx{target, files, documents, check_utf8, interrupt};
  return encode_chunks(ctx, chunks, total_bytes(documents));
}

}  // namespace

// An error_len of 0 selects the "incomplete" wording. With valid_up_to 2 and error_len 1 the text
// ends in "invalid utf-8 sequence of 1 bytes from index 2".
std::optional<std::string> check_document_utf8(std::string_view bytes) {
  const Utf8Check c = validate_utf8(bytes);
  if (c.valid) return std::nullopt;
  std::string what = c.error_len == 0 ? "incomplete utf-8 byte sequence from index " + std::to_string(c.valid_up_to)
                                      : "invalid utf-8 sequence of " + std::to_string(c.error_len) +
                                            " bytes from index " + std::to_string(c.valid_up_to);
  return "invalid UTF-8 in document: " + what;
}

InputResult<BatchOutput> batch_encode(BatchTarget& target, std::span<const std::string_view> documents,
                                      const BatchSettings& settings) {
  const bool check_utf8 = target.requires_utf8 && !settings.known_utf8;
  if (settings.parallel)
    return encode_planned(target, documents, nullptr, settings.lpt, check_utf8, settings.interrupt);
  const uint64_t total = total_bytes(documents);
  // The callback returns nothing, so its outcome is moved into this variable. On a bad document
  // the local `out` is dropped, and the caller gets the error without the ids encoded before it.
  InputResult<BatchOutput> result = BatchOutput{};
  target.on_serial_worker(total, [&](DocumentEncoder& encoder) {
    BatchOutput out;
    reserve_ids_for_input(out.ids, total);
    out.counts.reserve(documents.size());
    for (std::string_view d : documents) {
      // Polled between documents: this loop does not look again until the current document is
      // done.
      check_interrupt(settings.interrupt);
      if (check_utf8) {
        if (auto err = utf8_error(d, {})) {
          result = std::move(*err);
          return;
        }
      }
      // The encoder appends to the shared buffer, so a document's count is the growth: from 10 ids
      // to 13 gives 3.
      const size_t before = out.ids.size();
      encoder.encode(d, out.ids);
      out.counts.push_back(out.ids.size() - before);
    }
    fit_result_block(out.ids);
    result = std::move(out);
  });
  return result;
}

InputResult<BatchOutput> encode_opened_files(BatchTarget& target, const FileSet& files, const BatchSettings& settings) {
  // Unlike batch_encode, known_utf8 is not consulted here.
  const bool check_utf8 = target.requires_utf8;
  uint64_t total = 0;
  for (const InputFile& f : files.files) total = checked_add(total, f.bytes.size());

  if (!settings.parallel) {
    InputResult<BatchOutput> result = BatchOutput{};
    target.on_serial_worker(total, [&](DocumentEncoder& encoder) {
      BatchOutput out;
      reserve_ids_for_input(out.ids, total);
      for (uint64_t f = 0; f < files.files.size(); ++f) {
        check_interrupt(settings.interrupt);
        if (auto err =
                encode_file_documents(encoder, files, f, files.files[f].bytes, check_utf8, out.ids, out.counts)) {
          result = std::move(*err);
          return;
        }
      }
      fit_result_block(out.ids);
      result = std::move(out);
    });
    return result;
  }

  // Each whole file is one document, so a document's index is also its file's index.
  if (files.format.kind == DocumentFormat::Kind::Whole) {
    std::vector<std::string_view> documents;
    documents.reserve(files.files.size());
    for (const InputFile& f : files.files) documents.push_back(f.bytes);
    return encode_planned(target, documents, &files, settings.lpt, check_utf8, settings.interrupt);
  }
  // For the other formats the chunks come from the files themselves, so the context's document
  // list stays empty and settings.lpt plays no part.
  const std::vector<ChunkDescriptor> chunks = file_chunks(files, chunk_target(total, pool_thread_count()));
  const ChunkContext ctx{target, &files, {}, check_utf8, settings.interrupt};
  return encode_chunks(ctx, chunks, total);
}

}  // namespace quorvel
