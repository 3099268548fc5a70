// Loader errors as values: a message, a chain of causes and the source location that
// raised it. Only the Python boundary turns a report into an exception.
#pragma once
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel {

struct SourceLocation {
  std::string file;  // project-relative path, e.g. "src/load_tokenizer/hf.cpp"
  uint32_t line = 0;
  uint32_t column = 0;
  static SourceLocation from(const std::source_location& loc);
};

// The display text of an operating-system failure: "{} (os error {})".
std::string os_error_text(int errnum);

struct ErrorReport {
  std::string message;
  std::vector<std::string> causes;  // immediate cause first
  SourceLocation location;
  // Help beside the error (which file, which loader would read it), kept out of the text:
  // the Python boundary adds them as the exception's notes.
  std::vector<std::string> notes;
};

ErrorReport report_from_message(std::string message, std::source_location site = std::source_location::current());
// Context over a lower error's display text (and that error's own causes).
ErrorReport report_with_context(std::string context, std::string lower_text, std::vector<std::string> lower_causes = {},
                                std::source_location site = std::source_location::current());
ErrorReport report_from_io_error(int errnum, std::source_location site = std::source_location::current());
// Keeps the old report's location and notes: the context does not move where the error arose.
ErrorReport add_report_context(ErrorReport report, std::string context);
std::string report_text(const ErrorReport& report);

// A value or the error that explains why there is none (a report by default).
template <class T, class E = ErrorReport>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E err) : v_(std::in_place_index<1>, std::move(err)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  E& error() { return std::get<1>(v_); }
  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

}  // namespace quorvel
