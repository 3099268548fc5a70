// Our JSON reader: a cursor over a text held whole in memory that record readers pull
// values from directly (no document tree). Strict JSON: whitespace is space, tab, line
// feed and carriage return; no comments, no trailing commas. Every refusal is a
// JsonReadError positioned at the last byte the reader had consumed, with the line, the
// byte column and an excerpt of the text around it.
//
// Record readers follow one pattern: they return false as soon as the reader has
// failed, and the first failure is the one reported. Values skipped under unknown keys
// are skipped iteratively, so no input can exhaust the stack.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "util/error_report.hpp"

namespace quorvel {

struct JsonReadError {
  std::string description;
  uint64_t line = 0;    // 1-based; 0 for the one failure without a position
  uint64_t column = 0;  // 1-based byte column
  std::string excerpt;  // input bytes around the position, invalid UTF-8 shown as U+FFFD
  std::string marker;   // '.' per excerpt byte, '^' for the byte at the position
};

// "{description} at line {line} column {column}\n\n\t{excerpt}\n\t{marker}\n", or the
// description alone when there is no position.
std::string json_read_error_text(const JsonReadError& e);

// The error for a refusal at byte `offset` of `text` (offset == text.size() only for an
// empty text).
JsonReadError make_json_read_error(std::string_view text, size_t offset, std::string description);

template <class T>
using JsonResult = Result<T, JsonReadError>;

// A JSON number as read: a non-negative integer that fits u64, a negative integer that
// fits i64, or anything else as a double.
struct JsonNumber {
  enum Kind : uint8_t { Unsigned, Negative, Float };
  Kind kind = Unsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

// The text a type error shows for a number: "integer `5`", "floating point `1.0`".
std::string describe_json_number(const JsonNumber& n);

class JsonReader {
 public:
  // Containers open at once, the top-level one included; level 255 is refused.
  static constexpr uint32_t MAX_NESTING = 254;

  explicit JsonReader(std::string_view text) : p_(reinterpret_cast<const uint8_t*>(text.data())), len_(text.size()) {}
  // The reader borrows the text: a temporary string would be gone before it is read.
  explicit JsonReader(std::string&&) = delete;
  explicit JsonReader(const char* text) : JsonReader(std::string_view(text)) {}

  std::string_view text() const { return {reinterpret_cast<const char*>(p_), len_}; }
  size_t offset() const { return pos_; }
  uint32_t depth() const { return depth_; }

  // Skips whitespace and returns the next byte without consuming it, or -1 at the end.
  int peek() {
    while (pos_ < len_) {
      const uint8_t c = p_[pos_];
      if (c > ' ' || (c != ' ' && c != '\n' && c != '\r' && c != '\t')) return c;
      ++pos_;
    }
    return -1;
  }
  void bump() { ++pos_; }

  // Typed values (whitespace skipped first). A value of another kind is refused with
  // "invalid type: {found}, expected {expected}".
  bool read_string(std::string& out, std::string_view expected);
  bool read_optional_string(std::optional<std::string>& out, std::string_view expected);
  bool read_bool(bool& out, std::string_view expected);
  bool read_optional_bool(std::optional<bool>& out, std::string_view expected);
  // An unsigned 32-bit id: "invalid value: integer `{}`, expected u32" out of range,
  // "invalid type: floating point `{}`, expected u32" for fractions and exponents.
  bool read_u32(uint32_t& out);
  // Consumes a `null` at the cursor (whitespace skipped) and sets `was_null`; leaves any
  // other value in place.
  bool take_null(bool& was_null);

  // Skips one whole value; nesting inside it is unbounded.
  bool skip_value();
  // Skips one whole value whose containers count towards the nesting limit.
  bool skip_value_nested();

  // Containers. After the reader has consumed '{' or '[', `enter` counts the level;
  // `leave` gives it back once the closing byte has been consumed.
  bool enter();
  void leave() { --depth_; }
  // Object members: 1 when a key was read into `key` (the colon not yet taken), 0 when
  // the closing brace is next (not consumed), -1 on failure.
  int next_key(bool& first, std::string& key);
  bool colon();
  // Array elements: 1 when an element follows (its reader meets whatever comes, so a
  // comma before ']' gives "Invalid JSON value"), 0 when ']' is next (not consumed).
  int next_element(bool& first);
  // The end of a fixed-length array: ']' is taken, any other byte refused.
  bool close_array();

  // Failures. Each records the first refusal and returns false.
  bool fail(std::string description);  // at the last consumed byte
  bool fail_eof() { return fail("EOF while parsing"); }
  // A record-level refusal: first the close attempt of the object or array in hand
  // (skip whitespace, consume one byte), then the position.
  bool fail_record(std::string description);
  // Consumes the value at the cursor to describe it, then refuses its type.
  bool fail_type(std::string_view expected);

  // After the top-level value: only whitespace may follow.
  bool finish();

  bool failed() const { return failed_; }
  JsonReadError error() const;

 private:
  bool scan_string(std::string* out);  // cursor at the opening quote
  bool read_hex4(uint32_t& cp);
  bool scan_number(JsonNumber* out);  // cursor at '-' or a digit
  bool scan_literal(const char* word, size_t n);
  bool skip_iterative(bool count_levels);
  size_t find_string_special(size_t from) const;

  const uint8_t* p_;
  size_t len_;
  size_t pos_ = 0;
  uint32_t depth_ = 0;
  bool failed_ = false;
  size_t error_offset_ = 0;
  std::string error_description_;
};

// Finds the member `name` of the JSON object that makes up `text` (one JSON Lines line)
// and decodes its string value into `out`. False when the text is not an object, lacks
// the member, cannot be read up to it, or the value is not a string. Members before it
// are skipped without decoding; nothing after it is looked at.
bool json_fetch_string_member(std::string_view text, std::string_view name, std::string& out);

}  // namespace quorvel
