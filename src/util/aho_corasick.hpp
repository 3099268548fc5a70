// Multi-pattern byte-string matcher (Aho–Corasick) with two searches:
//  - leftmost-longest: of the occurrences that start leftmost, the longest; for identical
//    patterns the lowest pattern index. Unanchored, so it can be called again from the end
//    of the previous match to walk a text.
//  - overlapping: every occurrence of every pattern, by end position.
// Immutable after build; any number of threads may search one automaton at once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "util/error_report.hpp"

namespace quorvel {

struct AcMatch {
  uint32_t pattern;  // index into the pattern list given to build
  size_t start;      // byte offsets into the searched text, [start, end)
  size_t end;
};

// How transitions are stored. Auto picks a dense table (one load per text byte) unless it
// would exceed a size limit, then a sparse form with failure links. Tests force either.
enum class AcForm : uint8_t { Auto, Dense, Sparse };

class AhoCorasick {
 public:
  // Patterns may hold any bytes. An empty pattern is allowed: it occurs at every offset
  // (callers that split texts at matches drop empty patterns first). The only failure is
  // an automaton too large for 32-bit state ids.
  static Result<std::shared_ptr<const AhoCorasick>> build(std::span<const std::string_view> patterns,
                                                          AcForm form = AcForm::Auto);

  size_t pattern_count() const { return pattern_count_; }
  bool is_dense() const { return dense_; }

  // Leftmost-longest match in text[from..]; offsets are relative to the whole text.
  std::optional<AcMatch> find(std::string_view text, size_t from = 0) const;

  // Whether any pattern occurs anywhere in the text.
  bool is_match(std::string_view text) const;

  // One flag per pattern: 1 when it occurs in the text. Stops once every pattern was seen.
  // The outputs of a match state (its own and those down its dictionary links) are listed
  // the first time the text enters it only, so nested patterns ("a", "aa", "aaa", ...)
  // cost one pass over the text rather than one listing per occurrence.
  std::vector<uint8_t> presence(std::string_view text) const;

  // Overlapping search: yields every occurrence, ordered by end; at one end the longer
  // occurrence first, identical patterns by ascending index.
  class Overlapping {
   public:
    std::optional<AcMatch> next();

   private:
    friend class AhoCorasick;
    Overlapping(const AhoCorasick* ac, std::string_view text);
    const AhoCorasick* ac_;
    const uint8_t* text_;
    size_t len_;
    size_t pos_ = 0;         // bytes consumed
    uint32_t state_;         // automaton state after pos_ bytes
    uint32_t out_state_;     // state index whose outputs are being listed, or NONE
    uint32_t out_next_ = 0;  // next entry of outputs_ to report
    uint32_t out_end_ = 0;
    bool started_ = false;
  };
  Overlapping overlapping(std::string_view text) const { return Overlapping(this, text); }

  static constexpr uint32_t NONE = UINT32_MAX;

 private:
  AhoCorasick() = default;
  struct Builder;

  template <bool Dense>
  uint32_t step(uint32_t state, uint8_t byte) const;
  template <bool Dense>
  uint32_t index_of(uint32_t state) const {
    return Dense ? state >> stride_shift_ : state;
  }
  template <bool Dense>
  bool is_match_state(uint32_t state) const {
    return state < match_limit_;
  }
  // Consumes bytes from *pos until a match state is entered (returns it) or the text ends
  // (returns NONE).
  template <bool Dense>
  uint32_t scan_to_match(const uint8_t* text, size_t len, size_t* pos, uint32_t state) const;
  template <bool Dense>
  std::optional<AcMatch> find_impl(std::string_view text, size_t from) const;
  size_t skip_to_start_byte(const uint8_t* text, size_t pos, size_t len) const;
  template <bool Dense>
  void mark_present(std::string_view text, std::vector<uint8_t>& flags) const;

  size_t pattern_count_ = 0;
  bool dense_ = true;
  uint32_t stride_shift_ = 0;  // dense: states are premultiplied by 1 << stride_shift_
  uint32_t root_ = 0;          // root state (premultiplied in the dense form)
  uint32_t match_limit_ = 0;   // states below this value are match states
  uint8_t classes_[256] = {};  // byte -> equivalence class (dense form)

  // Prefilter: while at the root, skip ahead to the next byte that can start a pattern,
  // when there are at most three such bytes and the root is not itself a match.
  bool use_prefilter_ = false;
  uint32_t special_limit_ = 0;  // below: a match state, or the root when prefiltering
  uint8_t start_byte_count_ = 0;
  uint8_t start_bytes_[3] = {};

  std::vector<uint32_t> trans_;  // dense: (state + class) -> next state

  std::vector<uint32_t> root_row_;  // both forms: the root's transition per byte

  // Sparse form: per state its edges sorted by byte and its failure link.
  std::vector<uint32_t> edge_begin_;  // state count + 1 entries
  std::vector<uint8_t> edge_bytes_;
  std::vector<uint32_t> edge_targets_;
  std::vector<uint32_t> fail_;

  // Per state index.
  std::vector<uint32_t> depth_;        // length of the trie path
  std::vector<uint32_t> longest_len_;  // longest pattern ending here (match states)
  std::vector<uint32_t> longest_pat_;  // its lowest pattern index
  std::vector<uint32_t> out_begin_;    // own outputs: outputs_[out_begin_[i] .. out_begin_[i + 1])
  std::vector<uint32_t> outputs_;      // pattern indices, ascending per state
  std::vector<uint32_t> dict_link_;    // nearest match state on the failure chain, or NONE
};

}  // namespace quorvel
