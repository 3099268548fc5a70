/*
 * Reads JSON by moving one cursor, pos_, over the bytes, and turns failures into messages with a
 * line, column and excerpt. Callers drive JsonReader step by step: they walk objects with next_key
 * and colon, walk arrays with next_element, and read or skip each value in between. scan_string
 * and scan_number check the syntax and store a result only when given somewhere to put it. A
 * failed step returns false or -1, and the first failure is kept in the reader until error() turns
 * it into a JsonReadError; line and column are worked out only then.
 */
#include "util/json.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include "util/debug_quote.hpp"
#include "util/utf8.hpp"

namespace quorvel {

namespace {

constexpr const char* NESTING_TEXT = "Encountered nesting of JSON maps and arrays more than 128 layers deep";
constexpr const char* LIST_SEPARATOR_TEXT = "Expected this character to be either a ',' or a ']' while parsing";
constexpr const char* OBJECT_SEPARATOR_TEXT = "Expected this character to be either a ',' or a '}' while parsing";
constexpr const char* KEY_TEXT = "Expected this character to be '\"' or '}'";
constexpr const char* TRAILING_COMMA_TEXT = "JSON has a comma after the last value in an array or object";

inline bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

inline int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A double in plain decimal notation from its shortest round-trip digits, never with an
// exponent, with ".0" when there is no decimal point; negative zero reads "0.0".
std::string format_float(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool neg = false;
  if (!sci.empty() && sci[0] == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  long exp10 = std::strtol(std::string(sci.substr(e + 1)).c_str(), nullptr, 10);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out;
  if (neg && digits != "0") out.push_back('-');
  // The layout follows from point. 0.0015 has digits 15 and exponent -3, so point is -2 and two
  // zeros go after "0."; 1e21 has one digit and point 22, so 21 zeros and ".0" follow; 12.5 has
  // digits 125 and point 2, so the decimal point falls inside the digits.
  const long point = exp10 + 1;  // digits before the decimal point
  const long n = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
  return out;
}

// A bit stack of the open containers of an iterative skip: 1 for an object.
class ContainerStack {
 public:
  // The bit is written for arrays as well as objects, because pop only lowers size_ and leaves old
  // bits behind. The 65th open container goes to bit 0 of the second word.
  void push(bool object) {
    const size_t word = size_ >> 6;
    if (word >= words_.size()) words_.push_back(0);
    const uint64_t bit = uint64_t{1} << (size_ & 63);
    if (object) {
      words_[word] |= bit;
    } else {
      words_[word] &= ~bit;
    }
    ++size_;
  }
  void pop() { --size_; }
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  bool top_is_object() const {
    const size_t i = size_ - 1;
    return (words_[i >> 6] >> (i & 63)) & 1;
  }

 private:
  std::vector<uint64_t> words_;
  size_t size_ = 0;
};

}  // namespace

std::string describe_json_number(const JsonNumber& n) {
  switch (n.kind) {
    case JsonNumber::Unsigned: return "integer `" + std::to_string(n.u) + "`";
    case JsonNumber::Negative: return "integer `" + std::to_string(n.i) + "`";
    case JsonNumber::Float: break;
  }
  return "floating point `" + format_float(n.f) + "`";
}

std::string json_read_error_text(const JsonReadError& e) {
  if (e.line == 0) return e.description;
  std::string out = e.description;
  out += " at line ";
  out += std::to_string(e.line);
  out += " column ";
  out += std::to_string(e.column);
  out += "\n\n\t";
  out += e.excerpt;
  out += "\n\t";
  out += e.marker;
  out.push_back('\n');
  return out;
}

JsonReadError make_json_read_error(std::string_view text, size_t offset, std::string description) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  if (offset > n) offset = n;
  JsonReadError e;
  e.description = std::move(description);
  size_t line_start = 0;
  uint64_t lines = 0;
  for (const uint8_t* q = p; q < p + offset;) {
    const void* nl = std::memchr(q, '\n', static_cast<size_t>(p + offset - q));
    if (!nl) break;
    ++lines;
    q = static_cast<const uint8_t*>(nl) + 1;
    line_start = static_cast<size_t>(q - p);
  }
  e.line = 1 + lines;
  e.column = offset - line_start + 1;

