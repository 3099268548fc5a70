// The zstd readers: frames decoded in order by libzstd's streaming decoder, and a regular
// file's frames cut into runs (found from frame and block headers) that decode side by side.
#pragma once
#include <memory>

#include "input/decompress.hpp"
#include "input/file_read.hpp"
#include "input/io_error.hpp"

namespace quorvel::input_detail {

// The stream decoder of the zstd file open at `fd`; a read of a pipe or device waits for
// its data only while `cancel` is not set.
IoResult<std::unique_ptr<StreamDecoder>> zstd_stream_decoder(UniqueFd fd, const ReadCancel* cancel = nullptr);

}  // namespace quorvel::input_detail
