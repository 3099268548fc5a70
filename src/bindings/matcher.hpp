// _SubstringMatcher: a compiled multi-pattern matcher that says which of its patterns
// occur in a text, and the forbidden-pattern scan of a batch built on it.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "bindings/python.hpp"

namespace quorvel {
class AhoCorasick;
}

namespace quorvel::py {

struct SubstringMatcher {
  uint64_t pattern_count = 0;
  std::shared_ptr<const AhoCorasick> automaton;  // overlapping search, byte-exact
};

// One flag per pattern: 1 when it occurs in `text`. Stops once every pattern was seen.
std::vector<uint8_t> pattern_presence(const SubstringMatcher& matcher, std::string_view text);

// The ascending indices of the patterns found in any document (empty: none found). With
// `parallel` the documents are scanned on the worker pool; the result is the same.
std::vector<uint64_t> scan_forbidden_patterns(const SubstringMatcher& matcher,
                                              std::span<const std::string_view> documents, bool parallel);

// The native matcher of a _SubstringMatcher object (the caller checked its type).
const SubstringMatcher& native_matcher(PyObject* obj);

// The _SubstringMatcher class (built on first request).
PyTypeObject* substring_matcher_type();

}  // namespace quorvel::py
