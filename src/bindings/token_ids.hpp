// The `tokens` argument of decode: a NumPy array of uint32 (read in place when it is
// contiguous and aligned), of int64, int32 or uint64 (range-checked), or any sequence of
// ints.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "bindings/python.hpp"

namespace quorvel::py {

struct TokenIds {
  std::span<const uint32_t> ids;  // valid while the argument and `owned` live
  std::vector<uint32_t> owned;
};

TokenIds extract_token_ids(PyObject* obj);

}  // namespace quorvel::py