  // Eight bytes on either side, widened to whole UTF-8 characters.
  size_t start = offset >= 8 ? offset - 8 : 0;
  size_t end = std::min(n, offset + 8);
  // A UTF-8 character has at most three continuation bytes, so three steps are enough to reach its
  // edge; the limit also keeps a long run of stray continuation bytes from widening the excerpt.
  for (int k = 0; k < 3 && start > 0 && (p[start] & 0xC0) == 0x80; ++k) --start;
  for (int k = 0; k < 3 && end < n && (p[end] & 0xC0) == 0x80; ++k) ++end;
  e.excerpt = utf8_lossy(text.substr(start, end - start));
  // The marker has one sign per byte, with '^' for offset itself: start 0, offset 4 and end 7 give
  // "....^..".
  e.marker.assign(offset - start, '.');
  e.marker.push_back('^');
  if (end > offset + 1) e.marker.append(end - offset - 1, '.');
  return e;
}

JsonReadError JsonReader::error() const { return make_json_read_error(text(), error_offset_, error_description_); }

// Only the first failure is stored, so a caller that fails again while unwinding cannot replace
// the original reason. The offset is that of the last byte consumed, pos_ - 1, which is why
// callers step over an offending byte before they call this. The false result lets them return the
// call directly.
bool JsonReader::fail(std::string description) {
  if (!failed_) {
    failed_ = true;
    error_offset_ = pos_ ? std::min(pos_, len_) - 1 : 0;
    error_description_ = std::move(description);
  }
  return false;
}

// Steps over the next byte first, if there is one, so that the error points at it and not at the
// last byte already read.
bool JsonReader::fail_record(std::string description) {
  if (peek() >= 0) bump();
  return fail(std::move(description));
}

bool JsonReader::enter() {
  if (++depth_ > MAX_NESTING) return fail(NESTING_TEXT);
  return true;
}

// First byte at or after `from` that ends a run of plain string bytes: '"', '\\' or a
// control character; len_ when there is none.
size_t JsonReader::find_string_special(size_t from) const {
  size_t i = from;
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  // Only whole 16-byte blocks inside len_ are loaded; the loop below applies the same three tests
  // to the remaining bytes.
  while (i + 16 <= len_) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + i));
    // SSE2 has no unsigned less-than for bytes, so the maximum with 0x1F is used: it equals 0x1F
    // only for bytes 0x00 to 0x1F. Bytes from 0x80 up stay large, so UTF-8 text counts as plain.
    const __m128i is_control = _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max);
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), is_control);
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask) return i + static_cast<size_t>(__builtin_ctz(mask));
    i += 16;
  }
  while (i < len_) {
    const uint8_t c = p_[i];
    if (c == '"' || c == '\\' || c < 0x20) return i;
    ++i;
  }
  return len_;
}

bool JsonReader::read_hex4(uint32_t& cp) {
  cp = 0;
  for (int k = 0; k < 4; ++k) {
    if (pos_ >= len_) return fail_eof();
    const int h = hex_value(p_[pos_++]);
    if (h < 0) return fail("Invalid escape chars");
    cp = (cp << 4) | static_cast<uint32_t>(h);
  }
  return true;
}

