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
  void push(uint32_t merged, uint32_t pos);
  // The smallest (merged, pos) left, removed; false when empty.
  bool pop(uint32_t& merged, uint32_t& pos);
  // A position that a later pop is likely to return (the list entry a few places on), for
  // prefetching; all ones when there is none.
  uint32_t ahead() const { return ahead_; }

 private:
  struct Bucket {
    std::vector<uint32_t> pos;
    size_t head = 0;      // pos[0, head) are taken
    bool sorted = true;   // pos[head, end) ascending
    bool open = false;    // being read: an out-of-order push goes to the side heap instead
  };
  uint32_t slot_for(uint32_t merged);
  void release(uint32_t merged, uint32_t slot);

  std::vector<Bucket> buckets_;
  std::vector<uint32_t> free_;
  // merged id -> bucket: a direct table for ids below DIRECT_IDS (every real vocabulary),
  // a map above.
  static constexpr uint32_t DIRECT_IDS = uint32_t{1} << 22;
  static constexpr uint32_t NO_SLOT = 0xFFFFFFFFu;
  std::vector<uint32_t> direct_;
  absl::flat_hash_map<uint32_t, uint32_t> slot_of_;
  std::vector<uint32_t> ids_;    // min-heap of the merged ids that have a bucket
  std::vector<uint64_t> side_;   // min-heap of merged << 32 | pos
  uint32_t memo_id_ = 0xFFFFFFFFu;
  uint32_t memo_slot_ = 0;
  uint32_t ahead_ = 0xFFFFFFFFu;
};

}  // namespace quorvel
