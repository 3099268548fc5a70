// The batch workers of a BPETokenizer: per-worker Tokenizer copies that encode with
// `encode_text`, and long documents cut at pretoken boundaries.
#pragma once
#include <memory>
#include <string_view>

#include "batch/batch_workers.hpp"
#include "bpe/encode.hpp"
#include "pretokenize/split_points.hpp"

namespace quorvel {

struct BpeDocumentEncoder {
  EncodeTextFn encode = encode_text;
  // What the workers merged, shared among them for the life of the owner.
  std::shared_ptr<SharedPretokenTables> shared = std::make_shared<SharedPretokenTables>();
  void operator()(const Tokenizer&, Tokenizer& worker, std::string_view doc, IdBuffer& out) const {
    worker.shared_pretokens = shared.get();
    take_shared_pretokens(worker);
    encode(worker, reinterpret_cast<const uint8_t*>(doc.data()), doc.size(), out);
  }
};

class BpeBatchWorkers : public BatchWorkers<Tokenizer, Tokenizer, BpeDocumentEncoder> {
 public:
  // `main` (the template of every worker copy) must outlive the workers.
  explicit BpeBatchWorkers(const Tokenizer& main, EncodeTextFn encode = encode_text,
                           SplitPointsFn split = find_split_points)
      : BatchWorkers(main, BpeDocumentEncoder{encode}) {
    split_points = split;
    added_tokens.reserve(main.added_tokens.size());
    bool strips = false;
    bool normalized_space = false;
    for (const AddedTokenEntry& e : main.added_tokens) {
      added_tokens.push_back(e.bytes.view());
      strips = strips || e.lstrip || e.rstrip || e.single_word;
      normalized_space = normalized_space || (e.normalized && contains_space(e.bytes.view()));
    }
    // The white space that such a token takes, and the characters beside a single-word
    // token, must not be cut off from it.
    if (strips && split_points) split_points = find_split_points_away_from_added_tokens;
    // Such a token is looked for in the normalized text, where the cut points' scan of
    // the text as given may not see it: such documents are not cut.
    if (main.nfc && normalized_space) split_points = nullptr;
  }
  // A copy's pretoken cache is mapped on its own, so freed it leaves the process; the next
  // copies start from the pieces the workers listed for each other.
  void release_pooled_workers() override { release_idle_worker_states(pool); }
};

}  // namespace quorvel