// Expects the cursor on the opening quote and leaves it after the closing one. Runs of plain bytes
// are appended in bulk and escapes are handled singly. With a null out the same checks run and
// nothing is stored; on failure out may hold the part read so far.
bool JsonReader::scan_string(std::string* out) {
  ++pos_;  // the opening quote
  for (;;) {
    const size_t run = pos_;
    pos_ = find_string_special(pos_);
    if (out) out->append(reinterpret_cast<const char*>(p_ + run), pos_ - run);
    if (pos_ >= len_) return fail_eof();
    const uint8_t c = p_[pos_++];
    if (c == '"') return true;
    if (c != '\\') return fail("Control character found while parsing a string");
    if (pos_ >= len_) return fail_eof();
    const uint8_t e = p_[pos_++];
    char plain;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        uint32_t cp;
        if (!read_hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("Invalid surrogate Unicode code point");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= len_ || p_[pos_] != '\\' || p_[pos_ + 1] != 'u') {
            return fail("Invalid surrogate Unicode code point");
          }
          pos_ += 2;
          uint32_t low;
          if (!read_hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail("Invalid unicode code point");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out) append_utf8(*out, cp);
        continue;
      }
      default: return fail("Invalid escape chars");
    }
    if (out) out->push_back(plain);
  }
}

// Checks the grammar and gathers the integer part in mant on the way, so plain integers need no
// second parse. Fractions, exponents, integers that do not fit and -0 go through from_chars as
// Float. With a null out only the grammar is checked, so a number too large for a double passes.
bool JsonReader::scan_number(JsonNumber* out) {
  const size_t start = pos_;
  const bool neg = p_[pos_] == '-';
  if (neg) ++pos_;
  if (pos_ >= len_) return fail_eof();
  uint64_t mant = 0;
  bool overflow = false;
  if (p_[pos_] == '0') {
    // Digits after the zero are left unread: of 012 only the 0 is taken, and whatever reads next
    // meets the 1.
    ++pos_;  // a leading zero ends the integer part
  } else if (is_digit(p_[pos_])) {
    while (pos_ < len_ && is_digit(p_[pos_])) {
      const uint64_t d = p_[pos_] - '0';
      if (!overflow) {
        // The test comes before the multiplication: with mant at 1844674407370955161, a next digit
        // of 5 just reaches UINT64_MAX, while 6 sets overflow. Later digits are still consumed so
        // that the cursor ends after the number.
        if (mant > (UINT64_MAX - d) / 10) {
          overflow = true;
        } else {
          mant = mant * 10 + d;
        }
      }
      ++pos_;
    }
  } else {
    ++pos_;
    return fail("Invalid number");
  }
  bool is_float = false;
  if (pos_ < len_ && p_[pos_] == '.') {
    ++pos_;
    if (pos_ >= len_) return fail_eof();
    if (!is_digit(p_[pos_])) {
      ++pos_;
      return fail("Invalid number");
    }
    while (pos_ < len_ && is_digit(p_[pos_])) ++pos_;
    is_float = true;
  }
  if (pos_ < len_ && (p_[pos_] == 'e' || p_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < len_ && (p_[pos_] == '+' || p_[pos_] == '-')) ++pos_;
    if (pos_ >= len_) return fail_eof();
    if (!is_digit(p_[pos_])) {
      ++pos_;
      return fail("Invalid number");
    }
    while (pos_ < len_ && is_digit(p_[pos_])) ++pos_;
    is_float = true;
  }
  if (!out) return true;
  if (!is_float && !overflow) {
    if (!neg) {
      out->kind = JsonNumber::Unsigned;
      out->u = mant;
      return true;
    }
    // The magnitude may reach 2^63, one more than the positive range allows, so the smallest
    // int64_t is kept as an integer. -0 is left to the float path, which keeps its sign.
    if (mant != 0 && mant <= (uint64_t{1} << 63)) {
      out->kind = JsonNumber::Negative;
      out->i = static_cast<int64_t>(0 - mant);
      return true;
    }
  }
  out->kind = JsonNumber::Float;
  const char* first = reinterpret_cast<const char*>(p_ + start);
  const char* last = reinterpret_cast<const char*>(p_ + pos_);
  auto res = std::from_chars(first, last, out->f);
  if (res.ec == std::errc::result_out_of_range) {
    // Out of range either way: too large is refused, too small is zero. The magnitude's
    // decimal exponent decides: digits before the first non-zero one, plus the exponent.
    long int_digits = 0;      // integer-part digits from the first non-zero one
    long fraction_zeros = 0;  // zeros after the point ahead of the first non-zero digit
    bool int_nonzero = false, in_fraction = false, fraction_nonzero = false;
    const char* q = first + (neg ? 1 : 0);
    for (; q < last && *q != 'e' && *q != 'E'; ++q) {
      if (*q == '.') {
        in_fraction = true;
      } else if (!in_fraction) {
        if (int_nonzero || *q != '0') {
          int_nonzero = true;
          ++int_digits;
        }
      } else if (!fraction_nonzero) {
        if (*q == '0') {
          ++fraction_zeros;
        } else {
          fraction_nonzero = true;
        }
      }
    }
    long exp10 = 0;
    if (q < last) {
      ++q;
      bool exp_neg = false;
      if (*q == '+' || *q == '-') exp_neg = *q++ == '-';
      // The cap at 2^40, applied after each digit, keeps a very long exponent from overflowing
      // while still deciding the sign of the magnitude.
      for (; q < last; ++q) exp10 = std::min(exp10 * 10 + (*q - '0'), 1L << 40);
      if (exp_neg) exp10 = -exp10;
    }
    // 1e400 has one integer digit, giving 1 + 400 = 401 and a refusal; 0.001e-400 has two zeros
    // after the point, giving -2 - 400 = -402 and a zero result.
    const long magnitude = (int_nonzero ? int_digits : -fraction_zeros) + exp10;
    if (magnitude > 0) return fail("Number is bigger than the maximum value of its type");
    out->f = neg ? -0.0 : 0.0;
  }
  return true;
}

