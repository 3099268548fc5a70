// JSON Lines: any bytes end as documents and at most one positioned failure, never a
// crash; and reading the bytes whole or as line-aligned ranges (as the pieces of the file
// road are cut) gives the same documents and meets the same first failure.
#include <string>
#include <string_view>
#include <vector>

#include "input/jsonl.hpp"

using namespace quorvel;

namespace {

struct Read {
  std::vector<std::string> docs;
  bool failed = false;
  uint64_t fail_at = 0;  // offset in the whole input of the failing line
  std::string reason;
};

// Reads bytes[from, to) and appends to `r`; false once a line failed.
bool read_range(std::string_view bytes, size_t from, size_t to, Read& r) {
  JsonlDocuments docs(bytes.substr(from, to - from), "text");
  for (std::string_view doc;;) {
    switch (docs.next(doc)) {
      case JsonlDocuments::Step::Document: r.docs.emplace_back(doc); break;
      case JsonlDocuments::Step::End: return true;
      case JsonlDocuments::Step::Error:
        r.failed = true;
        r.fail_at = from + docs.line_offset();
        r.reason = docs.reason();
        if (r.reason.empty() || r.fail_at > bytes.size()) __builtin_trap();
        return false;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Read whole;
  read_range(bytes, 0, size, whole);
  // Cut after every other newline (by the input's own bytes, so that a finding replays).
  Read ranges;
  size_t from = 0;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] != '\n' || (data[i / 2] & 1)) continue;
    if (!read_range(bytes, from, i + 1, ranges)) break;
    from = i + 1;
  }
  if (!ranges.failed) read_range(bytes, from, size, ranges);
  if (whole.docs != ranges.docs || whole.failed != ranges.failed || whole.fail_at != ranges.fail_at ||
      whole.reason != ranges.reason)
    __builtin_trap();
  if (whole.failed) (void)line_number_at(bytes, whole.fail_at);
  return 0;
}
