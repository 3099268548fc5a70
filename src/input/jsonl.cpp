/*
 * Turns each non-blank line into a document by scanning its object key by key until the wanted
 * member turns up. next() cuts out the line and moves the position; fetch() decodes the member
 * into value_ or leaves the cause in reason_. The two functions at the end serve the error
 * message, turning a byte offset into a line number.
 */
#include "input/jsonl.hpp"

#include <cstring>

#include "util/json.hpp"

namespace quorvel {

namespace {

bool json_whitespace_only(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

// Call only once a step of r has failed, as the text is built from the error that r keeps.
std::string invalid_json(const JsonReader& r) {
  const JsonReadError e = r.error();
  return "invalid JSON: " + e.description + " at column " + std::to_string(e.column);
}

}  // namespace

bool JsonlDocuments::fetch(std::string_view line) {
  JsonReader r(line);
  if (r.peek() != '{') {
    reason_ = "not a JSON object";
    return false;
  }
  r.bump();
  bool first = true;
  std::string key;
  for (;;) {
    // A negative k is broken JSON, 0 the end of the object and 1 a key whose colon is still to be
    // read.
    const int k = r.next_key(first, key);
    if (k < 0 || (k == 1 && !r.colon())) {
      reason_ = invalid_json(r);
      return false;
    }
    if (k == 0) {
      reason_ = "missing field " + quoted(field_);
      return false;
    }
    if (key == field_) {
      // The first occurrence of the member wins; the rest of the line is not read.
      if (r.peek() != '"') {
        reason_ = "field " + quoted(field_) + " is not a string";
        return false;
      }
      if (!r.read_string(value_, "a string")) {
        reason_ = invalid_json(r);
        return false;
      }
      return true;
    }
    if (!r.skip_value()) {
      reason_ = invalid_json(r);
      return false;
    }
  }
}

JsonlDocuments::Step JsonlDocuments::next(std::string_view& doc) {
  const uint64_t len = bytes_.size();
  while (pos_ < len) {
    const char* start = bytes_.data() + pos_;
    const void* nl = std::memchr(start, '\n', len - pos_);
    const uint64_t end = nl ? static_cast<uint64_t>(static_cast<const char*>(nl) - bytes_.data()) : len;
    const std::string_view line(start, end - pos_);
    const uint64_t line_start = pos_;
    // Moved before the line is judged, so a blank line is passed by the plain continue: in
    // "{}\n{}" pos_ goes to 3, then to 5.
    pos_ = nl ? end + 1 : len;
    if (json_whitespace_only(line)) continue;
    if (!fetch(line)) {
      line_offset_ = line_start;
      // Ends the iteration: later calls give End.
      pos_ = len;
      return Step::Error;
    }
    doc = value_;
    return Step::Document;
  }
  return Step::End;
}

std::string jsonl_error_message(std::string_view file_name, uint64_t line, std::string_view reason) {
  return std::string(file_name) + ": line " + std::to_string(line) + ": " + std::string(reason);
}

// Counts the line feeds before offset and adds one: offset 4 of "a\nb\nc" gives 3. The offset must
// not exceed the size of bytes, which is not checked here.
uint64_t line_number_at(std::string_view bytes, uint64_t offset) {
  uint64_t line = 1;
  const char* p = bytes.data();
  const char* end = p + offset;
  while (p < end) {
    const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
    if (!nl) break;
    ++line;
    p = static_cast<const char*>(nl) + 1;
  }
  return line;
}

}  // namespace quorvel
