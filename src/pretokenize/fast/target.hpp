// The instruction-set targets of the tier kernels and the AVX2 byte-class helpers they
// share. Everything here is static inline: each kernel file gets its own copy inside its
// target region, so no AVX code reaches a baseline caller.
#pragma once
#include <immintrin.h>

#include <cstdint>

#define QUORVEL_TARGET_AVX2 __attribute__((target("avx2,bmi,bmi2,lzcnt,popcnt")))
#define QUORVEL_TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx2,bmi,bmi2,lzcnt,popcnt")))

namespace quorvel::fast {

// Bytes in [lo, lo + span] (unsigned, wrapping).
QUORVEL_TARGET_AVX2 static inline __m256i in_range_avx2(__m256i x, uint8_t lo, uint8_t span) {
  const __m256i d = _mm256_sub_epi8(x, _mm256_set1_epi8(static_cast<char>(lo)));
  return _mm256_cmpeq_epi8(_mm256_min_epu8(d, _mm256_set1_epi8(static_cast<char>(span))), d);
}
QUORVEL_TARGET_AVX2 static inline __m256i eq_avx2(__m256i x, uint8_t b) {
  return _mm256_cmpeq_epi8(x, _mm256_set1_epi8(static_cast<char>(b)));
}
QUORVEL_TARGET_AVX2 static inline uint64_t bits_avx2(__m256i x) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(x));
}

}  // namespace quorvel::fast
