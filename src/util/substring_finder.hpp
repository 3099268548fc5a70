// Exact single-pattern byte search, prepared once per pattern and used for many searches
// (separators, substrings of added tokens).
#pragma once
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace quorvel {

class SubstringFinder {
 public:
  explicit SubstringFinder(std::string_view needle) : needle_(needle) {}

  const std::string& needle() const { return needle_; }
  size_t size() const { return needle_.size(); }

  // Offset of the first occurrence that starts at or after `from` and ends inside the
  // haystack, or npos. An empty needle occurs at `from` itself (when from <= size).
  size_t find(std::string_view haystack, size_t from = 0) const {
    if (from > haystack.size()) return std::string_view::npos;
    if (needle_.empty()) return from;
    // glibc's memmem: vectorised for short needles, linear time for any needle.
    const void* hit = memmem(haystack.data() + from, haystack.size() - from, needle_.data(), needle_.size());
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - haystack.data()) : std::string_view::npos;
  }

 private:
  std::string needle_;
};

}  // namespace quorvel
