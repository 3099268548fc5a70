/*
 * Maps the CPU features found at run time to a chunk filler path. best_fill_path picks one,
 * fill_path_available tells whether a given one can run, and fill_path_initial_state makes the
 * scan state that path has to start from.
 */
#include "pretokenize/fast/fill_path.hpp"

#include "platform/cpu_features.hpp"

namespace quorvel {

const char* fill_path_name(FillPath p) {
  switch (p) {
    case FillPath::Scalar: return "scalar";
    case FillPath::Sse42: return "sse42";
    case FillPath::Avx2Mul: return "avx2_mul";
    case FillPath::Avx2Crc: return "avx2_crc";
    case FillPath::Avx512Mul: return "avx512_mul";
    case FillPath::Avx512Crc: return "avx512_crc";
  }
  return "?";
}

bool fill_path_uses_blocks(FillPath p) { return p != FillPath::Scalar && p != FillPath::Sse42; }
bool fill_path_uses_crc(FillPath p) {
  return p == FillPath::Sse42 || p == FillPath::Avx2Crc || p == FillPath::Avx512Crc;
}

bool fill_path_available(FillPath p) {
  switch (p) {
    case FillPath::Scalar: return true;
    case FillPath::Sse42: return cpu::has_sse42();
    case FillPath::Avx2Mul: return cpu::has_avx2_tier();
    // The AVX tier does not stand in for SSE4.2 here: the CRC hash needs its own check.
    case FillPath::Avx2Crc: return cpu::has_avx2_tier() && cpu::has_sse42();
    case FillPath::Avx512Mul: return cpu::has_avx512_tier();
    case FillPath::Avx512Crc: return cpu::has_avx512_tier() && cpu::has_sse42();
  }
  return false;
}

PretokenScanState fill_path_initial_state(FillPath p) {
  PretokenScanState s;
  // With NO_POSITION, step_next finds pos below block_path_from and goes straight to the scalar
  // rules.
  s.block_path_from = fill_path_uses_blocks(p) ? 0 : NO_POSITION;
  return s;
}

FillPath best_fill_path() {
  const bool crc = cpu::has_sse42();
  // The widest tier wins even without SSE4.2: AVX-512 alone gives Avx512Mul, not Sse42 or Scalar.
  if (cpu::has_avx512_tier()) return crc ? FillPath::Avx512Crc : FillPath::Avx512Mul;
  if (cpu::has_avx2_tier()) return crc ? FillPath::Avx2Crc : FillPath::Avx2Mul;
  return crc ? FillPath::Sse42 : FillPath::Scalar;
}

bool block_form_available(BlockForm f) {
  return f == BlockForm::Avx512 ? cpu::has_avx512_tier() : cpu::has_avx2_tier();
}

}  // namespace quorvel
