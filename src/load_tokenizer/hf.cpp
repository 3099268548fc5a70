#include "load_tokenizer/hf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/utf8.hpp"

namespace quorvel {

JsonResult<TokenizerJson> parse_tokenizer_json(std::string_view text) {
  if (text.size() >= (uint64_t{1} << 32)) {
    JsonReadError e;
    e.description = "Only support JSON less than 4 GB, the input JSON is too large here, len is " +
                    std::to_string(text.size());
    return e;
  }
  // An invalid sequence anywhere decides the outcome whatever the reading would give.
  const Utf8Check utf8 = validate_utf8(text);
  if (!utf8.valid) return make_json_read_error(text, utf8.valid_up_to, "Invalid UTF-8 characters in json");
  JsonReader r(text);
  TokenizerJson out;
  if (!deserialize_tokenizer_json(r, out) || !r.finish()) return r.error();
  return out;
}

ErrorReport tokenizer_json_parse_error(JsonReadError err) {
  return report_from_message("Failed to parse tokenizer JSON: " + json_read_error_text(err));
}

namespace {

// The whole file, or the text of the I/O failure that stopped reading it.
struct FileBytes {
  char* data = nullptr;
  size_t size = 0;
  size_t capacity = 0;
  ~FileBytes() { std::free(data); }
  bool grow_to(size_t cap) {
    void* p = std::realloc(data, cap ? cap : 1);
    if (!p) return false;
    data = static_cast<char*>(p);
    capacity = cap;
    return true;
  }
};

constexpr const char* OUT_OF_MEMORY_TEXT = "out of memory";

// Returns the empty string on success, else the display text of the failure.
std::string read_whole_file(const std::string& path, FileBytes& buf) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error_text(errno);
  std::string failure;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    if (static_cast<uint64_t>(st.st_size) > SIZE_MAX / 2 ||
        !buf.grow_to(static_cast<size_t>(st.st_size))) {
      failure = OUT_OF_MEMORY_TEXT;
    }
  }
  while (failure.empty()) {
    if (buf.size == buf.capacity) {
      // Full (or sized 0): probe for more before growing, so an exactly sized buffer
      // needs no second reservation.
      char probe[4096];
      ssize_t n = ::read(fd, probe, sizeof probe);
      if (n < 0) {
        if (errno == EINTR) continue;
        failure = os_error_text(errno);
        break;
      }
      if (n == 0) break;
      const size_t need = buf.size + static_cast<size_t>(n);
      size_t cap = buf.capacity < SIZE_MAX / 4 ? buf.capacity * 2 : need;
      if (cap < need) cap = need;
      if (cap < 65536) cap = 65536;
      if (!buf.grow_to(cap)) {
        failure = OUT_OF_MEMORY_TEXT;
        break;
      }
      std::memcpy(buf.data + buf.size, probe, static_cast<size_t>(n));
      buf.size = need;
      continue;
    }
    size_t want = buf.capacity - buf.size;
    if (want > (size_t{1} << 30)) want = size_t{1} << 30;
    ssize_t n = ::read(fd, buf.data + buf.size, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = os_error_text(errno);
      break;
    }
    if (n == 0) break;
    buf.size += static_cast<size_t>(n);
  }
  ::close(fd);
  return failure;
}

}  // namespace

Result<TokenizerJson> read_tokenizer_json(std::string_view path) {
  const std::string shown = utf8_lossy(path);
  if (path.find('\0') != std::string_view::npos) {
    return report_with_context("Failed to read " + shown,
                               "file name contained an unexpected NUL byte");
  }
  JsonResult<TokenizerJson> parsed = JsonReadError{};
  {
    FileBytes buf;
    std::string failure = read_whole_file(std::string(path), buf);
    if (!failure.empty()) return report_with_context("Failed to read " + shown, std::move(failure));
    parsed = parse_tokenizer_json(std::string_view(buf.data ? buf.data : "", buf.size));
  }
  if (!parsed.ok()) {
    return add_report_context(tokenizer_json_parse_error(std::move(parsed.error())),
                              "Failed to parse " + shown);
  }
  return std::move(parsed.value());
}

ErrorReport loader_error(std::string message) { return report_from_message(std::move(message)); }

ErrorReport loader_error(std::string context, std::string lower_text) {
  return report_with_context(std::move(context), std::move(lower_text));
}

ErrorReport unsupported_token_id(uint64_t id) {
  return loader_error("Unsupported token id " + std::to_string(id) +
                             ": token ids must be below " +
                             std::to_string(MAX_TOKEN_ID_EXCLUSIVE));
}

void place_added_tokens(Vocab& table, const std::vector<AddedToken>& added_tokens) {
  for (const AddedToken& t : added_tokens) {
    if (t.content.empty()) continue;  // never matched, so it claims no id either
    if (t.id >= table.size()) table.resize(static_cast<size_t>(t.id) + 1);
    if (table[t.id].empty()) table[t.id] = SharedBytes(t.content);
  }
}

}  // namespace quorvel
