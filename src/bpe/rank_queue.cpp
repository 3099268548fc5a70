/*
 * Keeps positions in one bucket per merged id, with a min-heap of ids choosing which bucket is
 * read next. slot_for_slow gives an id its bucket when a push finds none, and pop_slow sorts that
 * bucket once, when its id reaches the front. Positions arriving out of order for a bucket already
 * being read go to a side heap, which pop_slow weighs against it. Drained buckets are reused, so
 * top_ and the memo must be reset whenever the slot behind them changes.
 */
#include "bpe/rank_queue.hpp"

#include <algorithm>
#include <functional>

namespace quorvel {

void RankQueue::clear() {
  for (uint32_t id : ids_) {
    // Each id in ids_ still has a slot, so this lookup only finds it and never grows ids_ during
    // the loop.
    const uint32_t slot = slot_for(id);
    Bucket& b = buckets_[slot];
    b.pos.clear();
    b.head = 0;
    b.sorted = true;
    b.open = false;
    free_.push_back(slot);
    if (id < direct_.size()) direct_[id] = NO_SLOT;
  }
  slot_of_.clear();
  ids_.clear();
  side_.clear();
  memo_id_ = 0xFFFFFFFFu;
  ahead_ = 0xFFFFFFFFu;
  top_ = nullptr;
}

uint32_t RankQueue::slot_for_slow(uint32_t merged) {
  uint32_t* slot;
  if (merged < DIRECT_IDS) {
    if (merged >= direct_.size()) direct_.resize(std::min<size_t>(DIRECT_IDS, 2 * size_t{merged} + 1024), NO_SLOT);
    slot = &direct_[merged];
  } else {
    slot = &slot_of_.try_emplace(merged, NO_SLOT).first->second;
  }
  if (*slot == NO_SLOT) {
    if (free_.empty()) {
      *slot = static_cast<uint32_t>(buckets_.size());
      buckets_.emplace_back();  // may move the lists: the open one is found again
      top_ = nullptr;
    } else {
      *slot = free_.back();
      free_.pop_back();
    }
    ids_.push_back(merged);
    std::push_heap(ids_.begin(), ids_.end(), std::greater<uint32_t>());
    if (ids_.front() == merged) top_ = nullptr;  // a new smallest id
  }
  memo_id_ = merged;
  memo_slot_ = *slot;
  return *slot;
}

void RankQueue::release(uint32_t merged, uint32_t slot) {
  Bucket& b = buckets_[slot];
  b.pos.clear();
  b.head = 0;
  b.sorted = true;
  b.open = false;
  free_.push_back(slot);
  if (merged < DIRECT_IDS) {
    direct_[merged] = NO_SLOT;
  } else {
    slot_of_.erase(merged);
  }
  if (memo_id_ == merged) memo_id_ = 0xFFFFFFFFu;
  // This removes the front of the heap, so `merged` must be the smallest id in ids_.
  std::pop_heap(ids_.begin(), ids_.end(), std::greater<uint32_t>());
  ids_.pop_back();
  top_ = nullptr;
}

void RankQueue::push_out_of_order(Bucket& b, uint32_t merged, uint32_t pos) {
  if (b.open) {
    // Appending would break the ascending order of the unread part, which is not sorted again once
    // open.
    side_.push_back((uint64_t{merged} << 32) | pos);
    std::push_heap(side_.begin(), side_.end(), std::greater<uint64_t>());
    return;
  }
  b.sorted = false;
  b.pos.push_back(pos);
}

bool RankQueue::pop_slow(uint32_t& merged, uint32_t& pos) {
  const bool side = !side_.empty();
  // Side entries can outlast their id's bucket, so an empty ids_ does not mean an empty queue.
  if (ids_.empty()) {
    if (!side) return false;
  } else {
    const uint32_t id = ids_.front();
    const uint32_t slot = slot_for(id);
    Bucket& b = buckets_[slot];
    if (!b.open) {
      if (!b.sorted) std::sort(b.pos.begin() + static_cast<std::ptrdiff_t>(b.head), b.pos.end());
      b.sorted = true;
      b.open = true;
    }
    top_ = &b;
    top_id_ = id;
    top_slot_ = slot;
    // One comparison orders by id, then position: with id 5 at position 9 in the list, a side
    // entry (5, 7) goes first.
    const uint64_t key = (uint64_t{id} << 32) | b.pos[b.head];
    if (!side || key <= side_.front()) {
      merged = id;
      pos = b.pos[b.head];
      ahead_ = b.head + AHEAD < b.pos.size() ? b.pos[b.head + AHEAD] : 0xFFFFFFFFu;
      if (++b.head == b.pos.size()) release(id, slot);
      return true;
    }
  }
  std::pop_heap(side_.begin(), side_.end(), std::greater<uint64_t>());
  merged = static_cast<uint32_t>(side_.back() >> 32);
  pos = static_cast<uint32_t>(side_.back());
  side_.pop_back();
  ahead_ = 0xFFFFFFFFu;
  return true;
}

}  // namespace quorvel
