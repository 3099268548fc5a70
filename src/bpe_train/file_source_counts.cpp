#include "bpe_train/file_source_counts.hpp"

#include <atomic>
#include <cstdio>
#include <vector>
#include <optional>

#include "batch/count_file_pretokens.hpp"
#include "platform/thread_pool.hpp"

namespace quorvel {

InputResult<PretokenCounts> count_file_source(const FileSourceSpec& source, Interrupt* interrupt) {
  std::fprintf(stderr, "FileSource: processing %zu files across %zu threads\n", source.paths.size(),
               pool_thread_count());
  const size_t n = source.paths.size();
  std::vector<PretokenCounts> maps(n);
  std::vector<std::optional<InputError>> errors(n);
  // The errors of encode_files, whatever the thread count: the first by position, so the
  // error of the first file in path order that fails. Files after one that failed are not
  // started.
  std::atomic<size_t> first_failed{n};
  // Polled: a stop comes while the calling thread waits for a large file counted elsewhere.
  pool_run_jobs_polled(
      n,
      [&](size_t i) {
        if (i > first_failed.load(std::memory_order_acquire)) return;
        check_interrupt(interrupt);
        auto counted = count_file_pretokens(source.format, source.paths[i], interrupt);
        if (counted.ok()) {
          maps[i] = std::move(counted.value());
          return;
        }
        errors[i] = std::move(counted.error());
        size_t cur = first_failed.load(std::memory_order_relaxed);
        while (i < cur && !first_failed.compare_exchange_weak(cur, i, std::memory_order_acq_rel)) {
        }
      },
      interrupt);
  const size_t failed = first_failed.load();
  if (failed < n) return std::move(*errors[failed]);
  return merge_all_pretoken_counts(std::move(maps), interrupt);
}

}  // namespace quorvel
