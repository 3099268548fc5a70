#include "input/deflate_split.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

namespace quorvel::deflate_split {
namespace {

// At least 57 bits of `p` from bit `at` (bits past the end read as zero).
inline uint64_t bits_at(const uint8_t* p, size_t len, uint64_t at) {
  const uint64_t byte = at >> 3;
  uint64_t v = 0;
  if (byte + 8 <= len) {
    std::memcpy(&v, p + byte, 8);
  } else if (byte < len) {
    std::memcpy(&v, p + byte, len - byte);
  }
  return v >> (at & 7);
}

// A canonical prefix code read bit by bit: enough for block headers, which are short.
struct PrefixCode {
  uint16_t count[16];
  uint16_t symbol[288];
  int used = 0;  // symbols with a code
};

enum class Kraft { Complete, Incomplete, Oversubscribed };

Kraft build(PrefixCode& c, const uint8_t* lens, int n) {
  std::memset(c.count, 0, sizeof c.count);
  for (int i = 0; i < n; ++i) c.count[lens[i]]++;
  c.used = n - c.count[0];
  int left = 1;
  for (int l = 1; l < 16; ++l) {
    left = (left << 1) - c.count[l];
    if (left < 0) return Kraft::Oversubscribed;
  }
  uint16_t offs[16];
  offs[1] = 0;
  for (int l = 1; l < 15; ++l) offs[l + 1] = static_cast<uint16_t>(offs[l] + c.count[l]);
  for (int i = 0; i < n; ++i)
    if (lens[i] != 0) c.symbol[offs[lens[i]]++] = static_cast<uint16_t>(i);
  return left == 0 ? Kraft::Complete : Kraft::Incomplete;
}

int decode(const PrefixCode& c, const uint8_t* p, size_t len, uint64_t& at) {
  uint64_t bits = bits_at(p, len, at);
  int code = 0, first = 0, index = 0;
  for (int l = 1; l < 16; ++l) {
    code |= static_cast<int>(bits & 1);
    bits >>= 1;
    const int count = c.count[l];
    if (code - count < first) {
      at += static_cast<uint64_t>(l);
      return c.symbol[index + (code - first)];
    }
    index += count;
    first = (first + count) << 1;
    code <<= 1;
  }
  return -1;
}

constexpr uint8_t ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// The checks that a header's first 17 + 3 x 19 bits allow: a non-final dynamic block,
// counts within bounds and a complete code-length code (2^-length summing to 1). Nearly
// every bit position fails them; kept inline, apart from the rest of the checks, which
// clear and build tables. `v`, `cl`: the bits at `at` and at `at + 17`.
inline bool plausible_start(const uint8_t* p, size_t len, uint64_t at, uint64_t& v, uint64_t& cl) {
  v = bits_at(p, len, at);
  if ((v & 7) != 4) return false;  // last-block bit 0, block type 2
  if (((v >> 3) & 31) > 29 || ((v >> 8) & 31) > 29) return false;
  const int ncode = static_cast<int>((v >> 13) & 15) + 4;
  cl = bits_at(p, len, at + 17);
  unsigned kraft = 0;
  for (int i = 0; i < ncode; ++i) {
    const unsigned l = (cl >> (3 * i)) & 7;
    kraft += l ? 128u >> l : 0u;
  }
  return kraft == 128;
}

// The rest of the checks of a non-final dynamic-Huffman block header that a decoder
// accepts, at a start that passed plausible_start.
__attribute__((noinline)) bool dynamic_header_rest(const uint8_t* p, size_t len, uint64_t at, uint64_t v,
                                                   uint64_t cl) {
  const int nlen = static_cast<int>((v >> 3) & 31) + 257;
  const int ndist = static_cast<int>((v >> 8) & 31) + 1;
  const int ncode = static_cast<int>((v >> 13) & 15) + 4;
  uint8_t lens[320] = {};
  for (int i = 0; i < ncode; ++i) lens[ORDER[i]] = static_cast<uint8_t>((cl >> (3 * i)) & 7);
  PrefixCode code;
  if (build(code, lens, 19) != Kraft::Complete) return false;
  uint64_t pos = at + 17 + 3 * static_cast<uint64_t>(ncode);
  const int total = nlen + ndist;
  int i = 0;
  while (i < total) {
    if ((pos >> 3) >= len) return false;
    const int sym = decode(code, p, len, pos);
    if (sym < 0) return false;
    if (sym < 16) {
      lens[i++] = static_cast<uint8_t>(sym);
      continue;
    }
    const uint64_t extra = bits_at(p, len, pos);
    int rep;
    uint8_t value = 0;
    if (sym == 16) {
      if (i == 0) return false;
      value = lens[i - 1];
      rep = 3 + static_cast<int>(extra & 3);
      pos += 2;
    } else if (sym == 17) {
      rep = 3 + static_cast<int>(extra & 7);
      pos += 3;
    } else {
      rep = 11 + static_cast<int>(extra & 127);
      pos += 7;
    }
    if (i + rep > total) return false;
    while (rep-- > 0) lens[i++] = value;
  }
  if (lens[256] == 0) return false;  // no end-of-block code
  PrefixCode lit, dist;
  if (build(lit, lens, nlen) != Kraft::Complete) return false;
  const Kraft d = build(dist, lens + nlen, ndist);
  return d == Kraft::Complete || (d == Kraft::Incomplete && dist.used <= 1);
}

class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}
  void put(uint32_t v, int bits) {
    acc_ |= static_cast<uint64_t>(v) << n_;
    n_ += bits;
    while (n_ >= 8) {
      out_.push_back(static_cast<uint8_t>(acc_));
      acc_ >>= 8;
      n_ -= 8;
    }
  }
  int pending_bits() const { return n_; }
  uint8_t pending() const { return static_cast<uint8_t>(acc_); }

