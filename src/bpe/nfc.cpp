#include "bpe/nfc.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bpe/nfc_data.hpp"
#include "util/internal_error.hpp"

namespace quorvel {

namespace {

constexpr uint32_t CODE_POINTS = 0x110000;

// Hangul syllables decompose and compose by rule.
constexpr uint32_t S_BASE = 0xAC00, L_BASE = 0x1100, V_BASE = 0x1161, T_BASE = 0x11A7;
constexpr uint32_t L_COUNT = 19, V_COUNT = 21, T_COUNT = 28, S_COUNT = L_COUNT * V_COUNT * T_COUNT;

// Two-stage table of per-code-point values: blocks of 128 code points, equal blocks shared.
constexpr uint32_t BLOCK_BITS = 7;
constexpr uint32_t BLOCK_MASK = (1u << BLOCK_BITS) - 1;

template <typename T>
struct StagedTable {
  std::array<uint16_t, (CODE_POINTS >> BLOCK_BITS)> index;
  std::vector<T> blocks;
  T operator()(uint32_t cp) const {
    return blocks.data()[size_t{index[cp >> BLOCK_BITS]} << BLOCK_BITS | (cp & BLOCK_MASK)];
  }
  explicit StagedTable(const std::vector<T>& value) {
    std::unordered_map<std::string_view, uint16_t> seen;
    constexpr size_t BLOCK_BYTES = sizeof(T) << BLOCK_BITS;
    for (uint32_t b = 0; b < (CODE_POINTS >> BLOCK_BITS); ++b) {
      const std::string_view block(reinterpret_cast<const char*>(value.data() + (b << BLOCK_BITS)), BLOCK_BYTES);
      const auto [it, fresh] = seen.emplace(block, static_cast<uint16_t>(seen.size()));
      const auto first = value.begin() + (b << BLOCK_BITS);
      if (fresh) blocks.insert(blocks.end(), first, first + (1u << BLOCK_BITS));
      index[b] = it->second;
    }
  }
};

// The Basic Multilingual Plane, where nearly all text is, is also kept flat (64 KiB) for
// the quick check, so its lookups are one load instead of two dependent ones.
constexpr uint32_t BMP = 0x10000;

std::vector<uint8_t> expand(const NfcRun* runs, size_t count) {
  std::vector<uint8_t> value(CODE_POINTS);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t end = i + 1 < count ? runs[i + 1].first : CODE_POINTS;
    std::fill(value.begin() + runs[i].first, value.begin() + end, runs[i].value);
  }
  return value;
}

std::vector<uint16_t> decomposition_slots() {
  std::vector<uint16_t> slot(CODE_POINTS);  // 0: none, else 1 + the index into NFC_DECOMPOSITIONS
  for (size_t i = 0; i < NFC_DECOMPOSITION_COUNT; ++i) slot[NFC_DECOMPOSITIONS[i].cp] = static_cast<uint16_t>(i + 1);
  return slot;
}

// Everything is built from the generated tables (see nfc_data.hpp) at first use.
struct NfcTables {
  std::vector<uint8_t> quick_check_flat = expand(NFC_QUICK_CHECK_RUNS, NFC_QUICK_CHECK_RUN_COUNT);
  StagedTable<uint8_t> quick_check{quick_check_flat};
  std::array<uint8_t, BMP> quick_check_bmp;
  StagedTable<uint8_t> ccc{expand(NFC_COMBINING_CLASS_RUNS, NFC_COMBINING_CLASS_RUN_COUNT)};
  StagedTable<uint16_t> decomposition{decomposition_slots()};

