#include "input/file_read.hpp"

#include <sys/stat.h>

namespace quorvel::input_detail {

IoResult<ByteBlock> read_whole_file(const UniqueFd& fd, bool from_start) {
  ByteBlock block;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) block.reserve_extra(static_cast<size_t>(st.st_size) + 1);
  for (;;) {
    if (block.capacity() == block.size()) block.reserve_extra(65536);
    uint8_t* const to = block.data() + block.size();
    const size_t room = block.capacity() - block.size();
    const ssize_t n = from_start ? ::pread(fd.get(), to, room, static_cast<off_t>(block.size()))
                                 : ::read(fd.get(), to, room);
    if (n == 0) return block;
    if (n > 0) {
      block.set_size(block.size() + static_cast<size_t>(n));
    } else if (errno != EINTR) {
      return IoError::from_errno(errno);
    }
  }
}

}  // namespace quorvel::input_detail
