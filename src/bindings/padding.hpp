// PadTruncate and the padded matrix of encode_batch_padded: every document becomes one
// row of prefix, its (possibly truncated) ids, suffix and padding.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bindings/python.hpp"

namespace quorvel::py {

struct PadOptions {
  std::optional<uint64_t> max_length;
  std::vector<uint32_t> prefix;
  std::vector<uint32_t> suffix;
  uint32_t pad_id = 0;
  bool pad_to_max_length = false;
  bool truncate = false;
  bool pad_left = false;
  bool truncate_left = false;
};

struct FreeBlock {
  void operator()(uint32_t* p) const { std::free(p); }
};

struct PaddedMatrix {
  std::unique_ptr<uint32_t, FreeBlock> cells;  // rows x width, row-major, malloc'd
  uint64_t rows = 0;
  uint64_t width = 0;
  std::vector<uint64_t> row_lengths;
};

// Builds the matrix from the flat ids and per-document counts, or returns the message of
// the ValueError that refuses the options. Touches no Python object (runs without the
// lock); with `parallel` the rows are written on the worker pool.
std::variant<PaddedMatrix, std::string> assemble_padded_matrix(const uint32_t* ids, size_t n_ids,
                                                               const uint64_t* counts, size_t n_docs,
                                                               const PadOptions& options, bool parallel);

// An owned copy of the options of a PadTruncate `options` argument; any other object is
// a TypeError noted with 'options'.
PadOptions extract_pad_options(PyObject* options);

// The padded result (matrix, lengths) of an assembled matrix.
Ref padded_matrix_to_python(PaddedMatrix&& matrix);

// The PadTruncate class (built on first request).
PyTypeObject* pad_truncate_type();

}  // namespace quorvel::py
