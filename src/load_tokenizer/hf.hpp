// Hugging Face tokenizer.json: its records, reading them from a path or from memory,
// and building a byte-level BPE Tokenizer from them.
#pragma once
#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bpe/tokenizer.hpp"
#include "util/error_report.hpp"
#include "util/json.hpp"

namespace quorvel {

// ---- records ----

// The `model` member. `vocab` keeps no order; a key given twice keeps its later id.
struct Model {
  std::string type = "BPE";
  absl::flat_hash_map<std::string, uint32_t> vocab;
  std::vector<std::pair<std::string, std::string>> merges;  // (left, right), file order
  bool byte_fallback = false;
  bool ignore_merges = false;
  std::optional<std::string> unk_token;
  bool fuse_unk = false;
};

struct AddedToken {
  uint32_t id = 0;
  std::string content;
  bool special = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = false;
};

// Two independent optional texts: a pattern may carry both, one or none.
struct PatternJson {
  std::optional<std::string> regex;   // key `Regex`
  std::optional<std::string> string;  // key `String`
};

// One node of the pre_tokenizer tree, whatever its type.
struct PreTokenizerJson {
  std::string type;
  std::vector<PreTokenizerJson> pretokenizers;
  std::optional<PatternJson> pattern;
  std::optional<std::string> replacement;
  std::optional<std::string> prepend_scheme;
  std::optional<bool> add_prefix_space;
  std::optional<bool> split;
  std::optional<std::string> behavior;
};

// One node of the normalizer tree, whatever its type.
struct NormalizerJson {
  std::string type;
  std::vector<NormalizerJson> normalizers;
  std::optional<std::string> prepend;
  std::optional<PatternJson> pattern;
  std::optional<std::string> content;
  std::optional<bool> strip_left;
  std::optional<bool> strip_right;
  std::optional<std::string> precompiled_charsmap;
};

struct TokenizerJson {
  Model model;
  std::vector<AddedToken> added_tokens;
  std::optional<PreTokenizerJson> pre_tokenizer;
  std::optional<NormalizerJson> normalizer;
};

// One entry of `merges` as written: a two-string array, or one string to split at its
// first space.
struct Merge {
  enum Form : uint8_t { Pair, Joined };
  Form form = Pair;
  std::string left;   // Joined: the whole text
  std::string right;
};

// ---- record readers ----
// Each reads one value at the reader's cursor into `out` and returns true, or returns
// false with the reader holding the refusal (see util/json.hpp).

std::string default_model_type();
bool deserialize_tokenizer_json(JsonReader& r, TokenizerJson& out);
bool deserialize_model(JsonReader& r, Model& out);
bool deserialize_added_token(JsonReader& r, AddedToken& out);
bool deserialize_pattern(JsonReader& r, PatternJson& out);
bool deserialize_pre_tokenizer(JsonReader& r, PreTokenizerJson& out);
bool deserialize_normalizer(JsonReader& r, NormalizerJson& out);
// One element of `merges`, buffered and tried as a Pair, then as Joined; a value that is
// neither is refused with merge_variant_error() (after the close attempt of the list).
bool deserialize_merge(JsonReader& r, Merge& out);
std::string merge_variant_error();
// Joined entries split at their first space. False with `message` set ("invalid merge
// entry: {:?}") at the first Joined entry without a space.
bool split_merge_strings(std::vector<Merge> merges,
                         std::vector<std::pair<std::string, std::string>>& out,
                         std::string& message);

// ---- whole texts ----

// Parses one tokenizer.json text: the size limit, the UTF-8 check, the record, and only
// whitespace after it.
JsonResult<TokenizerJson> parse_tokenizer_json(std::string_view text);
// "Failed to parse tokenizer JSON: {}" over the error's text, located in this loader.
ErrorReport tokenizer_json_parse_error(JsonReadError err);
// Reads the file at `path` (raw file-system bytes) whole and parses it. Failures:
// "Failed to read {}" over the I/O error, "Failed to parse {}" over the parse report.
Result<TokenizerJson> read_tokenizer_json(std::string_view path);

// ---- the byte-level BPE builder ----
// A model with byte_fallback set belongs to the SentencePiece builder instead: callers
// that choose the builder look at `json.model.byte_fallback`.

// Ids are refused from this value up: the vocabulary table holds one entry per id up to
// the largest, so a single huge id would demand gigabytes, and the all-ones id means "no
// merge" to the merge loops.
inline constexpr uint32_t MAX_TOKEN_ID_EXCLUSIVE = uint32_t{1} << 24;

// The complete byte-level BPE Tokenizer of a "BPE" model without byte fallback: its
// vocabulary and merges, byte remapping, pretokenizer kind, NFC flag, ignore_merges and
// added tokens. Reads `json` without changing it.
Result<Tokenizer> load_hf_bpe(const TokenizerJson& json);

// The bytes a byte-level token text stands for: one byte per character when every
// character is one of the 256 byte-level characters, else the text's own UTF-8 bytes.
std::string decode_byte_level_token(std::string_view text);

// Gives each added token's id its content (raw UTF-8) when that entry is empty,
// lengthening the table as needed; vocabulary entries and earlier added tokens win.
// Added tokens with empty content are dropped: they neither lengthen the table nor match.
void place_added_tokens(Vocab& table, const std::vector<AddedToken>& added_tokens);

// True for "NFC" or a Sequence holding one at any depth; refuses every other type.
Result<bool> detect_nfc_normalizer(const NormalizerJson& node);

// The fast pretokenizer for the tree's Split regexes (R50k when there is no tree, or a
// lone ByteLevel without any).
Result<PretokenizerKind> recognize_pretokenizer_kind(const std::optional<PreTokenizerJson>& pre_tokenizer);
// Appends the Regex strings of the subtree in depth-first document order.
void collect_split_regexes(const PreTokenizerJson& node, std::vector<std::string_view>& out);

}  // namespace quorvel