// Each byte is consumed before it is compared, so the error points at the first one that differs:
// for nul! that is the '!'.
bool JsonReader::scan_literal(const char* word, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    if (pos_ >= len_) return fail_eof();
    if (p_[pos_++] != static_cast<uint8_t>(word[k])) {
      return fail("Invalid literal (`true`, `false`, or a `null`) while parsing");
    }
  }
  return true;
}

// A true result means no error, not that a null was found; was_null tells that. When the next byte
// is not 'n', the value is left for the caller's own reader.
bool JsonReader::take_null(bool& was_null) {
  was_null = false;
  if (peek() != 'n') return true;
  if (!scan_literal("null", 4)) return false;
  was_null = true;
  return true;
}

// Reads the whole offending value before reporting, both to describe it and to place the error at
// its last byte. If the value is itself malformed, that syntax error is reported and the type
// mismatch is not.
bool JsonReader::fail_type(std::string_view expected) {
  std::string found;
  const int c = peek();
  switch (c) {
    case -1: return fail_eof();
    case '"': {
      std::string s;
      if (!scan_string(&s)) return false;
      found = "string ";
      append_debug_quoted(found, s);
      break;
    }
    case 't':
      if (!scan_literal("true", 4)) return false;
      found = "boolean `true`";
      break;
    case 'f':
      if (!scan_literal("false", 5)) return false;
      found = "boolean `false`";
      break;
    case 'n':
      if (!scan_literal("null", 4)) return false;
      found = "null";
      break;
    case '[':
    case '{':
      if (!skip_value()) return false;
      found = c == '[' ? "sequence" : "map";
      break;
    default:
      if (c == '-' || is_digit(static_cast<uint8_t>(c))) {
        JsonNumber n;
        if (!scan_number(&n)) return false;
        found = describe_json_number(n);
        break;
      }
      bump();
      return fail("Invalid JSON value");
  }
  std::string text = "invalid type: ";
  text += found;
  text += ", expected ";
  text += expected;
  return fail(std::move(text));
}

bool JsonReader::read_string(std::string& out, std::string_view expected) {
  if (peek() != '"') return fail_type(expected);
  out.clear();
  return scan_string(&out);
}

bool JsonReader::read_optional_string(std::optional<std::string>& out, std::string_view expected) {
  bool was_null;
  if (!take_null(was_null)) return false;
  if (was_null) {
    out.reset();
    return true;
  }
  // Reading into a local first leaves out with its former value when the string fails.
  std::string s;
  if (!read_string(s, expected)) return false;
  out = std::move(s);
  return true;
}

