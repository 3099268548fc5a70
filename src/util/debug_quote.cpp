#include "util/debug_quote.hpp"

#include <utf8proc.h>

#include <cstdint>
#include <cstdio>

namespace quorvel {

namespace {

bool needs_unicode_escape(int32_t cp) {
  const utf8proc_property_t* prop = utf8proc_get_property(cp);
  switch (prop->category) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    case UTF8PROC_CATEGORY_ZS:
      return cp != ' ';
    default:
      // A combining character would attach to the quote or escape before it.
      return prop->boundclass == UTF8PROC_BOUNDCLASS_EXTEND;
  }
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t n = static_cast<utf8proc_ssize_t>(text.size());
  utf8proc_ssize_t i = 0;
  while (i < n) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t len = utf8proc_iterate(p + i, n - i, &cp);
    if (len <= 0) {  // not UTF-8 after all: show the byte
      cp = 0xFFFD;
      len = 1;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (needs_unicode_escape(cp)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else {
          out.append(text.data() + i, static_cast<size_t>(len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace quorvel
