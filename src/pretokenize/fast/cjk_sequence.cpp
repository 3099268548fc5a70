#include "pretokenize/fast/cjk_sequence.hpp"

#include "pretokenize/fast/mask.hpp"
#include "pretokenize/fast/scan.hpp"
#include "pretokenize/unicode.hpp"

namespace quorvel {

namespace {

constexpr uint32_t LETTER = LM_LETTER, NUMBER = LM_NUMBER, SPACE = LM_WHITESPACE, MARK = LM_MARK,
                   PUNCT = LM_PUNCT_OR_SYMBOL, OTHER = LM_OTHER;

// One-byte characters: ASCII letters, digits, whitespace, the 32 ASCII punctuation bytes
// (the first Split step's class and \p{P}/\p{S} alike), and control bytes as Other.
struct OneByteClasses {
  uint8_t c[128];
  constexpr OneByteClasses() : c() {
    for (int b = 0; b < 128; ++b) {
      if ((b | 0x20) >= 'a' && (b | 0x20) <= 'z') c[b] = LETTER;
      else if (b >= '0' && b <= '9') c[b] = NUMBER;
      else if ((b >= 0x09 && b <= 0x0D) || b == 0x20) c[b] = SPACE;
      else if (b >= 0x21 && b <= 0x7E) c[b] = PUNCT;
      else c[b] = OTHER;
    }
  }
};
constexpr OneByteClasses ONE_BYTE{};

struct Char {
  uint32_t cls;  // LetterMarkClass
  uint32_t len;
  bool cjk;  // in the second step's ranges (never a one-byte character)
};

QUORVEL_ALWAYS_INLINE bool in_cjk_ranges(uint32_t cp) {
  return cp - 0x4E00u <= 0x9FA5u - 0x4E00u || cp - 0x3040u <= 0x30FFu - 0x3040u;
}

// The (leniently decoded) character at p < len.
QUORVEL_ALWAYS_INLINE Char char_at(const uint8_t* t, uint64_t len, uint64_t p) {
  const uint8_t c = t[p];
  if (c < 0x80) return {ONE_BYTE.c[c], 1, false};
  const DecodedChar d = p + 4 <= len ? decode_code_point4(t + p) : decode_code_point(t, len, p);
  return {letter_mark_class(d.cp), d.len, in_cjk_ranges(d.cp)};
}

// The first two steps cut the text into segments: digit groups, CJK runs and what lies
// between. A character belongs to the segment of a CJK run when it is CJK itself, and
// to any other segment when it is neither CJK nor a Number.
QUORVEL_ALWAYS_INLINE bool belongs(const Char& ch, bool cjk_segment) {
  return cjk_segment ? ch.cjk : !ch.cjk && ch.cls != NUMBER;
}
QUORVEL_ALWAYS_INLINE bool letter_or_mark(uint32_t cls) { return cls == LETTER || cls == MARK; }
QUORVEL_ALWAYS_INLINE bool ascii_letter(uint8_t b) { return static_cast<uint8_t>((b | 0x20) - 'a') < 26; }
QUORVEL_ALWAYS_INLINE bool line_break(uint8_t b) { return b == 0x0A || b == 0x0D; }

// End of the run of ASCII letters from p.
QUORVEL_ALWAYS_INLINE uint64_t ascii_letters_end(const uint8_t* t, uint64_t len, uint64_t p) {
  bool found;
  p = fast::skip_ascii_letter_words(t, len, p, found);
  if (!found)
    while (p < len && ascii_letter(t[p])) ++p;
  return p;
}

// [\p{L}\p{M}]+ continuing at p, inside the segment.
QUORVEL_ALWAYS_INLINE uint64_t letter_mark_run_end(const uint8_t* t, uint64_t len, uint64_t p, bool cjk_segment) {
  for (;;) {
    if (!cjk_segment) p = ascii_letters_end(t, len, p);
    if (p >= len || t[p] < 0x80) return p;
    const Char ch = char_at(t, len, p);
    if (!letter_or_mark(ch.cls) || ch.cjk != cjk_segment) return p;
    p += ch.len;
  }
}

// [\p{P}\p{S}]+[\r\n]* continuing at p, inside the segment.
QUORVEL_ALWAYS_INLINE uint64_t punct_run_end(const uint8_t* t, uint64_t len, uint64_t p, bool cjk_segment) {
  while (p < len) {
    const uint8_t c = t[p];
    if (c < 0x80) {
      if (cjk_segment || ONE_BYTE.c[c] != PUNCT) break;
      ++p;
      continue;
    }
    const Char ch = char_at(t, len, p);
    if (ch.cls != PUNCT || ch.cjk != cjk_segment) break;
    p += ch.len;
  }
  if (!cjk_segment)
    while (p < len && line_break(t[p])) ++p;
  return p;
}

// \s*[\r\n]+|\s+(?!\S)|\s+ from the whitespace character at s (never in a CJK segment):
// up to the run's last line break when it holds one; else the whole run when it reaches
// the segment's end; else the run without its last character, when it has two or more.
QUORVEL_ALWAYS_INLINE uint64_t whitespace_end(const uint8_t* t, uint64_t len, uint64_t s) {
  uint64_t p = s, last = s, lb_end = 0;
  bool segment_end = true;
  while (p < len) {
    const uint8_t c = t[p];
    if (c < 0x80) {
      const uint32_t cls = ONE_BYTE.c[c];
      if (cls != SPACE) {
        segment_end = cls == NUMBER;
        break;
      }
      last = p++;
      if (line_break(c)) lb_end = p;
      continue;
    }
    const Char ch = char_at(t, len, p);
    if (ch.cls != SPACE) {
      segment_end = !belongs(ch, false);
      break;
    }
    last = p;
    p += ch.len;
  }
  if (lb_end != 0) return lb_end;
  if (segment_end) return p;
  return last > s ? last : p;
}

// The Other character at s (of n bytes, not followed by a letter or mark) and the Other
// characters after it, each only while it is not followed by a letter or mark itself.
QUORVEL_ALWAYS_INLINE uint64_t other_run_end(const uint8_t* t, uint64_t len, uint64_t p, bool cjk_segment) {
  while (p < len) {
    const Char ch = char_at(t, len, p);
    if (ch.cls != OTHER || !belongs(ch, cjk_segment)) break;
    const uint64_t q = p + ch.len;
    if (q < len) {
      const Char next = char_at(t, len, q);
      if (letter_or_mark(next.cls) && belongs(next, cjk_segment)) break;
    }
    p = q;
  }
  return p;
}

QUORVEL_ALWAYS_INLINE uint64_t digit_group_end(const uint8_t* t, uint64_t len, uint64_t p) {
  for (int k = 0; k < 2 && p < len; ++k) {
    const uint8_t c = t[p];
    if (c < 0x80) {
      if (static_cast<uint8_t>(c - '0') > 9) break;
      ++p;
      continue;
    }
    const Char ch = char_at(t, len, p);
    if (ch.cls != NUMBER) break;
    p += ch.len;
  }
  return p;
}

uint64_t rules_end(const uint8_t* t, uint64_t len, uint64_t s) {
  const uint8_t c0 = t[s];
  if (c0 < 0x80) {  // the common one-byte starts first
    const uint32_t cls = ONE_BYTE.c[c0];
    if (cls == LETTER) return letter_mark_run_end(t, len, s + 1, false);
    if (cls == NUMBER) return digit_group_end(t, len, s + 1);
    if (s + 1 < len && ascii_letter(t[s + 1])) {
      if (cls == PUNCT) return ascii_letters_end(t, len, s + 2);
      if (c0 == ' ') return letter_mark_run_end(t, len, s + 2, false);
    }
  }
  const Char c = char_at(t, len, s);
  if (c.cls == NUMBER) return digit_group_end(t, len, s + c.len);
  const bool seg = c.cjk;
  const uint64_t n = s + c.len;
  if (letter_or_mark(c.cls)) return letter_mark_run_end(t, len, n, seg);
  Char next{OTHER, 0, false};
  const bool has_next = n < len && belongs(next = char_at(t, len, n), seg);
  if (has_next && letter_or_mark(next.cls) && (c.cls == OTHER || (c.cls == SPACE && !line_break(c0))))
    return letter_mark_run_end(t, len, n + next.len, seg);
  if (c0 == ' ' && has_next && next.cls == PUNCT) return punct_run_end(t, len, n + next.len, seg);
  if (c.cls == PUNCT) return punct_run_end(t, len, n, seg);
  if (c.cls == SPACE) return whitespace_end(t, len, s);
  return other_run_end(t, len, n, seg);
}

struct Rules {
  static QUORVEL_ALWAYS_INLINE uint64_t pretoken_end(const uint8_t* t, uint64_t len, uint64_t s) {
    return rules_end(t, len, s);
  }
};

template <class H>
QUORVEL_ALWAYS_INLINE uint64_t fill(const uint8_t* t, uint64_t len, uint64_t& pos, PretokenRecord* out,
                                    PrefetchTarget prefetch) {
  uint64_t p = pos, n = 0;
  while (n < PRETOKEN_CHUNK && p < len) {
    const uint64_t e = fast::checked_end<Rules>(t, len, p);
    fast::write_record<H>(out[n++], t, len, p, e, prefetch);
    p = e;
  }
  pos = p;
  return n;
}

__attribute__((target("sse4.2"))) uint64_t fill_crc(const uint8_t* t, uint64_t len, uint64_t& pos, PretokenRecord* out,
                                                    PrefetchTarget prefetch) {
  return fill<fast::HashCrc>(t, len, pos, out, prefetch);
}
uint64_t fill_mul(const uint8_t* t, uint64_t len, uint64_t& pos, PretokenRecord* out, PrefetchTarget prefetch) {
  return fill<fast::HashMul>(t, len, pos, out, prefetch);
}

// The two in the signature every kind's fillers share; only state.pos is used.
uint64_t fill_state_crc(const uint8_t* t, uint64_t len, PretokenScanState& s, PretokenRecord* out,
                        PrefetchTarget prefetch) {
  return fill_crc(t, len, s.pos, out, prefetch);
}
uint64_t fill_state_mul(const uint8_t* t, uint64_t len, PretokenScanState& s, PretokenRecord* out,
                        PrefetchTarget prefetch) {
  return fill_mul(t, len, s.pos, out, prefetch);
}

}  // namespace

uint64_t cjk_sequence_pretoken_end(const uint8_t* text, uint64_t len, uint64_t start) {
  return rules_end(text, len, start);
}

PretokenRange cjk_sequence_next_pretoken(PretokenCursor& cursor) {
  const uint64_t s = cursor.state.pos;
  if (s >= cursor.len) return {false, cursor.len, cursor.len};
  cursor.state.pos = fast::checked_end<Rules>(cursor.text, cursor.len, s);
  return {true, s, cursor.state.pos};
}

ChunkFill cjk_sequence_chunk_filler(FillPath p) { return fill_path_uses_crc(p) ? fill_state_crc : fill_state_mul; }

uint64_t cjk_sequence_fill_chunk_path(FillPath p, const uint8_t* text, uint64_t len, PretokenScanState& state,
                                      PretokenRecord* out, PrefetchTarget prefetch) {
  return cjk_sequence_chunk_filler(p)(text, len, state, out, prefetch);
}

}  // namespace quorvel
