// The batch workers of a SentencePieceTokenizer: one scratch per worker (its word cache
// persists across chunks and calls) over the shared read-only model. Documents must be
// valid UTF-8 and are never cut.
#pragma once
#include <string_view>

#include "batch/batch_workers.hpp"
#include "bpe/sentencepiece.hpp"

namespace quorvel {

// A worker's scratch for `model`; its word cache does not depend on the size hint.
inline SentencePieceScratch new_worker_state(const SentencePieceBPE&, uint64_t) { return new_sentencepiece_scratch(); }

struct SentencePieceDocumentEncoder {
  void operator()(const SentencePieceBPE& model, SentencePieceScratch& scratch, std::string_view doc,
                  IdBuffer& out) const {
    encode_with_added_tokens(model, scratch, doc, out);
  }
};

class SentencePieceBatchWorkers
    : public BatchWorkers<SentencePieceScratch, SentencePieceBPE, SentencePieceDocumentEncoder> {
 public:
  // `model` must outlive the workers.
  explicit SentencePieceBatchWorkers(const SentencePieceBPE& model) : BatchWorkers(model, {}) {
    requires_utf8 = true;
  }
};

}  // namespace quorvel
