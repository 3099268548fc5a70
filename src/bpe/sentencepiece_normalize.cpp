#include "bpe/sentencepiece_normalize.hpp"

#include <emmintrin.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "util/utf8.hpp"

namespace quorvel {

namespace {

constexpr std::string_view METASPACE = "\xE2\x96\x81";

uint32_t unit_offset(uint32_t u) { return (u >> 10) << ((u & 0x200) >> 6); }
uint32_t unit_label(uint32_t u) { return u & 0x800000FFu; }
bool unit_has_leaf(uint32_t u) { return (u & 0x100) != 0; }
uint32_t unit_value(uint32_t u) { return u & 0x7FFFFFFFu; }

bool contains(std::string_view text, std::string_view pattern) { return text.find(pattern) != std::string_view::npos; }

void replace_all(std::string_view t, std::string_view pattern, std::string_view content, std::string& out) {
  out.clear();
  out.reserve(t.size());
  if (pattern.empty()) {
    // Before every character and at the end.
    size_t i = 0;
    while (i < t.size()) {
      const size_t n = next_utf8_char(t, i).len;
      out += content;
      out.append(t.data() + i, n);
      i += n;
    }
    out += content;
    return;
  }
  size_t i = 0;
  for (;;) {
    const size_t at = t.find(pattern, i);
    if (at == std::string_view::npos) break;
    out.append(t.data() + i, at - i);
    out += content;
    i = at + pattern.size();
  }
  out.append(t.data() + i, t.size() - i);
}

void replace_space_runs(std::string_view t, std::string_view content, std::string& out) {
  out.clear();
  out.reserve(t.size());
  size_t i = 0;
  while (i < t.size()) {
    if (t[i] == ' ' && i + 1 < t.size() && t[i + 1] == ' ') {
      while (i < t.size() && t[i] == ' ') ++i;
      out += content;
    } else {
      out.push_back(t[i]);
      ++i;
    }
  }
}

bool is_printable_ascii(uint8_t b) { return b >= 0x20 && b <= 0x7E; }

// The end of the run of printable ASCII bytes from i, 16 bytes at a time (SSE2 is part of
// the x86-64 baseline).
size_t printable_run_end(const uint8_t* s, size_t i, size_t n) {
  const __m128i low = _mm_set1_epi8(0x1F), high = _mm_set1_epi8(0x7F);
  while (n - i >= 16) {
    // Signed compares: bytes of 0x80 and above are negative, so they fail the first test.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i ok = _mm_and_si128(_mm_cmpgt_epi8(v, low), _mm_cmplt_epi8(v, high));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(ok));
    if (mask != 0xFFFF) return i + static_cast<size_t>(__builtin_ctz(~mask));
    i += 16;
  }
  while (i < n && is_printable_ascii(s[i])) ++i;
  return i;
}

// The Precompiled step with its ASCII fast pass: printable ASCII is copied in runs,
// control bytes go through the tables, and only stretches holding non-ASCII bytes (with
// the printable byte just before them and the one that closes them) reach the charsmap.
void precompiled_fast_pass(const PrecompiledTables& p, std::string_view t, std::string& out) {
  out.clear();
  out.reserve(t.size());
  const auto* s = reinterpret_cast<const uint8_t*>(t.data());
  const size_t n = t.size();
  size_t copy_from = 0;
  size_t i = 0;
  while (i < n) {
    const uint8_t b = s[i];
    if (is_printable_ascii(b)) {
      i = printable_run_end(s, i + 1, n);
      continue;
    }
    if (b < 0x80) {  // control byte
      out.append(t.data() + copy_from, i - copy_from);
      if (b == '\r' && i + 1 < n && s[i + 1] == '\n') {
        if (p.crlf_replacement) {
          out += *p.crlf_replacement;
        } else {
          out += "\r\n";
        }
        i += 2;
      } else {
        if (p.ascii_replacements[b]) {
          out += *p.ascii_replacements[b];
        } else {
          out.push_back(static_cast<char>(b));
        }
        ++i;
      }
      copy_from = i;
      continue;
    }
    const size_t start = i > copy_from ? i - 1 : i;
    out.append(t.data() + copy_from, start - copy_from);
    size_t j = i;
    while (j < n) {
      const uint8_t c = s[j];
      if (c >= 0x80) {
        ++j;
      } else if (is_printable_ascii(c)) {
        ++j;
        if (j >= n || s[j] < 0x80) break;
      } else {
        break;
      }
    }
    charsmap_normalize(p.charsmap, t.substr(start, j - start), out);
    copy_from = i = j;
  }
  out.append(t.data() + copy_from, n - copy_from);
}

// The end of the extended grapheme cluster that starts at i; a byte that is no character
// stands alone.
size_t cluster_end(std::string_view text, size_t i) {
  const Utf8Char first = next_utf8_char(text, i);
  size_t end = i + first.len;
  if (first.cp < 0) return end;
  utf8proc_int32_t state = 0;
  utf8proc_int32_t prev = first.cp;
  while (end < text.size()) {
    const Utf8Char c = next_utf8_char(text, end);
    if (c.cp < 0 || utf8proc_grapheme_break_stateful(prev, c.cp, &state)) break;
    prev = c.cp;
    end += c.len;
  }
  return end;
}

size_t count_chars(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); i += next_utf8_char(text, i).len) ++n;
  return n;
}

