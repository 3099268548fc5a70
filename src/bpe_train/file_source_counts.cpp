#include "bpe_train/file_source_counts.hpp"

#include <cstdio>
#include <optional>
#include <vector>

#include "batch/count_file_pretokens.hpp"
#include "input/file_parts.hpp"
#include "platform/thread_pool.hpp"

namespace quorvel {

InputResult<PretokenCounts> count_file_source(const FileSourceSpec& source, Interrupt* interrupt) {
  std::fprintf(stderr, "FileSource: processing %zu files across %zu threads\n", source.paths.size(),
               pool_thread_count());
  const size_t n = source.paths.size();
  std::vector<PretokenCounts> maps(n);
  std::vector<std::optional<InputError>> errors(n);
  // The errors of encode_files, whatever the thread count: the first by position, so the
  // error of the first file in path order that fails; the files after it stop. A stop
  // comes while the calling thread waits for a large file counted elsewhere.
  const size_t failed = read_files_in_parts(n, interrupt, [&](size_t i, Interrupt& part) {
    part.check();
    auto counted = count_file_pretokens(source.format, source.paths[i], &part);
    if (!counted.ok()) {
      errors[i] = std::move(counted.error());
      return true;
    }
    maps[i] = std::move(counted.value());
    return false;
  });
  if (failed < n) return std::move(*errors[failed]);
  return merge_all_pretoken_counts(std::move(maps), interrupt);
}

}  // namespace quorvel
