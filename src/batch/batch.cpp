#include "batch/batch.hpp"

#include <vector>

#include "batch/encode_chunks.hpp"
#include "batch/file_chunks.hpp"
#include "batch/plan.hpp"
#include "bpe/id_block_cache.hpp"
#include "platform/thread_pool.hpp"
#include "util/capacity.hpp"
#include "util/internal_error.hpp"

namespace quorvel {

namespace {

uint64_t total_bytes(std::span<const std::string_view> documents) {
  uint64_t total = 0;
  for (std::string_view d : documents) total = checked_add(total, d.size());
  return total;
}

InputResult<BatchOutput> encode_planned(const BatchTarget& target, std::span<const std::string_view> documents,
                                        bool lpt) {
  std::vector<std::string_view> added;
  added.reserve(target.main.added_tokens.size());
  for (const AddedTokenEntry& e : target.main.added_tokens) added.push_back(e.bytes.view());
  PlanSettings settings;
  settings.threads = pool_thread_count();
  settings.lpt = lpt;
  settings.added_tokens = added;
  settings.split_points = target.hooks.split_points;
  const std::vector<ChunkDescriptor> chunks = plan_chunks(documents, settings);
  const ChunkEncoder enc{target.workers, target.main, target.hooks.encode_text, nullptr};
  return encode_chunks(enc, chunks, total_bytes(documents));
}

}  // namespace

BatchOutput batch_encode(const BatchTarget& target, std::span<const std::string_view> documents, bool parallel,
                         bool lpt) {
  if (parallel) {
    InputResult<BatchOutput> r = encode_planned(target, documents, lpt);
    if (!r.ok()) internal_error("a batch of documents failed to read");
    return std::move(r.value());
  }
  const uint64_t total = total_bytes(documents);
  return run_on_serial_worker(target.serial, target.main, total, [&](Tokenizer& tok) {
    BatchOutput out;
    reserve_ids_for_input(out.ids, total);
    out.counts.reserve(documents.size());
    for (std::string_view d : documents) {
      const size_t before = out.ids.size();
      target.hooks.encode_text(tok, reinterpret_cast<const uint8_t*>(d.data()), d.size(), out.ids);
      out.counts.push_back(out.ids.size() - before);
    }
    fit_result_block(out.ids);
    return out;
  });
}

InputResult<BatchOutput> encode_opened_files(const BatchTarget& target, const FileSet& files, bool parallel, bool lpt) {
  uint64_t total = 0;
  for (const InputFile& f : files.files) total = checked_add(total, f.bytes.size());

  if (!parallel) {
    return run_on_serial_worker(target.serial, target.main, total, [&](Tokenizer& tok) -> InputResult<BatchOutput> {
      BatchOutput out;
      reserve_ids_for_input(out.ids, total);
      for (uint64_t f = 0; f < files.files.size(); ++f) {
        if (auto err = encode_file_documents(tok, target.hooks.encode_text, files, f, files.files[f].bytes, out.ids,
                                             out.counts)) {
          return std::move(*err);
        }
      }
      fit_result_block(out.ids);
      return out;
    });
  }

  if (files.format.kind == DocumentFormat::Kind::Whole) {
    std::vector<std::string_view> documents;
    documents.reserve(files.files.size());
    for (const InputFile& f : files.files) documents.push_back(f.bytes);
    return encode_planned(target, documents, lpt);
  }
  const std::vector<ChunkDescriptor> chunks = file_chunks(files, chunk_target(total, pool_thread_count()));
  const ChunkEncoder enc{target.workers, target.main, target.hooks.encode_text, &files};
  return encode_chunks(enc, chunks, total);
}

}  // namespace quorvel
