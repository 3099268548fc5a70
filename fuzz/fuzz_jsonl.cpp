// JSON Lines: any bytes end as documents and at most one positioned failure, never a
// crash; reading the bytes whole or as line-aligned ranges (as the pieces of the file
// road are cut) gives the same documents and meets the same first failure; and each line
// is taken or refused, and its document decoded, as an independent strict JSON parser
// (nlohmann/json) reads it, where our rule differs from plain JSON only as written below.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "input/jsonl.hpp"
#include "util/utf8.hpp"

using namespace quorvel;

namespace {

constexpr std::string_view FIELD = "text";

struct Read {
  std::vector<std::string> docs;
  bool failed = false;
  uint64_t fail_at = 0;  // offset in the whole input of the failing line
  std::string reason;
};

// Reads bytes[from, to) and appends to `r`; false once a line failed.
bool read_range(std::string_view bytes, size_t from, size_t to, Read& r) {
  JsonlDocuments docs(bytes.substr(from, to - from), FIELD);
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

// What the reference makes of one line: the value of the first top-level member named
// FIELD, when the line is one JSON object and that member is a string.
class FirstMember : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::string> value;
  bool refused = false;
  // Where the parse stopped at a number beyond a double's range: its offset and text.
  std::optional<std::pair<size_t, std::string>> overflow;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool string(string_t& s) override {
    if (wanted_ && depth_ == 1) {
      wanted_ = false;
      value = s;
      return true;
    }
    return scalar();
  }
  bool key(string_t& k) override {
    // The first occurrence of the member counts, and a later one is read as any other
    // member: our rule (tests/cpp/test_jsonl.cpp), where RFC 8259 leaves duplicate names
    // to the implementation.
    if (depth_ == 1 && !seen_ && k == FIELD) wanted_ = seen_ = true;
    return true;
  }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return refuse();  // not an object
    return open();
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) override {
    if (e.id == 406) overflow = {{position - token.size(), token}};
    refused = true;
    return false;
  }

  bool taken() const { return !refused && value.has_value(); }

 private:
  bool scalar() {
    if (depth_ == 0 || (wanted_ && depth_ == 1)) return refuse();  // not an object / not a string
    return true;
  }
  bool open() {
    if (wanted_ && depth_ == 1) return refuse();
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  bool refuse() {
    refused = true;
    return false;
  }

  size_t depth_ = 0;
  bool wanted_ = false;  // the member's value comes next
  bool seen_ = false;
};

// The reference's document of a line, or nullopt when it refuses the line.
std::optional<std::string> reference_document(std::string_view line) {
  // nlohmann takes a NUL byte outside a string for the end of its input (a C string's).
  // JSON allows a raw NUL nowhere, just as it allows no raw 0x01: it is given that instead.
  std::string text(line);
  for (char& c : text) {
    if (c == '\0') c = '\x01';
  }
  // Strings carry any bytes in our rule: byte-level BPE encodes a document as the bytes it
  // is, and SentencePiece refuses one that is not UTF-8 by its own check, naming the
  // document (tests/python/test_sentencepiece_ids.py). nlohmann refuses ill-formed UTF-8,
  // so it reads the line with each ill-formed sequence replaced by U+FFFD, and the caller
  // compares our document the same way. The structure stays, since such bytes are never
  // JSON syntax; and the replacements agree, since a sequence ends at an ASCII byte in the
  // line as at an escape's output (whole characters) in the document.
  if (!is_valid_utf8(text)) text = utf8_lossy(text);
  // nlohmann skips a byte order mark at the start of its input, as RFC 8259 lets a parser
  // do; JSON's grammar has none, and our rule takes none: the leading space keeps nlohmann
  // from skipping it and changes nothing else.
  text.insert(text.begin(), ' ');
  for (;;) {
    FirstMember sax;
    nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, /*strict=*/true);
    if (!sax.overflow) return sax.taken() ? sax.value : std::nullopt;
    // Our rule checks a skipped number's grammar alone (a line's numbers are never used);
    // nlohmann refuses one beyond a double's range, which RFC 8259 leaves to the
    // implementation. It is asked again with the number written as 0 and a space, so that
    // what follows cannot extend it ("1e400e1" is no number, and "0e1" would be one).
    const auto& [at, token] = *sax.overflow;
    if (text.compare(at, token.size(), token) != 0) {
      std::fprintf(stderr, "fuzz_jsonl: nlohmann's overflowing number %s is not at %zu\n", token.c_str(), at);
      std::abort();
    }
    text.replace(at, token.size(), "0 ");
  }
}

bool json_whitespace_only(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

[[noreturn]] void disagree(std::string_view bytes, size_t line_start, const char* what) {
  const size_t end = bytes.find('\n', line_start);
  const std::string line(bytes.substr(line_start, end == std::string_view::npos ? end : end - line_start));
  std::fprintf(stderr, "fuzz_jsonl: %s on the line at offset %zu (%zu bytes):\n", what, line_start, line.size());
  for (unsigned char c : line) std::fprintf(stderr, c >= 0x20 && c < 0x7F && c != '\\' ? "%c" : "\\x%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

// Our whole read against the reference, line by line: blank lines (JSON whitespace alone)
// are skipped by our rule, where JSON would refuse an empty text.
void expect_reference(std::string_view bytes, const Read& whole) {
  size_t doc = 0;
  for (size_t start = 0; start < bytes.size();) {
    const size_t nl = bytes.find('\n', start);
    const size_t end = nl == std::string_view::npos ? bytes.size() : nl;
    const std::string_view line = bytes.substr(start, end - start);
    if (!json_whitespace_only(line)) {
      const std::optional<std::string> want = reference_document(line);
      if (!want) {
        if (!whole.failed || whole.fail_at != start || doc != whole.docs.size())
          disagree(bytes, start, "the reference refuses a line that we take");
        return;
      }
      if (doc == whole.docs.size()) disagree(bytes, start, "we refuse a line that the reference takes");
      const std::string& got = whole.docs[doc++];
      if ((is_valid_utf8(got) ? got : utf8_lossy(got)) != *want)
        disagree(bytes, start, "the document differs from the reference's");
    }
    start = end + 1;
  }
  // Past the last line: more documents than lines, or a failure where every line is good.
  if (whole.failed || doc != whole.docs.size()) disagree(bytes, bytes.size(), "we give other documents than the lines");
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
  expect_reference(bytes, whole);
  return 0;
}
