#include "bpe_train/file_source_counts.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>

#include "batch/count_file_pretokens.hpp"
#include "platform/thread_pool.hpp"

namespace quorvel {

IoResult<PretokenCounts> count_file_source(const FileSourceSpec& source) {
  std::fprintf(stderr, "FileSource: processing %zu files across %zu threads\n", source.paths.size(),
               pool_thread_count());
  std::vector<PretokenCounts> maps(source.paths.size());
  std::atomic<bool> failed{false};
  std::mutex error_lock;
  std::optional<IoError> error;
  pool_run_jobs(source.paths.size(), [&](size_t i) {
    if (failed.load(std::memory_order_acquire)) return;
    auto counted = count_file_pretokens(source.format, source.paths[i]);
    if (counted.ok()) {
      maps[i] = std::move(counted.value());
      return;
    }
    std::lock_guard guard(error_lock);
    if (!error) error = std::move(counted.error());
    failed.store(true, std::memory_order_release);
  });
  if (error) return std::move(*error);
  return merge_all_pretoken_counts(std::move(maps));
}

}  // namespace quorvel
