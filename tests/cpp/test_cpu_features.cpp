/*
 * Checks that a tier override can only clear bits of a CPU feature mask, and that the tier
 * predicates agree with the mask reported for the running machine.
 */
#include <gtest/gtest.h>

#include "platform/cpu_features.hpp"

using namespace quorvel::cpu;

TEST(CpuFeatures, OverrideOnlyRemovesFeatures) {
  const uint32_t all = SSE42 | POPCNT | LZCNT | BMI1 | BMI2 | AVX2 | AVX512F | AVX512BW | AVX512VL;
  // Null, empty and unrecognised tiers leave the mask whole, while "none" clears the vector bits,
  // SSE42 included, but keeps the four scalar bit-manipulation ones.
  struct Case {
    const char* tier;
    uint32_t expect;
  } cases[] = {
      {nullptr, all},
      {"", all},
      {"avx512", all},
      {"avx2", all & ~(AVX512F | AVX512BW | AVX512VL)},
      {"sse42", SSE42 | POPCNT | LZCNT | BMI1 | BMI2},
      {"none", POPCNT | LZCNT | BMI1 | BMI2},
      {"bogus", all},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_tier_override(all, c.tier), c.expect) << (c.tier ? c.tier : "(null)");
    // Never adds what the hardware lacks.
    EXPECT_EQ(apply_tier_override(SSE42, c.tier) & ~SSE42, 0u);
  }
}

TEST(CpuFeatures, TiersFollowTheWord) {
  const uint32_t f = features();
  EXPECT_EQ(f, features());  // fixed after the first query
  if (has_avx512_tier()) {
    EXPECT_TRUE(has_avx2_tier());
  }
  // Equality with the full five-bit mask means AVX2 without, say, BMI2 must not count as the AVX2
  // tier.
  EXPECT_EQ(has_avx2_tier(), (f & (AVX2 | BMI1 | BMI2 | LZCNT | POPCNT)) == (AVX2 | BMI1 | BMI2 | LZCNT | POPCNT));
}
