// Failures of reading input files, as values. The text is what users see: for errors of
// the operating system "{message} (os error {number})", for the decoders their own text
// (for example "invalid gzip header" or "incomplete frame").
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "util/error_report.hpp"

namespace quorvel {

struct IoError {
  std::string text;
  int os_errno = 0;  // the error number when the operating system reported it, else 0

  static IoError from_errno(int errnum) { return IoError{os_error_text(errnum), errnum}; }
  static IoError message(std::string text) { return IoError{std::move(text), 0}; }
};

template <class T>
using IoResult = Result<T, IoError>;

// A failure of the input that the caller reports to the user: an input file that cannot
// be opened or read (OSError, "{path}: {error text}") or a document that cannot be read
// from it (ValueError, "{path}: line {line}: {reason}").
struct InputError {
  enum class Kind : uint8_t { OsError, ValueError };
  Kind kind = Kind::ValueError;
  std::string message;
};

template <class T>
using InputResult = Result<T, InputError>;

}  // namespace quorvel