 private:
  std::vector<uint8_t>& out_;
  uint64_t acc_ = 0;
  int n_ = 0;
};

uint32_t reversed(uint32_t v, int bits) {
  uint32_t r = 0;
  for (int i = 0; i < bits; ++i, v >>= 1) r = (r << 1) | (v & 1);
  return r;
}

// Fixed-Huffman literal codes are sent most significant bit first.
int literal_bits(uint8_t v) { return v < 144 ? 8 : 9; }
void put_literal(BitWriter& w, uint8_t v) {
  if (v < 144) {
    w.put(reversed(0x30u + v, 8), 8);
  } else {
    w.put(reversed(0x190u + (v - 144u), 9), 9);
  }
}

// The two markings of window byte `w`: its low eight bits, and those bits xor 1 + its high
// seven bits, which differ from the first in every byte.
uint8_t mark(Marking m, size_t w) {
  const uint8_t low = static_cast<uint8_t>(w);
  return m == Marking::First ? low : static_cast<uint8_t>(low ^ (1 + (w >> 8)));
}

// A literal of nine bits: fillers move the window block's end to any bit offset.
constexpr uint8_t FILLER = 200;

}  // namespace

std::optional<uint64_t> find_block_start(const uint8_t* p, size_t len, uint64_t from, uint64_t to) {
  // 56 bit positions at a time: only those whose three bits read "not last, dynamic" (one
  // in eight) are looked at further. 15 block starts spread over 35 MB of gzip, and the
  // start of the block after each, found in 116-118 ms one bit position after another
  // with every check out of line, 71-75 ms with the first checks inline, 51-56 ms so
  // (three runs each).
  to = std::min<uint64_t>(to, uint64_t{len} * 8);
  for (uint64_t base = from & ~uint64_t{7}; base < to; base += 56) {
    const uint64_t w = bits_at(p, len, base);
    uint64_t candidates = ~w & ~(w >> 1) & (w >> 2) & ((uint64_t{1} << 56) - 1);
    if (base < from) candidates &= ~uint64_t{0} << (from - base);
    if (to - base < 56) candidates &= (uint64_t{1} << (to - base)) - 1;
    for (; candidates != 0; candidates &= candidates - 1) {
      const uint64_t at = base + static_cast<uint64_t>(__builtin_ctzll(candidates));
      uint64_t v, cl;
      if (plausible_start(p, len, at, v, cl) && dynamic_header_rest(p, len, at, v, cl)) return at;
    }
  }
  return std::nullopt;
}