  NfcTables() {
    std::copy(quick_check_flat.begin(), quick_check_flat.begin() + BMP, quick_check_bmp.begin());
    std::vector<uint8_t>().swap(quick_check_flat);
  }
  uint8_t check(uint32_t cp) const { return cp < BMP ? quick_check_bmp[cp] : quick_check(cp); }
};

const NfcTables& tables() {
  // Never destroyed: a call of a thread that the exit does not wait for (a daemon thread's)
  // may still normalize while the process exits.
  static const NfcTables* const t = new NfcTables();
  return *t;
}

// The composite of `a` followed by `b`, or 0 when they do not compose.
uint32_t compose(uint32_t a, uint32_t b) {
  if (a - L_BASE < L_COUNT && b - V_BASE < V_COUNT) return S_BASE + ((a - L_BASE) * V_COUNT + b - V_BASE) * T_COUNT;
  if (a - S_BASE < S_COUNT && (a - S_BASE) % T_COUNT == 0 && b - T_BASE - 1 < T_COUNT - 1) return a + b - T_BASE;
  // 940 pairs: ten steps of a binary search, taken only in stretches the quick check
  // could not pass.
  const NfcComposition* end = NFC_COMPOSITIONS + NFC_COMPOSITION_COUNT;
  const NfcComposition* it = std::lower_bound(NFC_COMPOSITIONS, end, std::pair{a, b},
                                              [](const NfcComposition& c, std::pair<uint32_t, uint32_t> key) {
                                                return c.first < key.first ||
                                                       (c.first == key.first && c.second < key.second);
                                              });
  return it != end && it->first == a && it->second == b ? it->composite : 0;
}

// One strict UTF-8 character at p (p < end, *p >= 0x80): its length, or 0 for an invalid
// or cut-short sequence.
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

// The NFC of a stretch of valid UTF-8 text as code points: full canonical decomposition,
// canonical ordering, then composition. Short stretches, the usual case, stay on the stack.
class NfcStretch {
 public:
  // Out of line: inlined, it made the scan of nfc_form, which seldom calls it, 6% slower
  // on Japanese text that needs no change (1,560 against 1,670 MB/s, medians of 5 runs);
  // out of line, the best runs of both reach 1,689 MB/s.
  [[gnu::noinline]] std::span<const uint32_t> normalise(const uint8_t* text, size_t len) {
    const NfcTables& t = tables();
    n_ = 0;
    for (size_t at = 0; at < len;) {
      uint32_t cp = text[at];
      size_t k = 1;
      if (cp >= 0x80 && (k = decode(text + at, text + len, cp)) == 0) internal_error("NFC of text that is not UTF-8");
      at += k;
      if (cp - S_BASE < S_COUNT) {
        const uint32_t s = cp - S_BASE;
        push(L_BASE + s / (V_COUNT * T_COUNT));
        push(V_BASE + s % (V_COUNT * T_COUNT) / T_COUNT);
        if (s % T_COUNT) push(T_BASE + s % T_COUNT);
      } else if (const uint16_t slot = t.decomposition(cp)) {
        const NfcDecomposition& d = NFC_DECOMPOSITIONS[slot - 1];
        for (size_t i = 0; i < d.length; ++i) push(NFC_DECOMPOSED_CODE_POINTS[d.offset + i]);
      } else {
        push(cp);
      }
    }
    order_marks(t);
    return {data_, compose_all(t)};
  }

 private:
  static constexpr size_t LOCAL = 256;

  void push(uint32_t cp) {
    if (n_ == cap_) {
      heap_.resize(cap_ * 2);
      if (data_ == local_) std::copy(local_, local_ + n_, heap_.begin());
      data_ = heap_.data();
      cap_ = heap_.size();
    }
    data_[n_++] = cp;
  }

  // Canonical ordering: each run of marks (class > 0) stably sorted by class, in n log n
  // (swapping neighbours one step at a time is quadratic in a long run out of order).
  void order_marks(const NfcTables& t) {
    auto ccc = [&t](uint32_t cp) { return t.ccc(cp); };
    for (size_t i = 0; i < n_;) {
      if (ccc(data_[i]) == 0) {
        ++i;
        continue;
      }
      size_t end = i + 1;
      bool ordered = true;
      for (uint8_t last = ccc(data_[i]); end < n_; ++end) {
        const uint8_t c = ccc(data_[end]);
        if (c == 0) break;
        ordered = ordered && c >= last;
        last = c;
      }
      if (!ordered) std::stable_sort(data_ + i, data_ + end, [&](uint32_t a, uint32_t b) { return ccc(a) < ccc(b); });
      i = end;
    }
  }

  // Canonical composition in place: each code point joins the last starter when nothing
  // between them blocks it (a mark of the same or a higher class, or a starter); returns
  // the length left.
  size_t compose_all(const NfcTables& t) {
    size_t out = 0, starter = SIZE_MAX;
    uint8_t last = 0;  // class of the last code point kept after the starter
    for (size_t i = 0; i < n_; ++i) {
      const uint32_t c = data_[i];
      const uint8_t cc = t.ccc(c);
      if (starter != SIZE_MAX && (out == starter + 1 || (last != 0 && last < cc))) {
        if (const uint32_t composite = compose(data_[starter], c)) {
          data_[starter] = composite;
          continue;
        }
      }
      if (cc == 0) starter = out;
      last = cc;
      data_[out++] = c;
    }
    return out;
  }

  uint32_t local_[LOCAL];
  uint32_t* data_ = local_;
  size_t n_ = 0, cap_ = LOCAL;
  std::vector<uint32_t> heap_;
};

// Whether the code points spell exactly text[0, len).
bool spells(std::span<const uint32_t> cps, const uint8_t* text, size_t len) {
  size_t at = 0;
  for (const uint32_t cp : cps) {
    uint8_t utf8[4];
    const size_t n = encode(cp, utf8);
    if (len - at < n || std::memcmp(text + at, utf8, n) != 0) return false;
    at += n;
  }
  return at == len;
}

void append_utf8(std::string& out, std::span<const uint32_t> cps) {
  for (const uint32_t cp : cps) {
    uint8_t utf8[4];
    out.append(reinterpret_cast<const char*>(utf8), encode(cp, utf8));
  }
}

}  // namespace

uint8_t nfc_quick_check(uint32_t cp) { return cp < CODE_POINTS ? tables().check(cp) : NFC_QUICK_CHECK_MAYBE; }

bool nfc_form(const uint8_t* text, size_t len, std::string& nfc) {
  const uint8_t* const end = text + len;
  const uint8_t* p = skip_ascii(text, end);
  if (p == end) return false;
  const NfcTables& t = tables();
  auto qc = [&t](uint32_t cp) { return t.check(cp); };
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