// The lead (see apply_normalizers) after replacing the matches that next_match(from)
// gives, left to right, by `content_size` bytes. The reference aligns the replacement
// with the match's last byte: a match that ends inside the lead stays in it, one that
// reaches past it ends it there.
template <class NextMatch>
size_t lead_after_replace(size_t lead, size_t content_size, NextMatch&& next_match) {
  int64_t shift = 0;
  size_t from = 0;
  for (;;) {
    const auto [start, end] = next_match(from);
    if (start == std::string_view::npos || start >= lead) break;
    if (end > lead) return static_cast<size_t>(static_cast<int64_t>(start) + shift);
    shift += static_cast<int64_t>(content_size) - static_cast<int64_t>(end - start);
    from = end;
  }
  return static_cast<size_t>(static_cast<int64_t>(lead) + shift);
}

// The lead after the Precompiled step, as the reference's transform gives it: each output
// character carries a change (0: it replaces the next source character, 1: it is inserted,
// -k: it also removes the k source characters after that one) and takes the alignment of
// the source byte that the running count of replaced and removed bytes has reached (an
// inserted one, of the byte before). A cluster replaced by nothing adds its count to the
// character written before it, and is not counted at all when none was.
size_t lead_after_precompiled(const PrecompiledCharsmap& charsmap, std::string_view t, size_t lead) {
  if (lead == 0) return 0;
  struct Out {
    size_t len;
    int64_t change;
  };
  std::optional<Out> pending;  // the last character: a later empty replacement may change it
  size_t offset = 0;
  size_t written = 0;
  // Whether the pending character is still part of the lead; it then counts its source.
  auto settle = [&]() -> bool {
    const Out o = *pending;
    if (o.change > 0 ? offset > lead : offset >= lead) return false;
    written += o.len;
    if (o.change <= 0) {
      for (int64_t k = 0; k < 1 - o.change && offset < t.size(); ++k) offset += next_utf8_char(t, offset).len;
    }
    return true;
  };
  std::vector<Out> part;
  // One replacement of `old_chars` source characters by `norm`; false once the lead ends.
  auto replace = [&](std::string_view norm, size_t old_chars) -> bool {
    part.clear();
    for (size_t k = 0; k < norm.size(); k += part.back().len) part.push_back({next_utf8_char(norm, k).len, 0});
    const int64_t diff = static_cast<int64_t>(part.size()) - static_cast<int64_t>(old_chars);
    if (diff > 0) {
      for (size_t k = part.size() - static_cast<size_t>(diff); k < part.size(); ++k) part[k].change = 1;
    } else if (diff < 0) {
      if (!part.empty()) {
        part.back().change += diff;
      } else if (pending) {
        pending->change += diff;
      }
    }
    for (const Out& o : part) {
      if (pending && !settle()) return false;
      pending = o;
    }
    return true;
  };
  for (size_t i = 0; i < t.size();) {
    const size_t end = cluster_end(t, i);
    const std::string_view cluster = t.substr(i, end - i);
    i = end;
    if (cluster.size() < 6) {
      if (auto r = charsmap_transform(charsmap, cluster)) {
        if (!replace(*r, count_chars(cluster))) return written;
        continue;
      }
    }
    for (size_t k = 0; k < cluster.size();) {
      const std::string_view ch = cluster.substr(k, next_utf8_char(cluster, k).len);
      k += ch.size();
      const std::optional<std::string_view> r = charsmap_transform(charsmap, ch);
      if (!replace(r ? *r : ch, 1)) return written;
    }
  }
  if (pending) settle();
  return written;
}

