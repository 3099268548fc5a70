#include "bpe/nfc.hpp"

#include <emmintrin.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/internal_error.hpp"

namespace quorvel {

namespace {

constexpr utf8proc_option_t NFC_OPTIONS = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE);
constexpr uint32_t CODE_POINTS = 0x110000;
constexpr uint32_t HANGUL_NOT_TRAILING = 0x11A7;  // one before the first trailing consonant

// utf8proc's NFC of valid UTF-8 text as code points, by the same steps as utf8proc_map
// (decomposition, canonical ordering, composition); short stretches, the usual case, stay
// on the stack. The ordering is done here: utf8proc_decompose orders marks by swapping
// neighbours, quadratic in a long run of marks out of order (80,000 of them took 15 to 28
// seconds).
class NfcStretch {
 public:
  std::span<const int32_t> normalise(const uint8_t* text, size_t len) {
    int32_t* buf = local_;
    utf8proc_ssize_t n = decompose(text, len, buf, LOCAL);
    if (n > LOCAL) {
      heap_.resize(static_cast<size_t>(n));
      buf = heap_.data();
      n = decompose(text, len, buf, n);
    }
    order_marks(buf, static_cast<size_t>(n));
    n = check(utf8proc_normalize_utf32(buf, n, NFC_OPTIONS));
    return {buf, static_cast<size_t>(n)};
  }

 private:
  static constexpr utf8proc_ssize_t LOCAL = 256;

  // The decomposition of each character in turn, unordered; the length it needs, which is
  // more than `cap` when it did not fit (then only the first `cap` were written).
  static utf8proc_ssize_t decompose(const uint8_t* text, size_t len, int32_t* buf, utf8proc_ssize_t cap) {
    utf8proc_ssize_t n = 0;
    for (size_t at = 0; at < len;) {
      utf8proc_int32_t cp;
      const utf8proc_ssize_t k = utf8proc_iterate(text + at, static_cast<utf8proc_ssize_t>(len - at), &cp);
      if (k <= 0 || cp < 0) internal_error("utf8proc refused validated text");
      at += static_cast<size_t>(k);
      n += check(utf8proc_decompose_char(cp, n < cap ? buf + n : nullptr, n < cap ? cap - n : 0, NFC_OPTIONS,
                                         nullptr));
    }
    return n;
  }
  static utf8proc_ssize_t check(utf8proc_ssize_t n) {
    if (n == UTF8PROC_ERROR_NOMEM) throw std::bad_alloc();
    if (n < 0) internal_error(std::string("utf8proc refused validated text: ") + utf8proc_errmsg(n));
    return n;
  }
  static uint8_t ccc(int32_t cp) { return static_cast<uint8_t>(utf8proc_get_property(cp)->combining_class); }

  // Canonical ordering: each run of marks (class > 0) stably sorted by class, as
  // utf8proc's own swaps leave it, in n log n.
  static void order_marks(int32_t* buf, size_t n) {
    for (size_t i = 0; i < n;) {
      if (ccc(buf[i]) == 0) {
        ++i;
        continue;
      }
      size_t end = i + 1;
      bool ordered = true;
      for (uint8_t last = ccc(buf[i]); end < n; ++end) {
        const uint8_t c = ccc(buf[end]);
        if (c == 0) break;
        ordered = ordered && c >= last;
        last = c;
      }
      if (!ordered) std::stable_sort(buf + i, buf + end, [](int32_t a, int32_t b) { return ccc(a) < ccc(b); });
      i = end;
    }
  }

