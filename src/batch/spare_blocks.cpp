#include "batch/spare_blocks.hpp"

#include <algorithm>

#include "bpe/id_block_cache.hpp"
#include "platform/memory.hpp"

namespace quorvel {

void drop_id_block(IdBuffer&& ids) {
  drop_pages_inside(ids.data(), ids.capacity() * sizeof(uint32_t));
  IdBuffer gone = std::move(ids);
}

SpareIdBlocks::SpareIdBlocks(size_t limit, bool large) : limit_(limit), large_(large) {}

void SpareIdBlocks::put(IdBuffer&& b) {
  {
    std::lock_guard<std::mutex> g(lock_);
    // Dropped, a block is faulted in afresh by a later chunk of the same call: with only
    // `limit` blocks kept, 50 of the 148 chunks of a 26 MB batch at eight threads found
    // none (the head chunks' blocks hold about 100K ids each).
    const bool within = kept_ids_ + b.capacity() <= KEPT_SPARE_IDS;
    if ((blocks_.size() < limit_ || within) && b.capacity() <= max_ids_ - kept_ids_) {
      kept_ids_ += b.capacity();
      blocks_.push_back(std::move(b));
      return;
    }
  }
  drop_id_block(std::move(b));
}

IdBuffer SpareIdBlocks::take(uint64_t want) {
  IdBuffer b;
  std::vector<IdBuffer> oversized;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (large_) {
      // The planner's chunks shrink towards the end of a call, and a block keeps every
      // page it ever held: the small chunks at the end in blocks of the head chunks, and
      // the head chunks' blocks left here, held 40-50 MB more than the ids of a 200 MB
      // batch at eight threads while its last chunks ran, when the output already held
      // nearly all of its ids.
      for (size_t i = blocks_.size(); i-- > 0;) {
        if (blocks_[i].capacity() / 2 <= want) continue;
        kept_ids_ -= blocks_[i].capacity();
        oversized.push_back(std::move(blocks_[i]));
        blocks_[i] = std::move(blocks_.back());
        blocks_.pop_back();
      }
    }
    size_t best = blocks_.size();
    for (size_t i = 0; i < blocks_.size(); ++i) {
      const uint64_t cap = blocks_[i].capacity();
      if (cap >= want && (best == blocks_.size() || cap < blocks_[best].capacity())) best = i;
    }
    if (best < blocks_.size()) {
      b = std::move(blocks_[best]);
      blocks_[best] = std::move(blocks_.back());
      blocks_.pop_back();
      kept_ids_ -= b.capacity();
    }
  }
  for (IdBuffer& o : oversized) drop_id_block(std::move(o));
  return b;
}

void SpareIdBlocks::close() {
  std::vector<IdBuffer> excess;
  {
    std::lock_guard<std::mutex> g(lock_);
    max_ids_ = carry_ids();
    std::sort(blocks_.begin(), blocks_.end(),
              [](const IdBuffer& a, const IdBuffer& b) { return a.capacity() > b.capacity(); });
    while (kept_ids_ > max_ids_) {
      kept_ids_ -= blocks_.back().capacity();
      excess.push_back(std::move(blocks_.back()));
      blocks_.pop_back();
    }
  }
  for (IdBuffer& b : excess) drop_id_block(std::move(b));
}

std::vector<IdBuffer> SpareIdBlocks::carry_over() {
  std::vector<IdBuffer> spare;
  {
    std::lock_guard<std::mutex> g(lock_);
    kept_ids_ = 0;
    spare = std::move(blocks_);
    blocks_.clear();
  }
  std::sort(spare.begin(), spare.end(),
            [](const IdBuffer& a, const IdBuffer& b) { return a.capacity() < b.capacity(); });
  // Chunks of a small batch (16 to a few hundred KiB of text) hold blocks below the size
  // that recycled result blocks start at (RECYCLED_BLOCK_MIN_IDS): handed back, they went
  // to malloc, which gave their pages back, and every call faulted them in again.
  uint64_t carried = 0;
  const uint64_t limit = carry_ids();
  std::vector<IdBuffer> rest;
  for (size_t k = spare.size(); k-- > 0;) {
    if (spare[k].capacity() <= limit - carried) {
      carried += spare[k].capacity();
      carry_id_block(std::move(spare[k]));
    } else {
      rest.push_back(std::move(spare[k]));
    }
  }
  return rest;
}

uint64_t SpareIdBlocks::kept_ids() {
  std::lock_guard<std::mutex> g(lock_);
  return kept_ids_;
}

}  // namespace quorvel
