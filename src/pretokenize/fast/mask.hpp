// The generic chunk-filler machinery every fast pretokenizer is an instance of: record
// writing, the per-pretoken step with block stepping, the per-pretoken chunk loop and the
// block-path filler. Each is a template over a kind K that supplies
//   static BlockBoundaries classify(const uint8_t* text, uint64_t len, uint64_t block_start);
//   static uint64_t pretoken_end(const uint8_t* text, uint64_t len, uint64_t start);
// and a hash form H (HashCrc / HashMul). The templates are always inlined into the
// per-tier entry points, which carry the target attributes, so no vector code leaks into
// baseline callers.
#pragma once
#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "pretokenize/pretoken_record.hpp"
#include "pretokenize/pretokenize.hpp"
#include "util/internal_error.hpp"

#define QUORVEL_ALWAYS_INLINE inline __attribute__((always_inline))

namespace quorvel::fast {

// Byte length a UTF-8 lead byte of 0x80 or more announces (the lenient reading).
QUORVEL_ALWAYS_INLINE uint32_t lead_length(uint8_t b) { return b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4; }

// Row b: positions of the set bits of byte value b, ascending, then zeros.
struct SetBitPositions {
  alignas(16) uint16_t rows[256][8];
  constexpr SetBitPositions() : rows() {
    for (int b = 0; b < 256; ++b) {
      int k = 0;
      for (int i = 0; i < 8; ++i)
        if (b & (1 << i)) rows[b][k++] = static_cast<uint16_t>(i);
    }
  }
};
inline constexpr SetBitPositions SET_BIT_POSITIONS{};

// Row k keeps the first k bytes of a 16-byte little-endian load.
struct PrefixMask {
  uint64_t lo = 0;
  uint64_t hi = 0;
};
struct PrefixMasks {
  PrefixMask rows[16];
  constexpr PrefixMasks() : rows() {
    for (int k = 0; k < 16; ++k) {
      for (int i = 0; i < k; ++i) {
        if (i < 8) rows[k].lo |= uint64_t{0xFF} << (8 * i);
        else rows[k].hi |= uint64_t{0xFF} << (8 * (i - 8));
      }
    }
  }
};
inline constexpr PrefixMasks PREFIX_MASKS{};

// Group end offsets of the block path: distinct u16 offsets, so 65,535 entries plus the
// seven scratch lanes of the eight-lane stores always suffice, whatever the input.
inline constexpr size_t BLOCK_PATH_ENDS_CAPACITY = 65536 + 16;
// Per-thread scratch of that size (allocated on a thread's first block-path call;
// throws std::bad_alloc), kept off the stack of pool threads.
uint16_t* block_path_ends_scratch();

struct HashCrc {
  static QUORVEL_ALWAYS_INLINE uint64_t hash(uint64_t lo, uint64_t hi) { return pretoken_hash_crc(lo, hi); }
};
struct HashMul {
  static QUORVEL_ALWAYS_INLINE uint64_t hash(uint64_t lo, uint64_t hi) { return pretoken_hash_mul(lo, hi); }
};

QUORVEL_ALWAYS_INLINE uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

QUORVEL_ALWAYS_INLINE uint64_t bits_above(uint64_t o) {  // bits strictly above o (o < 64)
  return o >= 63 ? 0 : ~uint64_t{0} << (o + 1);
}
QUORVEL_ALWAYS_INLINE uint64_t bits_from(uint64_t o) { return ~uint64_t{0} << o; }  // o < 64
QUORVEL_ALWAYS_INLINE uint64_t bits_below(uint64_t o) { return o >= 64 ? ~uint64_t{0} : (uint64_t{1} << o) - 1; }

// Adds to seeds (a subset of m) every bit of m reached upwards through consecutive m bits:
// adding the seeds carries through the run of m above each of them.
QUORVEL_ALWAYS_INLINE uint64_t extend_up(uint64_t seeds, uint64_t m) { return (((m + seeds) ^ m) & m) | seeds; }

// Each character's lead-byte bit spread over all its bytes inside a block (L2, L3, L4:
// the leads of two-, three- and four-byte characters).
QUORVEL_ALWAYS_INLINE uint64_t spread(uint64_t leads, uint64_t L2, uint64_t L3, uint64_t L4) {
  return leads | ((leads & (L2 | L3 | L4)) << 1) | ((leads & (L3 | L4)) << 2) | ((leads & L4) << 3);
}

// Where the scalar rules may hand back to block masks: a position that is a character
// start in every reading of the bytes. Always true on well-formed UTF-8; on malformed
// input it keeps the scalar rules going until they re-synchronise with the classifier.
QUORVEL_ALWAYS_INLINE bool resync_point(const uint8_t* text, uint64_t len, uint64_t pos) {
  return pos >= len || !is_continuation_byte(text[pos]);
}

template <class H>
QUORVEL_ALWAYS_INLINE void finish_record(PretokenRecord& r, uint64_t lo, uint64_t hi, uint64_t n,
                                         PrefetchTarget prefetch) {
  if (n >= 16) {
    r.key_lo = 0;
    r.key_hi = 0;
    r.hash_or_len = n;
    return;
  }
  hi |= n << 56;
  const uint64_t h = H::hash(lo, hi);
  r.key_lo = lo;
  r.key_hi = hi;
  r.hash_or_len = h;
  __builtin_prefetch(prefetch_address(prefetch, h), 0, 2);
}

// Record of [s, e) when s + 16 <= len: one masked 16-byte load.
template <class H>
QUORVEL_ALWAYS_INLINE void write_record_fast(PretokenRecord& r, const uint8_t* text, uint64_t s, uint64_t e,
                                             PrefetchTarget prefetch) {
  const uint64_t n = e - s;
  const PrefixMask& m = PREFIX_MASKS.rows[n < 15 ? n : 15];
  r.text_ptr = text + s;
  finish_record<H>(r, load64(text + s) & m.lo, load64(text + s + 8) & m.hi, n, prefetch);
}

// Record of [s, e) that never reads past len.
template <class H>
QUORVEL_ALWAYS_INLINE void write_record(PretokenRecord& r, const uint8_t* text, uint64_t len, uint64_t s, uint64_t e,
                                        PrefetchTarget prefetch) {
  if (s + 16 <= len) return write_record_fast<H>(r, text, s, e, prefetch);
  const uint64_t n = e - s;
  r.text_ptr = text + s;
  uint8_t buf[16] = {0};
  if (n < 16) std::memcpy(buf, text + s, n);
  finish_record<H>(r, load64(buf), load64(buf + 8) & 0x00FFFFFFFFFFFFFFull, n, prefetch);
}

[[noreturn]] void bad_pretoken_end(uint64_t start, uint64_t end, uint64_t len);

template <class K>
QUORVEL_ALWAYS_INLINE uint64_t checked_end(const uint8_t* text, uint64_t len, uint64_t start) {
  const uint64_t e = K::pretoken_end(text, len, start);
  if (__builtin_expect(e <= start || e > len, 0)) bad_pretoken_end(start, e, len);
  return e;
}

// ---------------------------------------------------------------------------------------
// The per-pretoken step. Returns false when the text is exhausted; otherwise the next
// pretoken is [start, state.pos).

// Block masks take over from the scalar rules only at a position the masks themselves
// call a start (or leave undecided). On well-formed UTF-8 every scalar end is such a
// position wherever the masks decide; where malformed bytes make the two readings part,
// this keeps the scalar rules going until they meet again, so every path cuts alike.
QUORVEL_ALWAYS_INLINE bool masks_accept(uint64_t starts, uint64_t undecided, uint64_t o) {
  return ((starts | undecided) >> o) & 1;
}

// Pending starts and the hand-back point for a scan at pos within the held block (pos >=
// block_base; o = pos - block_base < 64) or before it (o unused).
QUORVEL_ALWAYS_INLINE void derive_pending(PretokenScanState& s, bool inside, uint64_t o) {
  uint64_t cand_starts, cand_und;
  if (inside) {
    if (!masks_accept(s.block_starts, s.block_undecided, o)) s.block_undecided |= uint64_t{1} << o;
    cand_starts = s.block_starts & bits_above(o);
    cand_und = s.block_undecided & bits_from(o);
  } else {
    cand_starts = s.block_starts;
    cand_und = s.block_undecided;
  }
  if (cand_und != 0) {
    const uint64_t u = __builtin_ctzll(cand_und);
    s.pending = cand_starts & bits_below(u);
    const uint64_t later = s.block_starts & bits_from(u);
    s.block_path_from = s.block_base + (later ? __builtin_ctzll(later) : 64);
  } else {
    s.pending = cand_starts;
    s.block_undecided = 0;
  }
}

template <class K>
QUORVEL_ALWAYS_INLINE bool step_next(const uint8_t* text, uint64_t len, PretokenScanState& s, uint64_t& start) {
  for (;;) {
    if (s.pending != 0) {
      const uint64_t b = __builtin_ctzll(s.pending);
      s.pending &= s.pending - 1;
      start = s.pos;
      s.pos = s.block_base + b;
      return true;
    }
    if (s.pos < s.block_path_from || !resync_point(text, len, s.pos)) break;
    if (s.block_undecided != 0 && s.pos < s.block_base + 64) {
      derive_pending(s, true, s.pos - s.block_base);
      continue;
    }
    s.block_undecided = 0;
    while (s.next_block + 64 <= s.pos) s.next_block += 64;
    if (s.next_block + 64 > len) {
      s.block_path_from = NO_POSITION;
      s.pending = 0;
      break;
    }
    const uint64_t B = s.next_block;
    BlockBoundaries m;
    if (s.lookahead_base == B) {
      m = {s.lookahead_starts, s.lookahead_undecided};
    } else {
      m = K::classify(text, len, B);
    }
    s.block_base = B;
    s.next_block = B + 64;
    s.block_starts = m.starts;
    s.block_undecided = m.undecided;
    if (B + 128 <= len) {
      const BlockBoundaries la = K::classify(text, len, B + 64);
      s.lookahead_base = B + 64;
      s.lookahead_starts = la.starts;
      s.lookahead_undecided = la.undecided;
    } else {
      s.lookahead_base = NO_POSITION;
    }
    derive_pending(s, s.pos >= B, s.pos - B);
  }
  if (s.pos >= len) return false;
  start = s.pos;
  s.pos = checked_end<K>(text, len, start);
  return true;
}

// The per-pretoken chunk loop (CPUs without an AVX tier).
template <class K, class H>
QUORVEL_ALWAYS_INLINE uint64_t fill_chunk_from_pretokens(const uint8_t* text, uint64_t len, PretokenScanState& s,
                                                         PretokenRecord* out, PrefetchTarget prefetch) {
  for (uint64_t i = 0; i < PRETOKEN_CHUNK; ++i) {
    uint64_t start;
    if (!step_next<K>(text, len, s, start)) return i;
    write_record<H>(out[i], text, len, start, s.pos, prefetch);
  }
  return PRETOKEN_CHUNK;
}

// ---------------------------------------------------------------------------------------
// The block path.

// Appends b - g + i for every set bit i of mask (d = b - g as a wrapping u16), eight bits
// at a time through SET_BIT_POSITIONS; returns the new count.
QUORVEL_ALWAYS_INLINE uint64_t append_bits(uint16_t* ends, uint64_t n, uint64_t mask, uint16_t d) {
  if (mask == 0) return n;
  uint64_t c = mask - ((mask >> 1) & 0x5555555555555555ull);
  c = (c & 0x3333333333333333ull) + ((c >> 2) & 0x3333333333333333ull);
  c = (c + (c >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  const uint64_t prefix = c * 0x0101010101010100ull;
  const uint64_t total = (c * 0x0101010101010101ull) >> 56;
  for (int k = 0; k < 8; ++k) {
    const uint8_t byte = static_cast<uint8_t>(mask >> (8 * k));
    const __m128i lanes = _mm_add_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(SET_BIT_POSITIONS.rows[byte])),
                                        _mm_set1_epi16(static_cast<short>(static_cast<uint16_t>(d + 8 * k))));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ends + n + ((prefix >> (8 * k)) & 0xFF)), lanes);
  }
  return n + total;
}

