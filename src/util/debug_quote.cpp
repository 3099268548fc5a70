/*
 * Builds the double-quoted, escaped form of a text in one pass over its bytes. append_debug_quoted
 * copies plain ASCII directly and hands everything else to decode_one; the character found is then
 * escaped by name, written as hex when utf8proc's tables class it as combining or not printable,
 * or copied as its original bytes. Output is appended, so what the caller's string already holds
 * stays in front.
 */
#include "util/debug_quote.hpp"

#include <utf8proc.h>

#include <cstdint>

namespace quorvel {

namespace {

// Decodes one UTF-8 character at p[0..n); returns its length, or 0 for an invalid
// sequence (the caller then shows one U+FFFD for the byte).
size_t decode_one(const uint8_t* p, size_t n, uint32_t& cp) {
  // n must be at least 1, since the first byte is read before any length check. cp may already be
  // changed when 0 is returned, so it counts only after a non-zero length.
  const uint8_t b = p[0];
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  size_t len;
  uint32_t min;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2, min = 0x80, cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, min = 0x800, cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, min = 0x10000, cp = b & 0x07;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // min refuses overlong forms: E0 80 80 passes the continuation test but gives 0, below 0x800.
  // Surrogates and values above 0x10FFFF can also have well-formed bytes and are refused here.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Grapheme_Extend: the grapheme-break class Extend minus the emoji modifiers, which
// that class also holds but which are ordinary printable symbols.
bool is_grapheme_extend(uint32_t cp) {
  if (cp >= 0x1F3FB && cp <= 0x1F3FF) return false;
  return utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->boundclass == UTF8PROC_BOUNDCLASS_EXTEND;
}

// Printable unless a control, format, surrogate, private-use, unassigned or separator
// character; the plain space is printable.
bool is_printable(uint32_t cp) {
  if (cp == 0x20) return true;
  switch (utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->category) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS: return false;
    default: return true;
  }
}

void append_hex_escape(std::string& out, uint32_t cp) {
  static const char digits[] = "0123456789abcdef";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = digits[cp & 0xF];
    cp >>= 4;
  } while (cp);
  out += "\\u{";
  while (n) out.push_back(buf[--n]);
  out.push_back('}');
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text, bool hex_invalid_bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  out.push_back('"');
  size_t i = 0;
  while (i < n) {
    const uint8_t b = p[i];
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    uint32_t cp;
    size_t len = decode_one(p + i, n - i, cp);
    if (len == 0) {
      if (hex_invalid_bytes) {
        static const char digits[] = "0123456789abcdef";
        out += "\\x";
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
      } else {
        out += "\xEF\xBF\xBD";
      }
      // Only one byte is skipped, so decoding starts again at the next one: a text ending in E2 82
      // shows two replacements, one for each byte.
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_grapheme_extend(cp) || !is_printable(cp)) {
          append_hex_escape(out, cp);
        } else {
          out.append(text.data() + i, len);
        }
    }
    i += len;
  }
  out.push_back('"');
}

std::string debug_quote(std::string_view text, bool hex_invalid_bytes) {
  std::string out;
  out.reserve(text.size() + 2);
  append_debug_quoted(out, text, hex_invalid_bytes);
  return out;
}

}  // namespace quorvel
