// The priority queue of the merge loop for long pieces: (merged id, position) pairs, the
// smallest first. A binary heap of one entry per pair costs a cache miss per level on
// pieces of a megabyte; here positions are kept in one list per merged id, each list is
// sorted once when its id becomes the smallest and is then read front to back.
#pragma once
#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel {

// One position of a long piece in the queue loop: what a merge reads and writes of it,
// on one cache line.
struct MergeNode {
  uint32_t sym;
  uint32_t next;
  uint32_t prev;
  uint32_t merged;  // merged id of the pair (this, next), NO_MERGE when none
};

class RankQueue {
 public:
  // Empties the queue; list capacity is kept for the next piece.
  void clear();
  void push(uint32_t merged, uint32_t pos) {
    Bucket& b = buckets_[slot_for(merged)];
    if (!b.pos.empty() && pos < b.pos.back()) {
      push_out_of_order(b, merged, pos);
      return;
    }
    b.pos.push_back(pos);
  }
  // The smallest (merged, pos) left, removed; false when empty.
  bool pop(uint32_t& merged, uint32_t& pos) {
    // Fast path: the open list of the smallest id, no side entries.
    if (top_ != nullptr && side_.empty()) {
      Bucket& b = *top_;
      merged = top_id_;
      pos = b.pos[b.head];
      ahead_ = b.head + AHEAD < b.pos.size() ? b.pos[b.head + AHEAD] : 0xFFFFFFFFu;
      if (++b.head == b.pos.size()) release(top_id_, top_slot_);
      return true;
    }
    return pop_slow(merged, pos);
  }
  // A position that a later pop is likely to return (the list entry a few places on), for
  // prefetching; all ones when there is none.
  uint32_t ahead() const { return ahead_; }

 private:
  struct Bucket {
    std::vector<uint32_t> pos;
    size_t head = 0;     // pos[0, head) are taken
    bool sorted = true;  // pos[head, end) ascending
    bool open = false;   // being read: an out-of-order push goes to the side heap instead
  };
  // How far ahead in a list ahead() looks: far enough for a cache miss to land before the
  // pop that needs it. 8 MB of random digits (r50k), cold, MB/s: 1 -> 4.0, 4 -> 5.6,
  // 8 -> 6.4, 16 -> 6.2.
  static constexpr size_t AHEAD = 8;

  uint32_t slot_for(uint32_t merged) {
    if (merged == memo_id_) return memo_slot_;
    if (merged < direct_.size() && direct_[merged] != NO_SLOT) {
      memo_id_ = merged;
      memo_slot_ = direct_[merged];
      return memo_slot_;
    }
    return slot_for_slow(merged);
  }
  uint32_t slot_for_slow(uint32_t merged);
  void push_out_of_order(Bucket& b, uint32_t merged, uint32_t pos);
  bool pop_slow(uint32_t& merged, uint32_t& pos);
  void release(uint32_t merged, uint32_t slot);

  std::vector<Bucket> buckets_;
  std::vector<uint32_t> free_;
  // merged id -> bucket: a direct table for ids below DIRECT_IDS (every real vocabulary),
  // a map above.
  static constexpr uint32_t DIRECT_IDS = uint32_t{1} << 22;
  static constexpr uint32_t NO_SLOT = 0xFFFFFFFFu;
  std::vector<uint32_t> direct_;
  absl::flat_hash_map<uint32_t, uint32_t> slot_of_;
  std::vector<uint32_t> ids_;   // min-heap of the merged ids that have a bucket
  std::vector<uint64_t> side_;  // min-heap of merged << 32 | pos
  uint32_t memo_id_ = 0xFFFFFFFFu;
  uint32_t memo_slot_ = 0;
  uint32_t ahead_ = 0xFFFFFFFFu;
  // The list of the smallest id once it is open, while that id stays the smallest.
  Bucket* top_ = nullptr;
  uint32_t top_id_ = 0;
  uint32_t top_slot_ = 0;
};

}  // namespace quorvel