template <class H>
QUORVEL_ALWAYS_INLINE void write_group(PretokenRecord* out, const uint8_t* text, uint64_t len, uint64_t g,
                                       const uint16_t* ends, uint64_t m, PrefetchTarget prefetch) {
  uint64_t s = g;
  if (g + ends[m - 1] + 16 <= len) {
    for (uint64_t i = 0; i < m; ++i) {
      const uint64_t e = g + ends[i];
      write_record_fast<H>(out[i], text, s, e, prefetch);
      s = e;
    }
  } else {
    for (uint64_t i = 0; i < m; ++i) {
      const uint64_t e = g + ends[i];
      write_record<H>(out[i], text, len, s, e, prefetch);
      s = e;
    }
  }
}

// Candidate starts (after cur) and undecided bits (at cur or after) of block B; a cur the
// masks do not accept is treated as undecided.
QUORVEL_ALWAYS_INLINE void block_candidates(const BlockBoundaries& m, uint64_t B, uint64_t cur, uint64_t& cs,
                                            uint64_t& cu) {
  if (cur >= B) {
    const uint64_t d = cur - B;
    cs = m.starts & bits_above(d);
    cu = m.undecided & bits_from(d);
    if (!masks_accept(m.starts, m.undecided, d)) cu |= uint64_t{1} << d;
  } else {
    cs = m.starts;
    cu = m.undecided;
  }
}

