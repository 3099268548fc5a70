// CPU feature word: detected once per process (CPUID + XGETBV), optionally narrowed
// by QUORVEL_CPU_TIER (from the runtime options) so tests can run every code path on one machine.
#pragma once
#include <atomic>
#include <cstdint>

namespace quorvel::cpu {

enum Feature : uint32_t {
  SSE42 = 1u << 0,
  POPCNT = 1u << 1,
  LZCNT = 1u << 2,
  BMI1 = 1u << 3,
  BMI2 = 1u << 4,
  AVX2 = 1u << 5,
  AVX512F = 1u << 6,
  AVX512BW = 1u << 7,
  AVX512VL = 1u << 8,
};

// What the processor and OS offer, before any override.
uint32_t detect_hardware_features();

// Applies a QUORVEL_CPU_TIER value ("avx512", "avx2", "sse42", "none"); it only removes
// features. Unknown or empty values leave the word unchanged.
uint32_t apply_tier_override(uint32_t features, const char* tier);

namespace detail {
extern std::atomic<uint32_t> g_features;  // valid once g_ready is set
extern std::atomic<bool> g_ready;
uint32_t init_features();
}  // namespace detail

// The process-wide word, hardware features narrowed by the override; fixed after the
// first call. Concurrent first calls compute the same value, so the race is benign.
inline uint32_t features() {
  if (__builtin_expect(detail::g_ready.load(std::memory_order_acquire), 1))
    return detail::g_features.load(std::memory_order_relaxed);
  return detail::init_features();
}

inline bool has(uint32_t mask) { return (features() & mask) == mask; }
inline bool has_sse42() { return has(SSE42); }
inline bool has_avx2_tier() { return has(AVX2 | BMI1 | BMI2 | LZCNT | POPCNT); }
inline bool has_avx512_tier() { return has(AVX512F | AVX512BW | AVX512VL | AVX2 | BMI1 | BMI2 | LZCNT | POPCNT); }

// Name of the best tier in effect: "avx512", "avx2", "sse42" or "none".
const char* tier_name();

}  // namespace quorvel::cpu