bool JsonReader::read_bool(bool& out, std::string_view expected) {
  const int c = peek();
  if (c == 't') {
    if (!scan_literal("true", 4)) return false;
    out = true;
    return true;
  }
  if (c == 'f') {
    if (!scan_literal("false", 5)) return false;
    out = false;
    return true;
  }
  return fail_type(expected);
}

bool JsonReader::read_optional_bool(std::optional<bool>& out, std::string_view expected) {
  bool was_null;
  if (!take_null(was_null)) return false;
  if (was_null) {
    out.reset();
    return true;
  }
  bool b;
  if (!read_bool(b, expected)) return false;
  out = b;
  return true;
}

bool JsonReader::read_u32(uint32_t& out) {
  const int c = peek();
  if (c >= '0' && c <= '9') {
    // Fast path: a plain small integer, the shape of every real vocabulary id.
    size_t i = pos_;
    // At most ten digits are taken, which cannot overflow 64 bits and is the length of UINT32_MAX.
    // Other shapes fall through with pos_ unmoved: 4294967296 is over the limit, 12345678901 has
    // an eleventh digit, 1.0 is a float and 007 starts with a zero. scan_number then reads them
    // again from the start.
    uint64_t v = 0;
    while (i < len_ && is_digit(p_[i]) && i - pos_ < 10) v = v * 10 + (p_[i++] - '0');
    if (c != '0' || i == pos_ + 1) {
      if ((i >= len_ || (!is_digit(p_[i]) && p_[i] != '.' && p_[i] != 'e' && p_[i] != 'E')) && v <= UINT32_MAX) {
        pos_ = i;
        out = static_cast<uint32_t>(v);
        return true;
      }
    }
  }
  if (c != '-' && !(c >= '0' && c <= '9')) return fail_type("u32");
  JsonNumber n;
  if (!scan_number(&n)) return false;
  if (n.kind == JsonNumber::Unsigned && n.u <= UINT32_MAX) {
    out = static_cast<uint32_t>(n.u);
    return true;
  }
  if (n.kind == JsonNumber::Float) return fail("invalid type: " + describe_json_number(n) + ", expected u32");
  return fail("invalid value: " + describe_json_number(n) + ", expected u32");
}

// Returns 1 with the key unescaped and the colon still to be read, 0 at the closing '}', which is
// left for the caller to consume, and -1 after a failure. The caller sets first to true once per
// object; it is cleared here, and from then on a comma is required before a key.
int JsonReader::next_key(bool& first, std::string& key) {
  int c = peek();
  if (c < 0) return fail_eof(), -1;
  if (c == '}') return 0;
  if (!first) {
    if (c != ',') {
      bump();
      return fail(OBJECT_SEPARATOR_TEXT), -1;
    }
    bump();
    c = peek();
    if (c < 0) return fail_eof(), -1;
    if (c == '}') {
      bump();
      return fail(TRAILING_COMMA_TEXT), -1;
    }
  }
  first = false;
  if (c != '"') {
    bump();
    return fail(KEY_TEXT), -1;
  }
  key.clear();
  return scan_string(&key) ? 1 : -1;
}

bool JsonReader::colon() {
  const int c = peek();
  if (c < 0) return fail_eof();
  bump();
  if (c != ':') return fail("Expected this character to be a ':' while parsing");
  return true;
}

// Returns 1 when an element should follow, 0 at ']', which close_array can then consume, and -1
// after a failure. Nothing after a comma is examined, so for [1,] it returns 1 and the element's
// reader meets the ']'.
int JsonReader::next_element(bool& first) {
  const int c = peek();
  if (c < 0) return fail_eof(), -1;
  if (c == ']') return 0;
  if (first) {
    first = false;
    return 1;
  }
  bump();
  if (c != ',') return fail(LIST_SEPARATOR_TEXT), -1;
  return 1;
}

