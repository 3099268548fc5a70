// The record every chunk filler writes per pretoken, the 16-byte key packing, and the hash
// that fillers write and the pretoken cache places by.
#pragma once
#include <nmmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/cpu_features.hpp"
#include "pretokenize/prefetch.hpp"

namespace quorvel {

inline constexpr size_t PRETOKEN_CHUNK = 256;

struct PretokenRecord {
  uint64_t key_lo;  // bytes 0..7, little-endian, zero past the pretoken (0 for long ones)
  uint64_t key_hi;  // bytes 8..14 in bits 0..55, length in bits 56..63 (0 for long ones)
  const uint8_t* text_ptr;
  uint64_t hash_or_len;  // pretoken_hash of the key, or the length for 16 bytes and more
};
static_assert(sizeof(PretokenRecord) == 32);

// CRC-32C of the two key words from 0, no final inversion: two crc32 instructions.
__attribute__((target("sse4.2"))) inline uint64_t pretoken_hash_crc(uint64_t key_lo, uint64_t key_hi) {
  return _mm_crc32_u64(_mm_crc32_u64(0, key_lo), key_hi);
}

inline uint64_t pretoken_hash_mul(uint64_t key_lo, uint64_t key_hi) {
  uint64_t h = (key_lo ^ ((key_hi << 39) | (key_hi >> 25))) * 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 32);
}

// The process-wide choice: CRC-32C exactly when the CPU word has SSE4.2. Hot loops pick
// the form once per call and use the two functions above directly.
inline uint64_t pretoken_hash(uint64_t key_lo, uint64_t key_hi) {
  return cpu::has_sse42() ? pretoken_hash_crc(key_lo, key_hi) : pretoken_hash_mul(key_lo, key_hi);
}

struct PackedKey {
  uint64_t lo;
  uint64_t hi;
};

// Packs a pretoken of 1..15 bytes from exactly its own bytes (never reads past len).
inline PackedKey pack_key(const uint8_t* p, size_t len) {
  uint8_t buf[16] = {0};
  std::memcpy(buf, p, len);
  PackedKey k;
  std::memcpy(&k.lo, buf, 8);
  std::memcpy(&k.hi, buf + 8, 8);
  k.hi = (k.hi & 0x00FFFFFFFFFFFFFFull) | (static_cast<uint64_t>(len) << 56);
  return k;
}

}  // namespace quorvel
