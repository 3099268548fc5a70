// The doors of the batch engine, shared by both tokenizer classes: a batch of borrowed
// documents, or a set of opened input files, encoded in parallel on the process-wide pool
// or serially on the calling thread with identical results. Run them with the interpreter
// lock released.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "batch/batch_output.hpp"
#include "batch/chunk.hpp"
#include "platform/interrupt.hpp"
#include "util/function_ref.hpp"

namespace quorvel {

// One worker's encoder, held exclusively while a chunk (or a serial call) runs on it.
class DocumentEncoder {
 public:
  // Appends the ids of one document.
  virtual void encode(std::string_view doc, IdBuffer& out) = 0;

 protected:
  ~DocumentEncoder() = default;
};

using EncoderWork = FunctionRef<void(DocumentEncoder&)>;

// What a tokenizer object lends the batch engine: its per-worker encoders, whose caches
// persist across chunks and calls (up to a call of RELEASE_WORKERS_FROM_BYTES), and the
// rules its documents follow.
class BatchTarget {
 public:
  // Runs work on a pooled worker's encoder (sized for `size_hint` bytes when new).
  virtual void on_pooled_worker(uint64_t size_hint, EncoderWork work) = 0;
  // Runs work on the object's one serial encoder; serial calls take turns.
  virtual void on_serial_worker(uint64_t size_hint, EncoderWork work) = 0;
  // After a call of RELEASE_WORKERS_FROM_BYTES or more: frees the pooled encoders that no
  // call holds, where that gives their memory back (nothing by default).
  virtual void release_pooled_workers() {}

  // Where a long document may be cut without changing its ids (null: never cut), and the
  // added tokens a cut must not split.
  SplitPointsFn split_points = nullptr;
  std::vector<std::string_view> added_tokens;
  // Documents must be valid UTF-8: byte documents and file documents are checked, and the
  // first invalid one (in document order) fails the call with a ValueError.
  bool requires_utf8 = false;

 protected:
  ~BatchTarget() = default;
};

struct BatchSettings {
  bool parallel = true;
  bool lpt = true;          // from lpt_enabled(), read before the lock was released
  bool known_utf8 = false;  // the documents came from str objects
  Interrupt* interrupt = nullptr;  // the call stops early (throwing Interrupted) when it asks
};

// All documents' ids in order with one count per document. Fails only with the first
// document that is not valid UTF-8, when the target requires it.
InputResult<BatchOutput> batch_encode(BatchTarget& target, std::span<const std::string_view> documents,
                                      const BatchSettings& settings);

// The documents of every file in file order. Parallel: JSON Lines and separated files are
// cut into ranges at document boundaries; whole-file documents are planned like a batch,
// so one huge file is cut into fragments where the target allows it. Fails with the first
// document, in file order, that cannot be read (a JSON Lines line that gives none) or,
// when the target requires it, is not valid UTF-8.
InputResult<BatchOutput> encode_opened_files(BatchTarget& target, const FileSet& files, const BatchSettings& settings);

// Nothing for valid UTF-8, else "invalid UTF-8 in document: {}" with "invalid utf-8
// sequence of {n} bytes from index {i}" or "incomplete utf-8 byte sequence from index {i}".
std::optional<std::string> check_document_utf8(std::string_view bytes);

}  // namespace quorvel