bool JsonReader::close_array() {
  const int c = peek();
  if (c < 0) return fail_eof();
  bump();
  if (c != ']') return fail(LIST_SEPARATOR_TEXT);
  return true;
}

bool JsonReader::finish() {
  if (peek() < 0) return true;
  bump();
  return fail("JSON has non-whitespace trailing characters after the value");
}

bool JsonReader::skip_value() { return skip_iterative(false); }
bool JsonReader::skip_value_nested() { return skip_iterative(true); }

// One loop over the whole value with an explicit stack, so depth costs one bit.
bool JsonReader::skip_iterative(bool count_levels) {
  ContainerStack stack;
  const uint32_t base_depth = depth_;
  auto open = [&](bool object) {
    bump();
    stack.push(object);
    // The levels the reader already had open are added to those on the stack, so a value skipped
    // deep inside a document meets the same limit. depth_ itself stays unchanged, and without
    // count_levels no limit applies.
    if (count_levels && base_depth + stack.size() > MAX_NESTING) return fail(NESTING_TEXT);
    return true;
  };
  // Reads a key and its colon inside an object (the cursor at the key's quote).
  auto key_and_colon = [&](int c) {
    if (c != '"') {
      bump();
      return fail(KEY_TEXT);
    }
    return scan_string(nullptr) && colon();
  };
  for (;;) {
    // A value.
    int c = peek();
    if (c < 0) return fail_eof();
    switch (c) {
      case '"':
        if (!scan_string(nullptr)) return false;
        break;
      case 't':
        if (!scan_literal("true", 4)) return false;
        break;
      case 'f':
        if (!scan_literal("false", 5)) return false;
        break;
      case 'n':
        if (!scan_literal("null", 4)) return false;
        break;
      case '[':
        if (!open(false)) return false;
        c = peek();
        // An empty container is popped at once and leaves the switch as a complete value. The
        // continue below goes back for a nested value instead, with the container still on the
        // stack.
        if (c == ']') {
          bump();
          stack.pop();
          break;
        }
        continue;  // its first element
      case '{':
        if (!open(true)) return false;
        c = peek();
        if (c < 0) return fail_eof();
        if (c == '}') {
          bump();
          stack.pop();
          break;
        }
        if (!key_and_colon(c)) return false;
        continue;  // its first member's value
      default:
        if (c == '-' || is_digit(static_cast<uint8_t>(c))) {
          if (!scan_number(nullptr)) return false;
          break;
        }
        bump();
        return fail("Invalid JSON value");
    }
    // After a value: close containers or move to the next element.
    for (;;) {
      // An empty stack means that the value just finished was the outermost one, so a skipped
      // scalar returns here at once and nothing after the value is read.
      if (stack.empty()) return true;
      c = peek();
      if (c < 0) return fail_eof();
      bump();
      if (stack.top_is_object()) {
        if (c == '}') {
          stack.pop();
          continue;
        }
        if (c != ',') return fail(OBJECT_SEPARATOR_TEXT);
        c = peek();
        if (c < 0) return fail_eof();
        if (c == '}') {
          bump();
          return fail(TRAILING_COMMA_TEXT);
        }
        if (!key_and_colon(c)) return false;
        break;
      }
      if (c == ']') {
        stack.pop();
        continue;
      }
      if (c != ',') return fail(LIST_SEPARATOR_TEXT);
      break;
    }
  }
}

// Stops at the first member with this name, so later text is not checked and a later duplicate is
// ignored. A missing member, a value that is not a string and malformed JSON on the way there give
// false without a reason. out is untouched until a string is found under the name.
bool json_fetch_string_member(std::string_view text, std::string_view name, std::string& out) {
  JsonReader r(text);
  if (r.peek() != '{') return false;
  r.bump();
  bool first = true;
  std::string key;
  for (;;) {
    if (r.next_key(first, key) != 1 || !r.colon()) return false;
    if (key == name) {
      if (r.peek() != '"') return false;
      return r.read_string(out, "a string");
    }
    if (!r.skip_value()) return false;
  }
}

}  // namespace quorvel
