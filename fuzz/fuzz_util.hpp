// Shared by the fuzz targets: the readers under test take paths, so each input is written
// to a file of its own in memory-backed /dev/shm (or $TMPDIR) first.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "input/decompress.hpp"
#include "input/input.hpp"

namespace quorvel::fuzz {

// A file named `name` that each call rewrites with the input.
inline const std::string& write_input(const char* name, const uint8_t* data, size_t size) {
  static const std::string path = [&] {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    return std::string(dir) + "/quorvel-fuzz-" + std::to_string(getpid()) + "-" + name;
  }();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || (size && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) std::abort();
  return path;
}

// What a reader gave: the bytes, or the error text. A piece reader that fails also tells
// the bytes before its fault that count (PieceReader::settled), which must not depend on
// how the file is read; == leaves them out (the whole-file reader has none).
struct Outcome {
  bool ok = false;
  std::string text;
  std::string before;
  bool operator==(const Outcome& o) const { return ok == o.ok && text == o.text; }
};

// Ends the process when two piece readers that failed disagree on the bytes before the fault.
inline void expect_same_before(const char* what, const Outcome& a, const Outcome& b) {
  if (a.ok || b.ok || a.before == b.before) return;
  std::fprintf(stderr, "%s disagree on the bytes before the fault: %zu against %zu bytes\n", what, a.before.size(),
               b.before.size());
  std::abort();
}

// Ends the process with a message when two readers disagree, so libFuzzer keeps the input.
inline void expect_same(const char* what, const Outcome& a, const Outcome& b) {
  if (a == b) return;
  std::fprintf(stderr, "%s disagree:\n  %s %.200s\n  %s %.200s\n", what, a.ok ? "bytes" : "error", a.text.c_str(),
               b.ok ? "bytes" : "error", b.text.c_str());
  std::abort();
}

// A reference decoder's refusals have texts of their own: against it, only whether the
// readers refused counts, and otherwise their bytes.
inline void expect_reference(const char* what, const std::optional<std::string>& reference, const Outcome& got) {
  expect_same(what, reference ? Outcome{true, *reference} : Outcome{false, "(refused)"},
              got.ok ? got : Outcome{false, "(refused)"});
}

// The whole-file reader.
inline Outcome read_whole(const std::string& path) {
  auto read = open_input_file(path);
  return read.ok() ? Outcome{true, std::string(read.value().view())} : Outcome{false, read.error().text};
}

// A piece reader read to its end.
inline Outcome read_pieces(IoResult<PieceReader> opened) {
  if (!opened.ok()) return {false, opened.error().text};
  ByteBlock out;
  for (;;) {
    auto n = opened.value().append_next(out, 4096);
    if (!n.ok()) return {false, n.error().text, std::string(out.view().substr(0, opened.value().settled()))};
    if (n.value() == 0) return {true, std::string(out.view())};
  }
}

// Runs read in order, as the file road joins them: their bytes, or the first error. Each
// run first decodes what it may ahead, as the file road lets runs not yet known to start
// at a member do.
inline Outcome read_runs(IoResult<std::vector<PieceReader>> opened) {
  if (!opened.ok()) return {false, opened.error().text};
  for (PieceReader& r : opened.value())
    if (r.readiness() == PieceReader::Readiness::Ahead) r.read_ahead(~uint64_t{0});
  std::string text;
  for (PieceReader& r : opened.value()) {
    ByteBlock out;
    for (;;) {
      auto n = r.append_next(out, 4096);
      if (!n.ok()) return {false, n.error().text, text + std::string(out.view().substr(0, r.settled()))};
      if (n.value() == 0) break;
    }
    text += out.view();
  }
  return {true, text};
}

}  // namespace quorvel::fuzz