  int32_t local_[LOCAL];
  std::vector<int32_t> heap_;
};

// One strict UTF-8 character at p (p < end, *p >= 0x80), as utf8proc reads them: its
// length, or 0 for an invalid or cut-short sequence.
inline size_t decode(const uint8_t* p, const uint8_t* end, uint32_t& cp) {
  const uint8_t b = p[0];
  const size_t avail = static_cast<size_t>(end - p);
  auto cont = [&](size_t k) { return (p[k] & 0xC0) == 0x80; };
  if (b >= 0xC2 && b <= 0xDF) {
    if (avail < 2 || !cont(1)) return 0;
    cp = (uint32_t{b} & 0x1F) << 6 | (p[1] & 0x3F);
    return 2;
  }
  if (b >= 0xE0 && b <= 0xEF) {
    if (avail < 3 || !cont(1) || !cont(2)) return 0;
    cp = (uint32_t{b} & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F);
    return cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (avail < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    cp = (uint32_t{b} & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F);
    return cp >= 0x10000 && cp < CODE_POINTS ? 4 : 0;
  }
  return 0;
}

inline size_t encode(uint32_t cp, uint8_t* out) {
  if (cp < 0x80) {
    out[0] = static_cast<uint8_t>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<uint8_t>(0xC0 | cp >> 6);
    out[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<uint8_t>(0xE0 | cp >> 12);
    out[1] = static_cast<uint8_t>(0x80 | (cp >> 6 & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<uint8_t>(0xF0 | cp >> 18);
  out[1] = static_cast<uint8_t>(0x80 | (cp >> 12 & 0x3F));
  out[2] = static_cast<uint8_t>(0x80 | (cp >> 6 & 0x3F));
  out[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
  return 4;
}

// The first byte at or after p that is not ASCII, or end. SSE2 is part of baseline x86-64.
inline const uint8_t* skip_ascii(const uint8_t* p, const uint8_t* end) {
  while (end - p >= 32) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(a)) | static_cast<unsigned>(_mm_movemask_epi8(b))
                                                                            << 16;
    if (mask) return p + __builtin_ctz(mask);
    p += 32;
  }
  while (p < end && *p < 0x80) ++p;
  return p;
}

// Two-stage table of quick-check values: blocks of 128 code points, equal blocks shared.
constexpr uint32_t BLOCK_BITS = 7;
constexpr uint32_t BLOCK_MASK = (1u << BLOCK_BITS) - 1;

// The Basic Multilingual Plane, where nearly all text is, is also kept flat (64 KiB), so its
// lookups are one load instead of two dependent ones.
constexpr uint32_t BMP = 0x10000;

struct QuickCheckTable {
  std::array<uint16_t, (CODE_POINTS >> BLOCK_BITS)> index;
  std::vector<uint8_t> blocks;
  std::array<uint8_t, BMP> bmp;
  uint8_t operator()(uint32_t cp) const {
    if (cp < BMP) return bmp[cp];
    return blocks.data()[size_t{index[cp >> BLOCK_BITS]} << BLOCK_BITS | (cp & BLOCK_MASK)];
  }
};

// The values follow from utf8proc's own data, so the check never passes text that its
// normalisation would change, whatever Unicode version the linked library has:
//  - a code point whose canonical decomposition does not compose back to it alone never
//    stays (the NFC_Quick_Check=No set);
//  - every code point after the first of some canonical decomposition may compose with
//    what comes before it (a superset of NFC_Quick_Check=Maybe: a composite pair's second
//    element can only be that);
//  - the rest pass, and text of them passes when the combining classes of the marks after
//    each starter never fall. A passing starter is a cut when its decomposition, if any,
//    starts with a starter that composes with nothing before it.
std::unique_ptr<QuickCheckTable> build_quick_check_table() {
  std::vector<uint8_t> ccc(CODE_POINTS), changes_alone(CODE_POINTS), combines_back(CODE_POINTS);
  std::vector<int32_t> first(CODE_POINTS, -1);  // first code point of a canonical decomposition
  NfcStretch stretch;
  for (uint32_t cp = 0; cp < CODE_POINTS; ++cp) {
    const utf8proc_property_t* prop = utf8proc_get_property(static_cast<int32_t>(cp));
    ccc[cp] = static_cast<uint8_t>(std::min<int>(prop->combining_class, NFC_QUICK_CHECK_MAYBE));
    const bool hangul = cp >= 0xAC00 && cp <= 0xD7A3;  // decomposed by rule, not by table
    if (prop->decomp_seqindex == UINT16_MAX && !hangul) continue;
    int32_t d[32];
    const utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<int32_t>(cp), d, 32, NFC_OPTIONS, nullptr);
    if (n < 1 || n > 32) internal_error("utf8proc decomposed U+" + std::to_string(cp) + " into " + std::to_string(n));
    if (n == 1 && d[0] == static_cast<int32_t>(cp)) continue;  // a compatibility mapping only
    first[cp] = d[0];
    for (utf8proc_ssize_t k = 1; k < n; ++k) combines_back[static_cast<uint32_t>(d[k])] = 1;
    uint8_t utf8[4];
    const auto nfc = stretch.normalise(utf8, encode(cp, utf8));
    changes_alone[cp] = !(nfc.size() == 1 && nfc[0] == static_cast<int32_t>(cp));
  }
  std::vector<uint8_t> value(CODE_POINTS);
  for (uint32_t cp = 0; cp < CODE_POINTS; ++cp) {
    // Conjoining vowels and trailing consonants of Hangul compose by rule; the whole range
    // is checked rather than trusting the edges of that rule. Except U+11A7: utf8proc's rule
    // takes it (a vowel, no trailing consonant) into an LV syllable before it and drops it.
    // Nothing composes with it, so it is a cut, and the stretches handed to utf8proc hold
    // it only first, where that cannot happen.
    if (cp == HANGUL_NOT_TRAILING) {
      value[cp] = NFC_QUICK_CHECK_BOUNDARY;
      continue;
    }
    const bool jamo = cp >= 0x1160 && cp <= 0x11FF;
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;  // never decoded
    if (changes_alone[cp] || combines_back[cp] || jamo || surrogate || ccc[cp] == NFC_QUICK_CHECK_MAYBE) {
      value[cp] = NFC_QUICK_CHECK_MAYBE;
    } else if (first[cp] >= 0) {
      const auto f = static_cast<uint32_t>(first[cp]);
      value[cp] = ccc[cp] == 0 && ccc[f] == 0 && !combines_back[f] ? NFC_QUICK_CHECK_BOUNDARY : NFC_QUICK_CHECK_MAYBE;
    } else {
      value[cp] = ccc[cp];  // 0: a starter that is a cut
    }
  }
  auto table = std::make_unique<QuickCheckTable>();
  std::unordered_map<std::string_view, uint16_t> seen;
  for (uint32_t b = 0; b < (CODE_POINTS >> BLOCK_BITS); ++b) {
    const std::string_view block(reinterpret_cast<const char*>(value.data()) + (b << BLOCK_BITS), 1u << BLOCK_BITS);
    const auto [it, fresh] = seen.emplace(block, static_cast<uint16_t>(seen.size()));
    if (fresh) table->blocks.insert(table->blocks.end(), block.begin(), block.end());
    table->index[b] = it->second;
  }
  std::copy(value.begin(), value.begin() + BMP, table->bmp.begin());
  return table;
}

const QuickCheckTable& quick_check_table() {
  static const std::unique_ptr<QuickCheckTable> table = build_quick_check_table();
  return *table;
}

// Whether the code points spell exactly text[0, len).
bool spells(std::span<const int32_t> cps, const uint8_t* text, size_t len) {
  size_t at = 0;
  for (const int32_t cp : cps) {
    uint8_t utf8[4];
    const size_t n = encode(static_cast<uint32_t>(cp), utf8);
    if (len - at < n || std::memcmp(text + at, utf8, n) != 0) return false;
    at += n;
  }
  return at == len;
}

void append_utf8(std::string& out, std::span<const int32_t> cps) {
  for (const int32_t cp : cps) {
    uint8_t utf8[4];
    out.append(reinterpret_cast<const char*>(utf8), encode(static_cast<uint32_t>(cp), utf8));
  }
}

}  // namespace

uint8_t nfc_quick_check(uint32_t cp) { return cp < CODE_POINTS ? quick_check_table()(cp) : NFC_QUICK_CHECK_MAYBE; }

bool nfc_form(const uint8_t* text, size_t len, std::string& nfc) {
  const uint8_t* const end = text + len;
  const uint8_t* p = skip_ascii(text, end);
  if (p == end) return false;
  const QuickCheckTable& qc = quick_check_table();
  // Normalisation never looks back across `cut` (the start of the last cut character);
  // `last_ccc` is the class of the last mark since it, 0 for none.
  const uint8_t* cut = p == text ? text : p - 1;
  const uint8_t* copied = text;  // text[0, copied) is in `nfc` once something changed
  uint8_t last_ccc = 0;
  bool changed = false;
  NfcStretch stretch;
  while (p < end) {
    if (*p < 0x80) {
      // Words of most scripts are parted by one space: look at the next byte before
      // setting up a vector skip.
      ++p;
      if (p < end && *p < 0x80) p = skip_ascii(p, end);
      cut = p - 1;
      last_ccc = 0;
      continue;
    }
    uint32_t cp;
    const size_t n = decode(p, end, cp);
    if (n == 0) return false;  // not valid UTF-8: encoded as it is
    const uint8_t v = qc(cp);
    if (v == NFC_QUICK_CHECK_BOUNDARY) {
      cut = p;
      last_ccc = 0;
    } else if (v == NFC_QUICK_CHECK_MAYBE || v < last_ccc) {
      // Only the full normalisation of the stretch up to the next cut can tell.
      const uint8_t* q = p + n;
      while (q < end && *q >= 0x80) {
        const size_t m = decode(q, end, cp);
        if (m == 0) return false;
        if (qc(cp) == NFC_QUICK_CHECK_BOUNDARY) break;
        q += m;
      }
      const auto cps = stretch.normalise(cut, static_cast<size_t>(q - cut));
      if (!spells(cps, cut, static_cast<size_t>(q - cut))) {
        if (!changed) {
          nfc.clear();
          nfc.reserve(len + len / 16);  // room for what normalisation adds, without regrowing
        }
        changed = true;
        nfc.append(reinterpret_cast<const char*>(copied), static_cast<size_t>(cut - copied));
        append_utf8(nfc, cps);
        copied = q;
      }
      cut = p = q;
      last_ccc = 0;
      continue;
    } else {
      last_ccc = v;
    }
    p += n;
  }
  if (changed) nfc.append(reinterpret_cast<const char*>(copied), static_cast<size_t>(end - copied));
  return changed;
}

}  // namespace quorvel
