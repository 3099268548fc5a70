// Training words and pair statistics.
#include "bpe_train/words.hpp"

#include <algorithm>
#include <cstdio>

#include "util/capacity.hpp"
#include "util/internal_error.hpp"

namespace quorvel {

TrainingInput prepare_training(PretokenCounts counts, Interrupt* interrupt) {
  TrainingInput in;
  TrainingWords& tw = in.words;
  if (counts.map.size() > UINT32_MAX) internal_error("more distinct pretokens than 32-bit word indices allow");
  uint64_t total = 0;
  for (const auto& [key, count] : counts.map) total = checked_add(total, key.size());
  check_interrupt(interrupt);
  tw.ids.reserve(total);
  tw.words.reserve(counts.map.size());

  // Byte pairs are recorded in tables indexed by the two bytes, not hashed per occurrence;
  // a cell gets a word's index once per occurrence of its pair.
  std::vector<std::vector<uint32_t>> cells(256 * 256);
  std::vector<int64_t> totals(256 * 256);
  // The 6.8M words of 100 MB of random words took 2.3-3.0 s to list: a stop is seen on
  // the way.
  uint32_t w = 0;
  for (const auto& [key, count] : counts.map) {
    check_interrupt_at(interrupt, w);
    const auto* p = reinterpret_cast<const uint8_t*>(key.ptr);
    const uint64_t offset = tw.ids.size();
    for (size_t i = 0; i < key.size(); ++i) tw.ids.push_back(p[i]);
    for (size_t i = 0; i + 1 < key.size(); ++i) {
      const size_t cell = (size_t{p[i]} << 8) | p[i + 1];
      cells[cell].push_back(w);
      totals[cell] += static_cast<int64_t>(count);
    }
    tw.words.push_back({offset, key.size(), count});
    ++w;
  }
  counts = PretokenCounts{};

  for (uint32_t a = 0; a < 256; ++a) {
    check_interrupt(interrupt);  // a row of cells of those words took 0.6 ms
    for (uint32_t b = 0; b < 256; ++b) {
      std::vector<uint32_t>& cell = cells[(a << 8) | b];
      if (cell.empty()) continue;
      // Indices arrive in word order; only repeats within one word need removing.
      cell.erase(std::unique(cell.begin(), cell.end()), cell.end());
      cell.shrink_to_fit();
      PairState& state = in.pairs[pair_key(a, b)];
      state.priority = totals[(a << 8) | b];
      state.queued = true;
      state.words = std::move(cell);
    }
  }
  cells = {};

  std::printf("%zu unique words\n", tw.words.size());
  std::fflush(stdout);
  return in;
}

}  // namespace quorvel