// The lead after one step applied to `before`.
size_t step_lead(const Normalizer& step, std::string_view before, size_t lead) {
  if (lead == 0 && !(step.kind == Normalizer::Kind::Replace && step.text.empty())) return 0;
  switch (step.kind) {
    case Normalizer::Kind::Prepend:
      // The prefix takes the alignment of the first character.
      return before.empty() ? lead : lead + step.text.size();
    case Normalizer::Kind::Replace:
      if (step.text.empty()) {
        // The content goes before every character and at the end, each copy aligned with
        // the byte before it (the first with the document's start).
        size_t chars = 0;
        for (size_t i = 0; i < lead && i < before.size(); i += next_utf8_char(before, i).len) ++chars;
        return lead + step.content.size() * (chars + 1);
      }
      return lead_after_replace(lead, step.content.size(), [&](size_t from) {
        const size_t at = before.find(step.text, from);
        return std::pair<size_t, size_t>{at, at == std::string_view::npos ? at : at + step.text.size()};
      });
    case Normalizer::Kind::ReplaceSpaceRuns:
      return lead_after_replace(lead, step.content.size(), [&](size_t from) {
        for (size_t i = from; i + 1 < before.size(); ++i) {
          if (before[i] != ' ' || before[i + 1] != ' ') continue;
          size_t end = i + 2;
          while (end < before.size() && before[end] == ' ') ++end;
          return std::pair<size_t, size_t>{i, end};
        }
        return std::pair<size_t, size_t>{std::string_view::npos, std::string_view::npos};
      });
    case Normalizer::Kind::Strip: {
      const std::string_view left = step.strip_left ? trim_start_whitespace(before) : before;
      const std::string_view kept = step.strip_right ? trim_end_whitespace(left) : left;
      const size_t removed = before.size() - left.size();
      return lead > removed ? std::min(lead - removed, kept.size()) : 0;
    }
    case Normalizer::Kind::Precompiled: return lead_after_precompiled(step.precompiled->charsmap, before, lead);
  }
  return lead;
}

}  // namespace

bool is_white_space(uint32_t cp) {
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  if (cp < 0x85) return false;
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_end_whitespace(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    const size_t s = last_utf8_char_start(text, end);
    const Utf8Char c = next_utf8_char(text, s);
    if (c.cp < 0 || !is_white_space(static_cast<uint32_t>(c.cp))) break;
    end = s;
  }
  return text.substr(0, end);
}

std::string_view trim_start_whitespace(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const Utf8Char c = next_utf8_char(text, i);
    if (c.cp < 0 || !is_white_space(static_cast<uint32_t>(c.cp))) break;
    i += c.len;
  }
  return text.substr(i);
}

std::optional<PrecompiledCharsmap> parse_precompiled_charsmap(std::string_view bytes) {
  if (bytes.size() < 4) return std::nullopt;
  uint32_t s;
  std::memcpy(&s, bytes.data(), 4);  // little-endian on every supported target
  const uint64_t n = s / 4;
  if (bytes.size() - 4 < n * 4) return std::nullopt;
  PrecompiledCharsmap out;
  out.trie_units.resize(n);
  if (n) std::memcpy(out.trie_units.data(), bytes.data() + 4, n * 4);
  std::string_view rest = bytes.substr(4 + n * 4);
  if (!is_valid_utf8(rest)) return std::nullopt;
  out.replacements.assign(rest);
  return out;
}

std::optional<std::string_view> charsmap_transform(const PrecompiledCharsmap& charsmap, std::string_view chunk) {
  const std::vector<uint32_t>& units = charsmap.trie_units;
  if (chunk.empty() || units.empty()) return std::nullopt;
  uint64_t node = unit_offset(units[0]);
  for (const char ch : chunk) {
    const uint8_t c = static_cast<uint8_t>(ch);
    if (c == 0) break;
    node ^= c;
    if (node >= units.size()) break;
    const uint32_t u = units[node];
    if (unit_label(u) != c) break;
    node ^= unit_offset(u);
    if (node >= units.size()) break;
    if (unit_has_leaf(u)) {
      // The shortest key wins: the first value found is the answer.
      const uint32_t value = unit_value(units[node]);
      const std::string_view text = charsmap.replacements;
      if (value > text.size()) return std::nullopt;
      if (value < text.size() && (static_cast<uint8_t>(text[value]) & 0xC0) == 0x80) return std::nullopt;
      std::string_view r = text.substr(value);
      const size_t nul = r.find('\0');
      return nul == std::string_view::npos ? r : r.substr(0, nul);
    }
  }
  return std::nullopt;
}

