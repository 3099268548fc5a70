// _WrapTruncate: the row assembly options of _encode_batch_list_compat (prefix, suffix,
// truncation) and its optional forbidden-pattern matcher.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "batch/batch_output.hpp"
#include "bindings/matcher.hpp"
#include "bindings/python.hpp"

namespace quorvel::py {

struct WrapOptions {
  std::optional<uint64_t> max_tokens;
  std::vector<uint32_t> prefix;
  std::vector<uint32_t> suffix;
  Ref forbid;                                 // the _SubstringMatcher object, or empty
  const SubstringMatcher* matcher = nullptr;  // its native matcher, read without the lock
  bool truncate_left = false;
};

// The options of a _WrapTruncate `options` argument (TypeError noted with 'options'
// otherwise). They stay valid while the caller holds `holder`, a reference to the object.
const WrapOptions& extract_wrap_options(PyObject* options, Ref& holder);

// Default options: no prefix, suffix, limit or scan.
const WrapOptions& default_wrap_options();

// One list of ints per document: prefix, the kept ids, suffix. `id_bound` is the
// vocabulary size; `parallel` as for the batch call.
Ref wrap_rows(const BatchOutput& batch, const WrapOptions& options, uint32_t id_bound, bool parallel);
// The same, letting the ids go while the rows are filled (the peak is then about the rows
// alone, not the rows and all the ids).
Ref wrap_rows(BatchOutput&& batch, const WrapOptions& options, uint32_t id_bound, bool parallel);

// The _WrapTruncate class (built on first request).
PyTypeObject* wrap_truncate_type();

}  // namespace quorvel::py
