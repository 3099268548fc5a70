// The result of encoding a batch: all token ids in document order and one id count per
// document. The Python conversions take ownership of both buffers without copying.
#pragma once
#include <cstdint>
#include <vector>

#include "bpe/id_buffer.hpp"

namespace quorvel {

struct BatchOutput {
  IdBuffer ids;
  std::vector<uint64_t> counts;  // sums to ids.size()
};

}  // namespace quorvel
