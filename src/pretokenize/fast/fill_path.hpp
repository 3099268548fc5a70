// The CPU paths of the chunk fillers and what every kind's filler shares: the filler
// signature, the pretoken range of the one-at-a-time steps, the block classifier forms.
#pragma once
#include <cstdint>

#include "pretokenize/prefetch.hpp"
#include "pretokenize/pretokenize.hpp"

namespace quorvel {

struct PretokenRecord;  // pretoken_record.hpp

struct PretokenRange {
  bool found;
  uint64_t start;
  uint64_t end;
};

enum class FillPath { Scalar, Sse42, Avx2Mul, Avx2Crc, Avx512Mul, Avx512Crc };
inline constexpr FillPath ALL_FILL_PATHS[] = {FillPath::Scalar,  FillPath::Sse42,     FillPath::Avx2Mul,
                                              FillPath::Avx2Crc, FillPath::Avx512Mul, FillPath::Avx512Crc};
const char* fill_path_name(FillPath p);
bool fill_path_available(FillPath p);  // the CPU word allows it
bool fill_path_uses_blocks(FillPath p);
bool fill_path_uses_crc(FillPath p);
// The state must come from fill_path_initial_state(p) (block paths start at 0, the
// per-pretoken paths never use block masks).
PretokenScanState fill_path_initial_state(FillPath p);
// The fastest path the CPU word allows: block paths with an AVX tier, CRC32C records
// exactly with SSE4.2. Tokenizers take it once, when their kind is set; tests take every
// available one.
FillPath best_fill_path();

// Writes the next pretokens of the text as records (at most PRETOKEN_CHUNK); fewer than
// PRETOKEN_CHUNK means the text is exhausted. `state` starts as fill_path_initial_state
// of the filler's path. Every kind has one such filler per path.
using ChunkFill = uint64_t (*)(const uint8_t* text, uint64_t len, PretokenScanState& state, PretokenRecord* out,
                               PrefetchTarget prefetch);

enum class BlockForm { Avx2, Avx512 };
bool block_form_available(BlockForm f);

}  // namespace quorvel
