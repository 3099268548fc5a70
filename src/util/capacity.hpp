// Checked size arithmetic for sizes computed from input. An overflow means the request
// cannot be honoured by any allocator, so it is reported as an allocation failure
// ("capacity overflow"), which the Python boundary raises as MemoryError.
#pragma once
#include <cstdint>
#include <new>

namespace quorvel {

struct CapacityOverflow : std::bad_alloc {
  const char* what() const noexcept override { return "capacity overflow"; }
};

[[noreturn]] inline void capacity_overflow() { throw CapacityOverflow(); }

inline uint64_t checked_add(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) capacity_overflow();
  return r;
}

inline uint64_t checked_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) capacity_overflow();
  return r;
}

// Ids to reserve for encoding `bytes` input bytes: bytes / 4 + 16, i.e. an allocation of
// (bytes rounded down to a multiple of 4) + 64 bytes, which must stay below 2^63 - 4.
inline uint64_t reserve_ids_for_bytes(uint64_t bytes) {
  if (bytes >= ~uint64_t{0} - 63) capacity_overflow();
  const uint64_t alloc = (bytes & ~uint64_t{3}) + 64;
  if (alloc > (uint64_t{1} << 63) - 4) capacity_overflow();
  return alloc / 4;
}

}  // namespace quorvel
