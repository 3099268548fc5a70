#include "bpe/pair_ranks.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/memory.hpp"

namespace quorvel {

PairRanks::~PairRanks() {
  aligned_block_free(dense);
  aligned_block_free(table);
  aligned_block_free(filter);
}

std::shared_ptr<const PairRanks> build_pair_ranks(const MergeMap& merges, uint64_t vocab_len) {
  if (vocab_len > PAIR_ID_LIMIT) return nullptr;
  for (const auto& [key, merged] : merges) {
    const uint64_t left = key >> 32, right = key & 0xFFFFFFFFu;
    if (left >= PAIR_ID_LIMIT || right >= PAIR_ID_LIMIT || merged >= PAIR_ID_LIMIT) return nullptr;
  }
  auto pr = std::make_shared<PairRanks>();
  // At most half full: lookups need no probe limit.
  const uint64_t want = 2 * std::max<uint64_t>(merges.size(), 1);
  const uint64_t size = std::max<uint64_t>(64, std::bit_ceil(want));
  pr->table_size = size;
  pr->mask = size - 1;
  pr->shift = 64 - static_cast<uint32_t>(std::countr_zero(size));
  pr->dense_bits = PAIR_DENSE_BITS;

  const size_t dense_bytes = PAIR_DENSE_ENTRIES * sizeof(uint32_t);
  pr->dense = static_cast<uint32_t*>(aligned_block_alloc(dense_bytes, HUGE_PAGE_SIZE));
  advise_huge_pages(pr->dense, dense_bytes);
  std::memset(pr->dense, 0xFF, dense_bytes);
  // Huge pages for the table too: a merge of a new pretoken looks pairs up all over it, and
  // on 4 KiB pages nearly every such lookup also missed the TLB.
  const size_t table_bytes = size * sizeof(uint64_t);
  pr->table = static_cast<uint64_t*>(aligned_block_alloc(table_bytes, table_bytes >= HUGE_PAGE_SIZE ? HUGE_PAGE_SIZE : 64));
  advise_huge_pages(pr->table, table_bytes);
  std::memset(pr->table, 0xFF, table_bytes);

  // Sixteen bits per merge (128 KiB for r50k, 512 KiB for o200k): about one absent pair in
  // sixteen finds its bit set. o200k, 1 MB of random bytes, cold, best of 14 alternating
  // runs with 8 / 16 / 32 bits per merge: 31.1 / 31.5 / 30.1 MB/s.
  const uint64_t filter_bits = std::max<uint64_t>(512, std::bit_ceil(16 * std::max<uint64_t>(merges.size(), 1)));
  pr->filter_shift = 64 - static_cast<uint32_t>(std::countr_zero(filter_bits));
  pr->filter = static_cast<uint64_t*>(aligned_block_alloc(filter_bits / 8, 64));
  std::memset(pr->filter, 0, filter_bits / 8);

  for (const auto& [pair, merged] : merges) {
    const uint64_t left = pair >> 32, right = pair & 0xFFFFFFFFu;
    const uint64_t bit = pair_filter_bit(*pr, static_cast<uint32_t>(left), static_cast<uint32_t>(right));
    pr->filter[bit >> 6] |= uint64_t{1} << (bit & 63);
    if (((left | right) >> PAIR_DENSE_BITS) == 0) pr->dense[(left << PAIR_DENSE_BITS) | right] = merged;
    const uint64_t key = (left << 21) | right;
    const uint64_t home = pair_table_home(*pr, key);
    int step = 0;
    for (; step < PAIR_TABLE_MAX_PROBE; ++step) {
      uint64_t& slot = pr->table[(home + step) & pr->mask];
      if (slot == PAIR_TABLE_EMPTY) {
        slot = merged | (right << 21) | (left << 42);
        break;
      }
    }
    if (step == PAIR_TABLE_MAX_PROBE) return nullptr;  // clustered too badly: use the map
  }
  return pr;
}

}  // namespace quorvel
