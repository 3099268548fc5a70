// Loader errors reach Python as RuntimeError with the report's full text.
#pragma once
#include "bindings/python.hpp"
#include "util/error_report.hpp"

namespace quorvel::py {

[[noreturn]] inline void raise_report(const ErrorReport& report) { raise(PyExc_RuntimeError, report_text(report)); }

}  // namespace quorvel::py
