#include "batch/sentencepiece_batch.hpp"

#include "batch/encode_chunks.hpp"
#include "batch/file_chunks.hpp"
#include "batch/plan.hpp"
#include "platform/thread_pool.hpp"
#include "util/capacity.hpp"
#include "util/internal_error.hpp"
#include "util/utf8.hpp"

namespace quorvel {

namespace {

// Encodes items 0..n-1 with encode(i) -> ChunkOutput: one on the calling thread, several
// as a parallel map on the pool; outputs joined in item order.
template <class EncodeItem>
InputResult<BatchOutput> map_and_join(size_t n, EncodeItem&& encode) {
  std::vector<ChunkOutput> outputs(n);
  if (n == 1) {
    outputs[0] = encode(0);
  } else if (n > 1) {
    pool_parallel_for(0, n, [&](size_t i) { outputs[i] = encode(i); });
  }
  for (ChunkOutput& o : outputs) {
    if (o.error) return std::move(*o.error);
  }
  return reassemble_chunk_outputs(std::move(outputs));
}

void encode_one(const SentencePieceBPE& model, SentencePieceScratch& scratch, std::string_view doc, IdBuffer& ids,
                std::vector<uint64_t>& counts) {
  const size_t before = ids.size();
  encode_with_added_tokens(model, scratch, doc, ids);
  counts.push_back(ids.size() - before);
}

}  // namespace

ChunkOutput encode_file_slice_sentencepiece(const SentencePieceBPE& model, const FileSet& files,
                                            const ChunkDescriptor& chunk) {
  if (chunk.file >= files.files.size()) internal_error("file slice of an unknown file");
  ChunkOutput out;
  SentencePieceScratch scratch = new_sentencepiece_scratch();
  out.error = for_each_file_document(files, chunk.file, chunk.slice, [&](std::string_view doc) {
    encode_one(model, scratch, doc, out.ids, out.counts);
  });
  return out;
}

std::optional<std::string> check_document_utf8(std::string_view bytes) {
  const Utf8Check c = validate_utf8(bytes);
  if (c.valid) return std::nullopt;
  std::string what = c.error_len == 0 ? "incomplete utf-8 byte sequence from index " + std::to_string(c.valid_up_to)
                                      : "invalid utf-8 sequence of " + std::to_string(c.error_len) +
                                            " bytes from index " + std::to_string(c.valid_up_to);
  return "invalid UTF-8 in document: " + what;
}

ChunkOutput encode_document_group_sentencepiece(const SentencePieceBPE& model,
                                                std::span<const std::string_view> group) {
  ChunkOutput out;
  SentencePieceScratch scratch = new_sentencepiece_scratch();
  out.counts.reserve(group.size());
  for (std::string_view d : group) encode_one(model, scratch, d, out.ids, out.counts);
  return out;
}

InputResult<BatchOutput> batch_encode_sentencepiece(const SentencePieceBPE& model,
                                                    std::span<const std::string_view> documents, bool docs_are_str,
                                                    bool parallel) {
  if (!docs_are_str) {
    for (std::string_view d : documents) {
      if (auto err = check_document_utf8(d)) return InputError{InputError::Kind::ValueError, std::move(*err)};
    }
  }
  if (!parallel) {
    BatchOutput out;
    SentencePieceScratch scratch = new_sentencepiece_scratch();
    out.counts.reserve(documents.size());
    for (std::string_view d : documents) encode_one(model, scratch, d, out.ids, out.counts);
    return out;
  }
  uint64_t total = 0;
  for (std::string_view d : documents) total = checked_add(total, d.size());
  const uint64_t target = chunk_target(total, pool_thread_count());
  // Greedy groups: a group closes once its bytes reach the target.
  std::vector<std::span<const std::string_view>> groups;
  size_t start = 0;
  uint64_t sum = 0;
  for (size_t i = 0; i < documents.size(); ++i) {
    sum += documents[i].size();
    if (sum >= target) {
      groups.push_back(documents.subspan(start, i + 1 - start));
      start = i + 1;
      sum = 0;
    }
  }
  if (start < documents.size()) groups.push_back(documents.subspan(start));
  return map_and_join(groups.size(),
                      [&](size_t g) { return encode_document_group_sentencepiece(model, groups[g]); });
}

InputResult<BatchOutput> encode_files_sentencepiece(const SentencePieceBPE& model, const FileSet& files,
                                                    bool parallel) {
  if (!parallel) {
    BatchOutput out;
    SentencePieceScratch scratch = new_sentencepiece_scratch();
    for (uint64_t f = 0; f < files.files.size(); ++f) {
      auto err = for_each_file_document(files, f, files.files[f].bytes, [&](std::string_view doc) {
        encode_one(model, scratch, doc, out.ids, out.counts);
      });
      if (err) return std::move(*err);
    }
    return out;
  }
  uint64_t total = 0;
  for (const InputFile& f : files.files) total = checked_add(total, f.bytes.size());
  const std::vector<ChunkDescriptor> chunks = file_chunks(files, chunk_target(total, pool_thread_count()));
  return map_and_join(chunks.size(), [&](size_t i) { return encode_file_slice_sentencepiece(model, files, chunks[i]); });
}

}  // namespace quorvel
