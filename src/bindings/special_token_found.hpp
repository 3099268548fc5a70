// The module's exception for the forbidden-pattern scan.
#pragma once
#include <cstdint>
#include <vector>

#include "bindings/python.hpp"

namespace quorvel::py {

// The process's SpecialTokenFound type, created on first use (a refusal of the
// interpreter is an internal error).
PyObject* create_special_token_found();

// Raises SpecialTokenFound whose single argument is the list of `indices` (ascending).
[[noreturn]] void raise_special_token_found(const std::vector<uint64_t>& indices);

}  // namespace quorvel::py
