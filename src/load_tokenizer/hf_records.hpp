// Hugging Face tokenizer.json records and the readers that fill them from a JsonReader,
// in the object or the array form that the file format allows for every record.
#pragma once
#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/interrupt.hpp"
#include "util/json.hpp"

namespace quorvel {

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
  bool single_word = false;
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
  std::optional<bool> use_regex;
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
  std::string left;  // Joined: the whole text
  std::string right;
};

// Record readers.
// Each reads one value at the reader's cursor into `out` and returns true, or returns
// false with the reader holding the refusal (see util/json.hpp).

// The model's vocabulary and merges stop early (Interrupted) when `interrupt` asks.
bool deserialize_tokenizer_json(JsonReader& r, TokenizerJson& out, Interrupt* interrupt = nullptr);
bool deserialize_model(JsonReader& r, Model& out, Interrupt* interrupt = nullptr);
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
bool split_merge_strings(std::vector<Merge> merges, std::vector<std::pair<std::string, std::string>>& out,
                         std::string& message);

}  // namespace quorvel
