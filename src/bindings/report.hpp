// Loader errors reach Python as RuntimeError with the report's full text.
#pragma once
#include "bindings/python.hpp"
#include "util/error_report.hpp"

namespace quorvel::py {

// The report's notes become the exception's notes.
[[noreturn]] void raise_report(const ErrorReport& report);

}  // namespace quorvel::py
