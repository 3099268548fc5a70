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

  // Offset of the first occurrence that starts at or after `from` (from >= floor) and that
  // no occurrence starting at or after `floor` overlaps from the left, or npos. A reader
  // that splits at occurrences from left to right, resuming at `floor` (the start, or just
  // past an occurrence it took), takes this one, so a text can be cut just after it: a
  // needle that overlaps itself ("aa" in "aaa") is not taken at every occurrence. The
  // scan starts size() - 1 bytes before `from` (not before `floor`) to see such overlaps.
  size_t find_unoverlapped(std::string_view haystack, size_t floor, size_t from) const {
    const size_t len = haystack.size(), k = needle_.size();
    size_t pos = from - floor >= k - 1 ? from - (k - 1) : floor;
    bool have_prev = false;
    size_t prev = 0;
    while (len - pos >= k) {
      const size_t o = find(haystack, pos);
      if (o == std::string_view::npos) return o;
      if (o >= from && (!have_prev || prev + k <= o)) return o;
      have_prev = true;
      prev = o;
      pos = o + 1;
    }
    return std::string_view::npos;
  }

 private:
  std::string needle_;
};

}  // namespace quorvel
