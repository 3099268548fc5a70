// Failures of reading input files, as values. The text is what users see: for errors of
// the operating system "{message} (os error {number})", for the decoders their own text
// (for example "invalid gzip header" or "incomplete frame").
#pragma once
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
class [[nodiscard]] IoResult {
 public:
  IoResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  IoResult(IoError err) : v_(std::in_place_index<1>, std::move(err)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  IoError& error() { return std::get<1>(v_); }
  const IoError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, IoError> v_;
};

}  // namespace quorvel