PartStream part_stream(const uint8_t* p, size_t len, uint64_t start_bit, uint64_t end_bit, Marking marking) {
  PartStream s;
  if (end_bit != UNTIL_END && (end_bit >> 3) <= (start_bit >> 3)) return s;  // no decode ends in it
  const uint64_t start_byte = start_bit >> 3;
  const unsigned shift = static_cast<unsigned>(start_bit & 7);
  const uint64_t end_byte = end_bit == UNTIL_END ? len : end_bit >> 3;
  s.bytes.reserve(static_cast<size_t>(end_byte - start_byte) + 64 + (marking == Marking::None ? 0 : 40000));
  uint8_t first = p[start_byte];
  if (marking != Marking::None) {
    size_t window_bits = 0;
    for (size_t w = 0; w < WINDOW; ++w) window_bits += static_cast<size_t>(literal_bits(mark(marking, w)));
    // Block header (3 bits), fillers (9 bits each), window, end of block (7 bits): the
    // part's first bit lands at its own offset within its byte.
    const unsigned fillers = static_cast<unsigned>((shift + 8 - (3 + window_bits + 7) % 8) % 8);
    BitWriter w(s.bytes);
    w.put(0, 1);  // not the last block
    w.put(1, 2);  // fixed Huffman codes
    for (unsigned i = 0; i < fillers; ++i) put_literal(w, FILLER);
    for (size_t i = 0; i < WINDOW; ++i) put_literal(w, mark(marking, i));
    w.put(0, 7);  // end of block
    s.marked_prefix = fillers + WINDOW;
    const uint8_t low = static_cast<uint8_t>((1u << shift) - 1);
    first = static_cast<uint8_t>((w.pending() & low) | (first & ~low));
  }
  s.first_copied = s.bytes.size();
  s.bytes.push_back(first);
  s.bytes.insert(s.bytes.end(), p + start_byte + 1, p + end_byte);
  if (end_bit == UNTIL_END) return s;
  // An empty stored block, the last one, where the next part starts.
  const unsigned e = static_cast<unsigned>(end_bit & 7);
  uint32_t last = static_cast<uint32_t>(p[end_byte]) & ((1u << e) - 1);
  last |= 1u << e;  // last-block bit, then block type 0
  s.bytes.push_back(static_cast<uint8_t>(last));
  if (e + 3 > 8) s.bytes.push_back(0);
  for (uint8_t b : {0x00, 0x00, 0xFF, 0xFF}) s.bytes.push_back(b);
  return s;
}

std::optional<size_t> resolve_marks(uint8_t* first, const uint8_t* second, size_t n, const uint8_t* window) {
  // Most of a part copies nothing from the window (in 100 MB of JSON Lines cut in four,
  // about 650K marked bytes in the first 5 MB of each part, none after): 64 bytes are
  // compared at once, and only the bytes that differ are visited.
  size_t last = 0;
  // The window byte that the differing pair at `at` names; false for a pair no marking gives.
  auto resolve = [&](size_t at) {
    const unsigned t = first[at] ^ second[at];
    if (t > 128) return false;
    first[at] = window[first[at] | ((t - 1) << 8)];
    last = at + 1;
    return true;
  };
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    uint64_t differ = 0;
    for (size_t k = 0; k < 64; k += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + i + k));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(second + i + k));
      differ |= static_cast<uint64_t>(static_cast<uint16_t>(~_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)))) << k;
    }
    for (; differ != 0; differ &= differ - 1)
      if (!resolve(i + static_cast<size_t>(__builtin_ctzll(differ)))) return std::nullopt;
  }
  for (; i < n; ++i)
    if (first[i] != second[i] && !resolve(i)) return std::nullopt;
  return last;
}

}  // namespace quorvel::deflate_split
