// Hugging Face tokenizer.json: reading a whole text or file into its records, and what the
// BPE builder (hf_bpe) and the SentencePiece builder (hf_sentencepiece) share. The
// loader's refusals name this file as their location, whichever builder finds them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bpe/tokenizer.hpp"
#include "load_tokenizer/hf_records.hpp"
#include "platform/interrupt.hpp"
#include "util/error_report.hpp"
#include "util/json.hpp"

namespace quorvel {

// Parses one tokenizer.json text: the size limit, the UTF-8 check, the record, and only
// whitespace after it. Stops early (Interrupted) when `interrupt` asks, as the readers
// below and the builders (hf_bpe, hf_sentencepiece) do.
JsonResult<TokenizerJson> parse_tokenizer_json(std::string_view text, Interrupt* interrupt = nullptr);
// "Failed to parse tokenizer JSON: {}" over the error's text, located in this loader.
ErrorReport tokenizer_json_parse_error(JsonReadError err);
// Reads the file at `path` (raw file-system bytes) whole and parses it. Failures:
// "Failed to read {}" over the I/O error, "Failed to parse {}" over the parse report.
// The parse failure of a file says, as a note, which loader reads it when the file looks
// like a rank file or is compressed.
Result<TokenizerJson> read_tokenizer_json(std::string_view path, Interrupt* interrupt = nullptr);
// That note for a text that did not parse, if any.
std::optional<std::string> tokenizer_json_hint(std::string_view text);

// Shared by the builders.

// Ids are refused from this value up: the vocabulary table holds one entry per id up to
// the largest, so a single huge id would demand gigabytes, and the all-ones id means "no
// merge" to the merge loops.
inline constexpr uint32_t MAX_TOKEN_ID_EXCLUSIVE = uint32_t{1} << 24;

// "Unsupported token id {}: token ids must be below {}".
ErrorReport unsupported_token_id(uint64_t id);
// A refusal of the loader, located in this file.
ErrorReport loader_error(std::string message);
// The same over a lower error's display text.
ErrorReport loader_error(std::string context, std::string lower_text);

// Gives each added token's id its content (raw UTF-8) when that entry is empty,
// lengthening the table as needed; vocabulary entries and earlier added tokens win.
// Added tokens with empty content are dropped: they neither lengthen the table nor match.
void place_added_tokens(Vocab& table, const std::vector<AddedToken>& added_tokens);

}  // namespace quorvel
