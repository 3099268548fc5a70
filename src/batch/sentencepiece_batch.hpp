// The batch workers of a SentencePieceTokenizer: one scratch per worker (its word cache
// persists across chunks and calls) over the shared read-only model. Documents must be
// valid UTF-8; a long one is cut only where its fragments provably encode to the ids of
// the whole (sentencepiece_cuts_keep_ids).
#pragma once
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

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

// Whether the model's documents may be cut by sentencepiece_split_points. They may when
// the text goes the fast way (every space is "▁", no normaliser else) with a prefix rule
// that adds nothing before a piece starting with a space, and words are split: a fragment
// then starts with a space that the whole document also begins a word with, and no
// prefix is added to it. A model that prefixes every piece, runs its normalisers in full
// or never splits words is never cut.
bool sentencepiece_cuts_keep_ids(const SentencePieceBPE& model);

// cut_before_words where no occurrence of an added token covers the letter or digit, the
// space or the letter (so no added token is cut and no lstrip or rstrip reaches across).
std::vector<std::pair<uint64_t, uint64_t>> sentencepiece_split_points(const uint8_t* text, uint64_t len,
                                                                      uint64_t target,
                                                                      std::span<const std::string_view> added_tokens);

class SentencePieceBatchWorkers
    : public BatchWorkers<SentencePieceScratch, SentencePieceBPE, SentencePieceDocumentEncoder> {
 public:
  // `model` must outlive the workers.
  explicit SentencePieceBatchWorkers(const SentencePieceBPE& model) : BatchWorkers(model, {}) {
    requires_utf8 = true;
    if (sentencepiece_cuts_keep_ids(model)) {
      split_points = sentencepiece_split_points;
      for (const AddedTokenRule& r : model.raw_added_tokens) {
        if (!r.content.empty()) added_tokens.push_back(r.content);
      }
    }
  }
};

}  // namespace quorvel
