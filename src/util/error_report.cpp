/*
 * Builds error reports as plain values and renders them as text. A report starts from a message,
 * an errno value or a lower error; add_report_context can then wrap it repeatedly, moving the
 * former message to the front of the causes. report_text prints the message, the causes and the
 * location, and leaves the notes out.
 */
#include "util/error_report.hpp"

#include <cstring>

namespace quorvel {

SourceLocation SourceLocation::from(const std::source_location& loc) {
  std::string_view file = loc.file_name();
#ifdef QUORVEL_SOURCE_ROOT
  // The prefix is removed only when the file name starts with exactly this text; any other name is
  // kept whole.
  constexpr std::string_view root = QUORVEL_SOURCE_ROOT;
  if (file.substr(0, root.size()) == root) file.remove_prefix(root.size());
#endif
  return SourceLocation{std::string(file), loc.line(), loc.column()};
}

std::string os_error_text(int errnum) {
  char buf[256];
  // The returned pointer may refer to a static string with buf left unused, so the text is read
  // through msg and never from buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);  // GNU form returns the text
  return std::string(msg) + " (os error " + std::to_string(errnum) + ")";
}

ErrorReport report_from_message(std::string message, std::source_location site) {
  return ErrorReport{std::move(message), {}, SourceLocation::from(site), {}};
}

ErrorReport report_with_context(std::string context, std::string lower_text, std::vector<std::string> lower_causes,
                                std::source_location site) {
  ErrorReport r{std::move(context), {}, SourceLocation::from(site), {}};
  r.causes.reserve(1 + lower_causes.size());
  r.causes.push_back(std::move(lower_text));
  for (auto& c : lower_causes) r.causes.push_back(std::move(c));
  return r;
}

ErrorReport report_from_io_error(int errnum, std::source_location site) {
  return ErrorReport{os_error_text(errnum), {}, SourceLocation::from(site), {}};
}

// Wrapping message "B" with causes "C" in the context "A" gives message "A" and causes "B", "C",
// so the immediate cause stays first.
ErrorReport add_report_context(ErrorReport report, std::string context) {
  std::vector<std::string> causes;
  causes.reserve(1 + report.causes.size());
  causes.push_back(std::move(report.message));
  for (auto& c : report.causes) causes.push_back(std::move(c));
  return ErrorReport{std::move(context), std::move(causes), std::move(report.location), std::move(report.notes)};
}

// Writes one cause, putting `first` before its first non-empty line and `rest` before
// every later non-empty line; empty lines stay empty.
static void write_indented(std::string& out, std::string_view text, std::string_view first, std::string_view rest) {
  bool at_line_start = true;
  size_t lines = 0;
  for (char ch : text) {
    if (ch == '\n') {
      out.push_back('\n');
      at_line_start = true;
      continue;
    }
    if (at_line_start) {
      out.append(lines == 0 ? first : rest);
      ++lines;
      at_line_start = false;
    }
    out.push_back(ch);
  }
}

std::string report_text(const ErrorReport& r) {
  std::string out = r.message;
  if (!r.causes.empty()) {
    out += "\n\nCaused by:";
    const bool numbered = r.causes.size() > 1;
    for (size_t i = 0; i < r.causes.size(); ++i) {
      out.push_back('\n');
      if (numbered) {
        std::string num = std::to_string(i);
        // The index is right-aligned in four columns and followed by ": ", so the prefix of cause
        // 0 is six characters wide and lines up with the six spaces put before its later lines.
        std::string first = std::string(num.size() < 4 ? 4 - num.size() : 0, ' ') + num + ": ";
        write_indented(out, r.causes[i], first, "      ");
      } else {
        write_indented(out, r.causes[i], "    ", "    ");
      }
    }
  }
  out += "\n\nLocation:\n    ";
  out += r.location.file;
  out += ':';
  out += std::to_string(r.location.line);
  out += ':';
  out += std::to_string(r.location.column);
  return out;
}

}  // namespace quorvel
