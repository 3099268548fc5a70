// The member chain: a regular .gz file of several members cut into runs where members seem
// to start, the runs decoded side by side with zlib and counted once the runs before them
// are known to end where they start (the argument is in gzip_members.cpp).
#pragma once
#include <cstddef>
#include <memory>
#include <optional>

#include "input/byte_block.hpp"
#include "input/decompress.hpp"
#include "input/io_error.hpp"

namespace quorvel {

// One run of a member chain: the file read whole, and the members from `pos` to `bound`.
struct PieceReader::Gzip {
  std::shared_ptr<const ByteBlock> file;
  size_t pos = 0;
  bool done = false;
  // The run's members, decoded on its first read and handed out from `cursor` in pieces.
  ByteBlock member;
  size_t cursor = 0;
  bool ended = false;
  std::shared_ptr<MemberChain> chain;
  size_t run = 0;
  size_t bound = 0;  // the next run's start, or the file's end
  bool chain_read = false;
  std::optional<IoError> failure;  // after the bytes decoded before it

  // Appends up to `want` bytes of `member` from `cursor` on.
  size_t hand_out(ByteBlock& out, size_t want);
  // Decodes the run's members up to the next run's start on its first read, and hands
  // them out once the runs before it are known to end where it starts.
  IoResult<size_t> next(ByteBlock& out, size_t want);
  // Appends the next member's data; 0 at the end of the file. `end`: where the members
  // being read end as far as is known (the file's end, or the run's bound), for the
  // guess of the room a member needs.
  IoResult<size_t> next_member(ByteBlock& out, size_t end);
};

}  // namespace quorvel
