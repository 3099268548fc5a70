// Chunk planning: how large a chunk of a batch should be, how short documents are grouped
// and where long documents are cut, so that one huge document still keeps every thread
// busy. Larger chunks go first (LPT order) unless QUORVEL_NO_LPT is set.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "batch/chunk.hpp"

namespace quorvel {

// The smallest chunk the file chunker cuts. The documents of a file may depend on where
// its chunks start (a separator that overlaps itself), so this stays as it is.
inline constexpr uint64_t MIN_CHUNK_BYTES = 1048576;

// The smallest chunk of a planned batch of documents (or whole files). At 1 MiB a batch
// of 6.5 MB gave 4 to 6 chunks, so 8 threads ran 2.2 cpu per wall second. Instruction
// counts (one thread, 6.5 MB of 4 KB documents, cl100k) are the same within 0.2% from a
// 4 KiB floor (862 chunks) to 1 MiB (4 chunks): a chunk costs nothing worth counting, and
// small chunks keep the tail short. Below 16 KiB a chunk holds only a few 4 KB documents.
inline constexpr uint64_t MIN_BATCH_CHUNK_BYTES = 16384;

// total / (16 x threads), raised to `floor` when it is at most that.
uint64_t chunk_target(uint64_t total, uint64_t threads, uint64_t floor = MIN_CHUNK_BYTES);

struct ChunkSizing {
  uint64_t target = 0;       // t
  uint64_t head_limit = 0;   // LPT: total - total/5; off: 0
  uint64_t head_target = 0;  // LPT: 2t; off: t
  uint64_t tail_target = 0;  // LPT: max(t/4, floor) (the floor when t/4 <= it); off: t
};
// The chunk sizes of a planned batch: t = chunk_target(total, threads, floor) with the
// floor MIN_BATCH_CHUNK_BYTES.
ChunkSizing chunk_sizing(uint64_t total, uint64_t threads, bool lpt);

// False when QUORVEL_NO_LPT was present in the environment (with any value) when the
// runtime options were read.
bool lpt_enabled();

struct PlanSettings {
  uint64_t threads = 1;  // of the process-wide pool
  bool lpt = true;
  std::span<const std::string_view> added_tokens;  // handed to split_points
  SplitPointsFn split_points = nullptr;
};

// The chunks of a batch in document order: runs of whole documents (`Documents`) and the
// fragments of documents longer than twice the chunk target (`Fragment`). Documents chunks
// point into `documents`, which must outlive them. A long document that is not valid
// UTF-8 is never cut: the lenient decoding of a malformed sequence can reach across a cut,
// the pretokens of malformed text may depend on where the text starts, and NFC skips a
// span that is not valid UTF-8 as a whole, so its fragments could encode differently from
// the whole document.
std::vector<ChunkDescriptor> plan_chunks(std::span<const std::string_view> documents, const PlanSettings& settings);

// Whether text[0, len) is valid UTF-8, checked in pieces on the pool for long texts.
bool utf8_valid_parallel(const uint8_t* text, uint64_t len);

}  // namespace quorvel
