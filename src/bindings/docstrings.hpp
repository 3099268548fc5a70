// Docstrings shared by the two tokenizer classes.
#pragma once

namespace quorvel::py::doc {

// Keeps help texts as inline constants, so several sources can include them without duplicate
// definitions; by this text, a largest token ID of 9 means a size of 10.
inline constexpr const char* kVocabSize =
    "Size of the vocabulary: one greater than the largest token ID,\nincluding added tokens.";
inline constexpr const char* kVocab =
    "The vocabulary as a freshly built dict mapping token ID to token\n"
    "bytes, in ID order, including added tokens.";
inline constexpr const char* kMerges =
    "The merge rules as a freshly built list of `(left, right)` byte\n"
    "pairs in merge-priority order.";

}  // namespace quorvel::py::doc