inline constexpr uint64_t GROUP_BLOCK_LIMIT = 0xFF80;  // farthest block start past g
inline constexpr uint64_t GROUP_END_LIMIT = 0xFFFF;    // farthest end offset

template <class K, class H>
QUORVEL_ALWAYS_INLINE uint64_t fill_chunk_by_blocks(PretokenScanState& st, const uint8_t* text, uint64_t len,
                                                    PretokenRecord* out, PrefetchTarget prefetch, uint16_t* ends) {
  uint64_t pos = st.pos;
  uint64_t G = st.next_block;
  uint64_t written = 0;
  auto lower_grid = [&](uint64_t grid) {  // a grid position at or below pos
    return grid > pos ? grid - ((grid - pos + 63) & ~uint64_t{63}) : grid;
  };
  G = lower_grid(G);
  while (pos < len && written < PRETOKEN_CHUNK) {
    // Open a group at pos.
    const uint64_t g = pos;
    const uint64_t room = PRETOKEN_CHUNK - written;
    uint64_t n = 0;
    uint64_t cur = g;
    uint64_t B = pos < G + 64 ? G : G + ((pos - G) & ~uint64_t{63});
    bool single = false;  // close by writing the one pretoken [g, single_end)
    uint64_t single_end = 0;
    bool to_end = false;  // the tail scan reached the end of the text
    for (;;) {
      if (B > g + GROUP_BLOCK_LIMIT) {
        if (n == 0) {
          single = true;
          single_end = checked_end<K>(text, len, g);
        }
        break;
      }
      if (B + 64 > len) {  // tail: the rules alone
        while (cur < len && n < room) {
          const uint64_t e = checked_end<K>(text, len, cur);
          ends[n++] = static_cast<uint16_t>(e - g);
          cur = e;
        }
        to_end = cur >= len;
        break;
      }
      const BlockBoundaries m = K::classify(text, len, B);
      uint64_t cs, cu;
      block_candidates(m, B, cur, cs, cu);
      bool next_block = false;
      bool stop = false;
      while (!next_block) {
        if (cu == 0) {
          n = append_bits(ends, n, cs, static_cast<uint16_t>(B - g));
          if (n) cur = g + ends[n - 1];
          B += 64;
          next_block = true;
          break;
        }
        // A window: decided starts below u, then the rules up to the next decided start.
        const uint64_t u = __builtin_ctzll(cu);
        n = append_bits(ends, n, cs & bits_below(u), static_cast<uint16_t>(B - g));
        if (n) cur = g + ends[n - 1];
        const uint64_t later = m.starts & bits_from(u);
        const uint64_t limit = B + (later ? __builtin_ctzll(later) : 64);
        // A window may run far on malformed input; once the room is filled the group
        // closes: the next call re-enters at the last record's end, where the masks
        // accept it only as this window would have.
        while ((cur < limit || !resync_point(text, len, cur)) && n < room) {
          const uint64_t e = checked_end<K>(text, len, cur);
          if (e - g > GROUP_END_LIMIT) {
            if (n == 0) {
              single = true;
              single_end = e;
            }
            stop = true;
            break;
          }
          ends[n++] = static_cast<uint16_t>(e - g);
          cur = e;
        }
        if (stop || n >= room) break;
        if (cur >= B + 64) {
          B += (cur - B) & ~uint64_t{63};
          next_block = true;
          break;
        }
        block_candidates(m, B, cur, cs, cu);
      }
      if (stop || n >= room) break;
    }
    // Close the group.
    if (single) {
      write_record<H>(out[written], text, len, g, single_end, prefetch);
      written += 1;
      pos = single_end;
    } else if (n > 0) {
      const uint64_t m = n < room ? n : room;
      write_group<H>(out + written, text, len, g, ends, m, prefetch);
      written += m;
      pos = g + ends[m - 1];
    }
    G = lower_grid(B);
    if (to_end) break;
  }
  G = lower_grid(G);
  st.pos = pos;
  st.next_block = st.block_base = G;
  st.pending = st.block_starts = st.block_undecided = 0;
  st.block_path_from = pos;
  st.lookahead_base = NO_POSITION;
  return written;
}

}  // namespace quorvel::fast
