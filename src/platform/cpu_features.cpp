/*
 * Builds the feature word from CPUID bits, keeps the vector extensions only where the operating
 * system saves their registers, narrows the word by the configured tier and publishes it for the
 * inline readers.
 */
#include "platform/cpu_features.hpp"

#include <cpuid.h>

#include <cstring>

#include "platform/options.hpp"

namespace quorvel::cpu {

namespace detail {
std::atomic<uint32_t> g_features{0};
std::atomic<bool> g_ready{false};
}  // namespace detail

// Needs the OSXSAVE bit to be set; without it xgetbv raises an invalid-opcode fault.
static uint64_t read_xcr0() {
  uint32_t eax, edx;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<uint64_t>(edx) << 32) | eax;
}

uint32_t detect_hardware_features() {
  unsigned a, b, c, d;
  uint32_t f = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
  if (c & (1u << 20)) f |= SSE42;
  if (c & (1u << 23)) f |= POPCNT;
  const bool osxsave = c & (1u << 27);
  bool ymm_ok = false, zmm_ok = false;
  if (osxsave) {
    const uint64_t xcr0 = read_xcr0();
    ymm_ok = (xcr0 & 0x6) == 0x6;    // SSE + AVX state
    zmm_ok = (xcr0 & 0xE6) == 0xE6;  // plus opmask and both ZMM halves
  }
  // Leaf 7 is read only if the processor reports it, as a higher leaf than supported returns
  // unrelated data.
  if (__get_cpuid_max(0, nullptr) >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    if (b & (1u << 3)) f |= BMI1;
    if (b & (1u << 8)) f |= BMI2;
    if (ymm_ok && (b & (1u << 5))) f |= AVX2;
    // AVX-512 bits count only when the wider register state is enabled too.
    if (zmm_ok) {
      if (b & (1u << 16)) f |= AVX512F;
      if (b & (1u << 30)) f |= AVX512BW;
      if (b & (1u << 31)) f |= AVX512VL;
    }
  }
  if (__get_cpuid(0x80000001, &a, &b, &c, &d)) {
    if (c & (1u << 5)) f |= LZCNT;
  }
  return f;
}

uint32_t apply_tier_override(uint32_t f, const char* tier) {
  if (tier == nullptr || *tier == '\0') return f;
  constexpr uint32_t avx512 = AVX512F | AVX512BW | AVX512VL;
  // Nothing to remove: this tier is a ceiling and does not add missing features.
  if (std::strcmp(tier, "avx512") == 0) return f;
  if (std::strcmp(tier, "avx2") == 0) return f & ~avx512;
  if (std::strcmp(tier, "sse42") == 0) return f & ~(avx512 | AVX2);
  if (std::strcmp(tier, "none") == 0) return f & ~(avx512 | AVX2 | SSE42);
  return f;
}

namespace detail {
uint32_t init_features() {
  const uint32_t f = apply_tier_override(detect_hardware_features(), runtime_options().cpu_tier.c_str());
  // The word is stored before the release store of the flag, so a reader that sees g_ready set
  // also sees the word.
  g_features.store(f, std::memory_order_relaxed);
  g_ready.store(true, std::memory_order_release);
  return f;
}
}  // namespace detail

const char* tier_name() {
  // Widest tier first, because a processor with the AVX-512 tier also passes the narrower tests.
  if (has_avx512_tier()) return "avx512";
  if (has_avx2_tier()) return "avx2";
  if (has_sse42()) return "sse42";
  return "none";
}

}  // namespace quorvel::cpu