void charsmap_normalize(const PrecompiledCharsmap& charsmap, std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t end = cluster_end(text, i);
    const std::string_view cluster = text.substr(i, end - i);
    if (cluster.size() < 6) {
      if (auto r = charsmap_transform(charsmap, cluster)) {
        out += *r;
        i = end;
        continue;
      }
    }
    for (size_t k = 0; k < cluster.size();) {
      const size_t n = next_utf8_char(cluster, k).len;
      const std::string_view ch = cluster.substr(k, n);
      if (auto r = charsmap_transform(charsmap, ch)) {
        out += *r;
      } else {
        out += ch;
      }
      k += n;
    }
    i = end;
  }
}

std::shared_ptr<const PrecompiledTables> build_precompiled_normalizer(PrecompiledCharsmap charsmap) {
  auto p = std::make_shared<PrecompiledTables>();
  p->charsmap = std::move(charsmap);
  for (int b = 0; b < 128; ++b) {
    const char byte = static_cast<char>(b);
    auto r = charsmap_transform(p->charsmap, std::string_view(&byte, 1));
    if (!r || (r->size() == 1 && (*r)[0] == byte)) continue;
    p->ascii_replacements[b] = std::string(*r);
    if (b >= 0x20 && b <= 0x7E) p->printable_ascii_untouched = false;
  }
  if (auto r = charsmap_transform(p->charsmap, "\r\n")) p->crlf_replacement = std::string(*r);
  return p;
}

bool is_space_to_metaspace_replace(const Normalizer& step) {
  return step.kind == Normalizer::Kind::Replace && step.text == " " && step.content == METASPACE;
}

std::string_view apply_normalizers(const std::vector<Normalizer>& steps, std::string_view text, std::string& storage,
                                   size_t* lead) {
  std::string_view t = text;
  std::string next;
  // Each changing step writes `next` and swaps it into `storage`, which `t` then views.
  auto commit = [&] {
    storage.swap(next);
    t = storage;
  };
  for (const Normalizer& step : steps) {
    if (lead) *lead = step_lead(step, t, *lead);
    switch (step.kind) {
      case Normalizer::Kind::Prepend:
        if (t.empty()) break;
        next.clear();
        next.reserve(step.text.size() + t.size());
        next += step.text;
        next += t;
        commit();
        break;
      case Normalizer::Kind::Replace:
        if (!contains(t, step.text)) break;
        replace_all(t, step.text, step.content, next);
        commit();
        break;
      case Normalizer::Kind::ReplaceSpaceRuns:
        if (!contains(t, "  ")) break;
        replace_space_runs(t, step.content, next);
        commit();
        break;
      case Normalizer::Kind::Strip: {
        // A sub-range: no copy needed, whether `t` views the input or `storage`.
        if (step.strip_left) t = trim_start_whitespace(t);
        if (step.strip_right) t = trim_end_whitespace(t);
        break;
      }
      case Normalizer::Kind::Precompiled: {
        const PrecompiledTables& p = *step.precompiled;
        if (p.printable_ascii_untouched) {
          precompiled_fast_pass(p, t, next);
        } else {
          next.clear();
          charsmap_normalize(p.charsmap, t, next);
        }
        if (next == t) break;
        commit();
        break;
      }
    }
  }
  return t;
}

std::string_view apply_metaspace(const std::optional<MetaspaceConfig>& metaspace, std::string_view text, bool first,
                                 std::string& storage) {
  if (!metaspace) return text;
  std::string_view t = text;
  std::string out;
  if (contains(t, " ")) {
    replace_all(t, " ", METASPACE, out);
  }
  const PrependScheme s = metaspace->prepend_scheme;
  const bool scheme = s == PrependScheme::Always || (s == PrependScheme::First && first);
  const std::string_view cur = out.empty() ? t : std::string_view(out);
  if (scheme && !cur.empty() && cur.substr(0, 3) != METASPACE) {
    std::string pre;
    pre.reserve(cur.size() + 3);
    pre += METASPACE;
    pre += cur;
    storage.swap(pre);
    return storage;
  }
  if (out.empty()) return t;
  storage.swap(out);
  return storage;
}

}  // namespace quorvel
