// Id blocks that the chunks of a call hand back once their ids are copied out, for the
// later chunks of the call and, within a limit, for the next call (through kept_blocks(),
// under the one budget of memory kept between calls).
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "bpe/id_buffer.hpp"

namespace quorvel {

// Id blocks of at most this many ids in all are kept, once a call's chunks are all
// encoded, for the chunks of the next call; the others are given back. 6.5 MB batches at
// eight threads (about seven 1 MiB blocks) ran 4-5% slower keeping none (median of 9
// paired runs); on a 200 MB batch the peak above the input was 290, 304 and 312 MB
// keeping 0, 2^22 and 2^24 ids (189 MB of ids).
inline constexpr uint64_t KEPT_SPARE_IDS = uint64_t{1} << 22;

// A call of at least this many input bytes carries no spare blocks to the next call, and
// keeps none of more than twice the ids a chunk asks for. Both were held at its end
// beside all of its ids, the workers' tables and the first call's import of awkward,
// which is when the process peaks. A 200 MB batch (cl100k, 4 KB documents, eight
// threads, first call of a fresh process; peak above the ids, over the ids; alternating
// runs): 1.55-1.60 (median 1.56, 9 runs) carrying and keeping them; 1.47-1.59 (median
// 1.50, 5 runs) not carrying, the rest being the head chunks' large blocks reused by the
// small chunks at the end; 1.47-1.49 (median 1.48, 9 runs) with neither. Only the next
// large call gains from carried blocks: back-to-back calls of 70 MB took 6.2-7.4K page
// faults each against 2.7-4.0K, and their time per call, paired, 0.83-1.24 (median 1.07,
// 16 pairs) of carrying; 140 MB calls 0.90-1.11 (median 1.07, 4 pairs). Smaller calls,
// where the spares pay (see KEPT_SPARE_IDS), keep both.
inline constexpr uint64_t CARRY_SPARES_BELOW_BYTES = uint64_t{1} << 27;

// Frees a block the call is done with and gives its pages back at once.
void drop_id_block(IdBuffer&& ids);

// Blocks whose ids have been copied out. Later chunks write into them instead of fresh memory, which the kernel would first have
// to clear page by page. Blocks holding KEPT_SPARE_IDS in all are kept, and past that at
// most `limit` blocks: when one slow chunk holds up the in-order copy, the chunks finished
// behind it each hold a block, and keeping all of them once they are copied made the peak
// of a large batch about half as much again as its ids. Once no chunk is left to take
// one, only KEPT_SPARE_IDS of them are kept (for the next call), none after a large call.
class SpareIdBlocks {
 public:
  // `large`: a call of CARRY_SPARES_BELOW_BYTES input bytes or more.
  SpareIdBlocks(size_t limit, bool large);
  SpareIdBlocks(const SpareIdBlocks&) = delete;
  SpareIdBlocks& operator=(const SpareIdBlocks&) = delete;

  void put(IdBuffer&& b);
  // The smallest block of at least `want` ids, or none: a block too small would be dropped
  // by the chunk, and the next chunks (the planner's chunks shrink towards the end) may
  // still fit it.
  IdBuffer take(uint64_t want);
  // No chunk takes a block any more: keeps at most what the next call may have, the
  // largest blocks first (those the head chunks of the next call need), and drops the rest.
  void close();
  // Keeps blocks for the next call in kept_blocks(), the largest first, as far as the limit
  // allows (whatever their size: the next call's chunks may be as small), and returns the
  // others.
  std::vector<IdBuffer> carry_over();
  // The capacities of the blocks kept now.
  uint64_t kept_ids();

 private:
  uint64_t carry_ids() const { return large_ ? 0 : KEPT_SPARE_IDS; }

  std::mutex lock_;
  std::vector<IdBuffer> blocks_;
  size_t limit_;
  bool large_;
  uint64_t kept_ids_ = 0;
  uint64_t max_ids_ = UINT64_MAX;
};

}  // namespace quorvel
