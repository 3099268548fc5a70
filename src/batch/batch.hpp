// The doors of the batch engine: a batch of borrowed documents, or a set of opened input
// files, encoded in parallel on the process-wide pool or serially on the calling thread
// with identical results. Run them with the interpreter lock released.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "batch/batch_output.hpp"
#include "batch/chunk.hpp"
#include "batch/serial_worker.hpp"
#include "bpe/worker_pool.hpp"

namespace quorvel {

// The encoder state a tokenizer object lends to one call.
struct BatchTarget {
  WorkerPool& workers;     // per-worker copies of parallel calls
  SerialWorker& serial;    // the copy of serial calls
  const Tokenizer& main;   // template of both; only read
  EncodeHooks hooks;
};

// All documents' ids in order with one count per document. `lpt` comes from
// lpt_enabled(), read before the interpreter lock was released.
BatchOutput batch_encode(const BatchTarget& target, std::span<const std::string_view> documents, bool parallel,
                         bool lpt);

// The documents of every file in file order. Parallel: JSON Lines and separated files are
// cut into ranges at document boundaries; whole-file documents are planned like a batch,
// so one huge file is cut into fragments. Fails with the first JSON Lines line, in file
// order, that gives no document.
InputResult<BatchOutput> encode_opened_files(const BatchTarget& target, const FileSet& files, bool parallel, bool lpt);

}  // namespace quorvel
