// The pretokenizer kinds: one row per kind with its name, the tokenizer.json Split
// regexes that select it, its chunk filler on each CPU path and its one-at-a-time step.
// Adding a kind means a filler file under fast/, its enum value here, its row in kind.cpp
// and its tests.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "pretokenize/fast/fill_path.hpp"

namespace quorvel {

// Which chunk filler splits text into pretokens.
enum class PretokenizerKind : uint8_t {
  R50k = 0,
  Cl100k = 1,
  Cl100kSingleDigit = 2,
  Cl100kLetterMark = 3,
  Cl100kNewlineRun = 4,
  CjkSequence = 5,
  O200k = 6,
  O200kSingleDigit = 7,
};

// One list of Split regexes, in document order, that selects a kind.
struct SplitRegexes {
  std::string_view regexes[3];
  size_t count;
  std::span<const std::string_view> list() const { return {regexes, count}; }
};

struct PretokenizerKindInfo {
  PretokenizerKind kind;
  const char* name;
  std::span<const SplitRegexes> selected_by;
  ChunkFill (*filler)(FillPath path);
  // The next pretoken of a cursor from make_cursor (found = false once the text is
  // exhausted); the cursor moves past it. Same pretokens as the fillers.
  PretokenRange (*step)(PretokenCursor& cursor);
};

// Every kind, in enum order.
std::span<const PretokenizerKindInfo> pretokenizer_kinds();
const PretokenizerKindInfo& kind_info(PretokenizerKind kind);
// The kind whose Split regexes are exactly `regexes`, if any.
std::optional<PretokenizerKind> kind_for_split_regexes(std::span<const std::string_view> regexes);
// The kind's filler on the fastest path the CPU allows. An unknown kind is an internal
// error.
ChunkFill chunk_filler(PretokenizerKind kind);

// A kind and its filler, picked once when the kind is set: a tokenizer's encoders take
// the filler without a lookup. Converts to and from the kind, so setting the kind picks
// again and the two never disagree.
class PickedPretokenizer {
 public:
  PickedPretokenizer(PretokenizerKind kind = PretokenizerKind::R50k);  // NOLINT: implicit by design
  operator PretokenizerKind() const { return kind_; }                  // NOLINT
  PretokenizerKind kind() const { return kind_; }
  // The picked filler; for an unknown kind, the internal error of chunk_filler, raised
  // only here so that a tokenizer holding one fails when it has text to encode.
  ChunkFill filler() const { return fill_ ? fill_ : chunk_filler(kind_); }

 private:
  PretokenizerKind kind_;
  ChunkFill fill_;  // nullptr for an unknown kind
};

}  // namespace quorvel
