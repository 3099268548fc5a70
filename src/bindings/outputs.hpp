// Results crossing into Python: NumPy arrays that take over engine buffers (a buffer
// owner object is each array's base), awkward arrays of rows, and lists of ints.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "batch/batch_output.hpp"
#include "bindings/python.hpp"
#include "bpe/id_buffer.hpp"

namespace quorvel::py {

// A 1-D uint32 array over the buffer's block (no copy).
Ref numpy_from_ids(IdBuffer&& ids);
// The same for a malloc'd block of n ids (freed with std::free by the owner).
Ref numpy_from_id_block(uint32_t* block, size_t n);
// A 1-D int64 array over the counts (the u64 values exposed unchanged).
Ref numpy_from_counts(std::vector<uint64_t>&& counts);
// Reshapes a flat uint32 array to (rows, width); the result shares its buffer.
Ref reshape_matrix(Ref flat, uint64_t rows, uint64_t width);

// awkward.unflatten(ids, counts), or without awkward a list of per-document views.
Ref batch_to_awkward(BatchOutput&& batch);

Ref token_ids_to_list(const uint32_t* ids, size_t n);

// Rows of ints: row r holds `prefix`, ids[starts[r], starts[r] + lengths[r]) and `suffix`.
// Ids below `id_bound` (the vocabulary size) share one int per value. Large results are
// filled on the pool with the lock released unless `parallel` is false. A signal handler
// that raises (Ctrl-C) stops it within a few thousand rows; the rows made are freed.
struct IdRows {
  const uint32_t* ids = nullptr;
  // The caller lets the ids go: the pages of ids that filled rows no longer need are given
  // back while later rows are filled (their contents read as zeros afterwards). Rows must
  // then read ascending ranges: starts[r] + lengths[r] <= starts[r + 1].
  bool ids_droppable = false;
  const uint64_t* starts = nullptr;
  const uint64_t* lengths = nullptr;
  size_t count = 0;
  std::span<const uint32_t> prefix;
  std::span<const uint32_t> suffix;
};
Ref id_rows_to_list(const IdRows& rows, uint32_t id_bound, bool parallel);

// The buffer owner type (not a module attribute).
PyTypeObject* buffer_owner_type();

}  // namespace quorvel::py
