/*
 * Sets a RuntimeError from a report, attaches its notes to that pending exception, then throws
 * ErrorAlreadySet.
 */
#include "bindings/report.hpp"

#include "bindings/convert.hpp"

namespace quorvel::py {

void raise_report(const ErrorReport& report) {
  set_error_text(PyExc_RuntimeError, report_text(report));
  for (const std::string& note : report.notes) add_note(note);
  throw_error_set();
}

}  // namespace quorvel::py
