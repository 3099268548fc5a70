/*
 * Out-of-line helpers of the chunk fillers: a reusable per-thread buffer for group end offsets,
 * and the error raised when a pretoken end is out of range.
 */
#include "pretokenize/fast/mask.hpp"

#include <memory>
#include <string>

namespace quorvel::fast {

uint16_t* block_path_ends_scratch() {
  thread_local std::unique_ptr<uint16_t[]> scratch;
  if (!scratch) scratch.reset(new uint16_t[BLOCK_PATH_ENDS_CAPACITY]);
  return scratch.get();
}

void bad_pretoken_end(uint64_t start, uint64_t end, uint64_t len) {
  internal_error("pretoken end " + std::to_string(end) + " outside (" + std::to_string(start) + ", " +
                 std::to_string(len) + "]");
}

}  // namespace quorvel::fast
