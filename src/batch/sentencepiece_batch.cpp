#include "batch/sentencepiece_batch.hpp"

#include "pretokenize/split_points.hpp"

namespace quorvel {

bool sentencepiece_cuts_keep_ids(const SentencePieceBPE& model) {
  // 0: no prefix; 2: a prefix unless the piece starts with a space or "▁"; 3: the same on
  // the document's first piece only. 1 prefixes every piece; the general road may too.
  const uint8_t mode = model.fast_normalizer_mode;
  return (mode == 0 || mode == 2 || mode == 3) && model.split_mode != SplitMode::Whole;
}

std::vector<std::pair<uint64_t, uint64_t>> sentencepiece_split_points(const uint8_t* text, uint64_t len,
                                                                      uint64_t target,
                                                                      std::span<const std::string_view> added_tokens) {
  return cut_before_words(text, len, target, added_tokens, AddedTokenReach::Near);
}

}  // namespace quorvel
