// The member chain: a regular .gz file of several members cut into runs where members seem
// to start, each run decoded as a stream with zlib and counted once the runs before it are
// known to end where it starts (the argument is in gzip_members.cpp).
#pragma once
#include <cstddef>
#include <memory>
#include <optional>

#include "input/byte_block.hpp"
#include "input/decompress.hpp"
#include "input/gzip_stream.hpp"
#include "input/io_error.hpp"

namespace quorvel {

// One run of a member chain: the members from its start up to the next run's start (its
// bound), decoded as a stream; before the run is confirmed, into `ahead`, at most about
// `ahead_limit` bytes. Its decoder is made at its first decode and freed at its end or
// fault, or once the run turns out to give nothing.
struct PieceReader::Gzip final : input_detail::RunBound {
  Gzip(std::shared_ptr<MemberChain> chain, size_t run, std::shared_ptr<const input_detail::UniqueFd> fd,
       uint64_t start, uint64_t bound, uint64_t ahead_limit);
  void settle(bool ends_there) override;

  // Readiness as PieceReader::readiness() gives it.
  Readiness readiness() const;
  // Decodes up to about `most` bytes more ahead, within the limit, or to the run's end or
  // fault.
  void read_ahead(uint64_t most);
  uint64_t ahead_held() const { return ahead.size() - cursor; }
  // The next bytes of a confirmed run; waits for the runs before it first.
  IoResult<size_t> next(ByteBlock& out, size_t want);

  std::shared_ptr<MemberChain> chain;
  size_t run;
  std::shared_ptr<const input_detail::UniqueFd> fd;  // the file, read from `start`
  uint64_t start;
  std::unique_ptr<StreamDecoder> decoder;  // refers to this object as its bound
  uint64_t ahead_limit;
  ByteBlock ahead;
  size_t cursor = 0;                // of `ahead`: what was handed out
  bool ended = false;               // the decoder gave its last byte
  std::optional<IoError> failure;   // after the bytes decoded before it

 private:
  // Decodes up to `want` bytes into out; records the end or the fault.
  void decode(ByteBlock& out, size_t want);
};

}  // namespace quorvel
