// The one mapping of the file roads' input errors to Python exceptions.
#pragma once
#include <string_view>

#include "input/io_error.hpp"

namespace quorvel::py {

// Raises OSError for a file that cannot be opened or read, ValueError for a document that
// cannot be read from it; the message is `prefix` followed by the error's own message.
[[noreturn]] void raise_input_error(const InputError& error, std::string_view prefix = {});

}  // namespace quorvel::py
