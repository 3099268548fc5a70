/*
 * Takes a tokenizer.json from path to parsed record, and holds the error and vocabulary helpers
 * that the model builders call. Reading a file runs the text parser on its bytes; if that fails,
 * the same bytes are classified for a hint, which ends up as a note on the report. Interrupts are
 * polled between the stages, and the interrupt is also handed down to the file read and the record
 * parser.
 */
#include "load_tokenizer/hf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "input/file_read.hpp"
#include "input/input.hpp"
#include "load_tokenizer/file_kind.hpp"
#include "util/utf8.hpp"

namespace quorvel {

JsonResult<TokenizerJson> parse_tokenizer_json(std::string_view text, Interrupt* interrupt) {
  // Tested before the UTF-8 scan, so an oversized text costs no pass over its bytes; 4294967295
  // bytes is the largest size accepted.
  if (text.size() >= (uint64_t{1} << 32)) {
    JsonReadError e;
    e.description =
        "Only support JSON less than 4 GB, the input JSON is too large here, len is " + std::to_string(text.size());
    return e;
  }
  // An invalid sequence anywhere decides the outcome whatever the reading would give.
  const Utf8Check utf8 = validate_utf8(text);
  if (!utf8.valid) return make_json_read_error(text, utf8.valid_up_to, "Invalid UTF-8 characters in json");
  check_interrupt(interrupt);
  JsonReader r(text);
  TokenizerJson out;
  // finish() runs only once the record has been read; whichever step fails, its error is taken
  // from the reader.
  if (!deserialize_tokenizer_json(r, out, interrupt) || !r.finish()) return r.error();
  return out;
}

ErrorReport tokenizer_json_parse_error(JsonReadError err) {
  return report_from_message("Failed to parse tokenizer JSON: " + json_read_error_text(err));
}

Result<TokenizerJson> read_tokenizer_json(std::string_view path, Interrupt* interrupt) {
  const std::string shown = utf8_lossy(path);
  // Starts as an error only because it must outlive the block below, which assigns the real
  // result.
  JsonResult<TokenizerJson> parsed = JsonReadError{};
  std::optional<std::string> hint;
  {
    const ReadCancel cancel(interrupt);  // a pipe's wait (for its writer too) sees Ctrl-C
    auto read = read_file(path, false, &cancel);
    if (!read.ok()) return report_with_context("Failed to read " + shown, std::move(read.error().text));
    check_interrupt(interrupt);
    parsed = parse_tokenizer_json(read.value().view(), interrupt);
    // The hint needs the file's bytes, so it is worked out before `read` goes out of scope.
    if (!parsed.ok()) hint = tokenizer_json_hint(read.value().view());
  }
  if (!parsed.ok()) {
    ErrorReport error =
        add_report_context(tokenizer_json_parse_error(std::move(parsed.error())), "Failed to parse " + shown);
    if (hint) error.notes.push_back(std::move(*hint));
    return error;
  }
  return std::move(parsed.value());
}

// Validates the text again, since a parse error does not carry the UTF-8 verdict; this runs only
// after a failure.
std::optional<std::string> tokenizer_json_hint(std::string_view text) {
  return file_kind_hint(guess_tokenizer_file_kind(text, validate_utf8(text).valid), false);
}

ErrorReport loader_error(std::string message) { return report_from_message(std::move(message)); }

ErrorReport loader_error(std::string context, std::string lower_text) {
  return report_with_context(std::move(context), std::move(lower_text));
}

ErrorReport unsupported_token_id(uint64_t id) {
  return loader_error("Unsupported token id " + std::to_string(id) + ": token ids must be below " +
                      std::to_string(MAX_TOKEN_ID_EXCLUSIVE));
}

// Ids must be bounded beforehand, as load_hf_bpe does, because the table grows to whatever id it
// meets. With 5 entries, id 7 lengthens it to 8 and leaves 5 and 6 empty.
void place_added_tokens(Vocab& table, const std::vector<AddedToken>& added_tokens) {
  for (const AddedToken& t : added_tokens) {
    if (t.content.empty()) continue;  // never matched, so it claims no id either
    if (t.id >= table.size()) table.resize(static_cast<size_t>(t.id) + 1);
    if (table[t.id].empty()) table[t.id] = SharedBytes(t.content);
  }
}

}  // namespace quorvel
