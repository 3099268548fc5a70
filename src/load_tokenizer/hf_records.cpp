#include "load_tokenizer/hf_records.hpp"

#include <string_view>

#include "util/debug_quote.hpp"

namespace quorvel {

namespace {

// ---- the common shape of every record: object form or array form ----

struct FieldSpec {
  std::string_view name;
  bool required;
  bool repeats = false;  // every occurrence is read; the others refuse a second one
};

struct RecordSpec {
  std::string_view expecting;    // "struct Model"
  std::string_view length_text;  // "struct Model with 5 elements"
  const FieldSpec* fields;
  size_t count;
  // Fields past `count` are read from the object form only, so the sequence form keeps
  // its length and the texts that name it.
  size_t object_only = 0;
};

int find_field(const RecordSpec& spec, std::string_view key) {
  for (size_t i = 0; i < spec.count + spec.object_only; ++i) {
    if (spec.fields[i].name == key) return static_cast<int>(i);
  }
  return -1;
}

// Reads one record: `read_field(i)` reads the value of field i at the cursor. Unknown
// keys are skipped, a field may come once unless it repeats, required fields are checked
// at the closing brace in declaration order; the array form takes the fields by position.
template <class ReadField>
bool read_record(JsonReader& r, const RecordSpec& spec, ReadField&& read_field) {
  const int c = r.peek();
  if (c == '{') {
    r.bump();
    if (!r.enter()) return false;
    bool seen[9] = {};
    bool first = true;
    std::string key;
    for (;;) {
      const int k = r.next_key(first, key);
      if (k < 0) return false;
      if (k == 0) break;
      const int f = find_field(spec, key);
      if (f >= 0 && seen[f] && !spec.fields[f].repeats) {
        return r.fail_record("duplicate field `" + std::string(spec.fields[f].name) + "`");
      }
      if (!r.colon()) return false;
      if (f < 0) {
        if (!r.skip_value()) return false;
        continue;
      }
      seen[f] = true;
      if (!read_field(static_cast<size_t>(f))) return false;
    }
    for (size_t i = 0; i < spec.count; ++i) {
      if (spec.fields[i].required && !seen[i]) {
        return r.fail_record("missing field `" + std::string(spec.fields[i].name) + "`");
      }
    }
    r.bump();  // '}'
    r.leave();
    return true;
  }
  if (c == '[') {
    r.bump();
    if (!r.enter()) return false;
    bool first = true;
    for (size_t i = 0; i < spec.count; ++i) {
      const int k = r.next_element(first);
      if (k < 0) return false;
      if (k == 0) {
        for (size_t j = i; j < spec.count; ++j) {
          if (spec.fields[j].required) {
            return r.fail_record("invalid length " + std::to_string(j) + ", expected " + std::string(spec.length_text));
          }
        }
        break;
      }
      if (!read_field(i)) return false;
    }
    if (!r.close_array()) return false;
    r.leave();
    return true;
  }
  return r.fail_type(spec.expecting);
}

// A list field: `read_element()` reads one element at the cursor.
template <class ReadElement>
bool read_list(JsonReader& r, ReadElement&& read_element, Interrupt* interrupt = nullptr) {
  if (r.peek() != '[') return r.fail_type("a sequence");
  r.bump();
  if (!r.enter()) return false;
  bool first = true;
  for (uint64_t n = 0;; ++n) {
    const int k = r.next_element(first);
    if (k < 0) return false;
    if (k == 0) break;
    check_interrupt_at(interrupt, n);
    if (!read_element()) return false;
  }
  r.bump();  // ']'
  r.leave();
  return true;
}

bool read_optional_pattern(JsonReader& r, std::optional<PatternJson>& out) {
  bool was_null;
  if (!r.take_null(was_null)) return false;
  if (was_null) {
    out.reset();
    return true;
  }
  PatternJson p;
  if (!deserialize_pattern(r, p)) return false;
  out = std::move(p);
  return true;
}

// The vocabulary and the merges are nearly all of a file: gpt-4o's (200K tokens and as
// many merges) took 0.15-0.2 s to read.
bool read_vocab(JsonReader& r, absl::flat_hash_map<std::string, uint32_t>& vocab, Interrupt* interrupt) {
  if (r.peek() != '{') return r.fail_type("a map");
  r.bump();
  if (!r.enter()) return false;
  bool first = true;
  std::string key;
  for (uint64_t n = 0;; ++n) {
    const int k = r.next_key(first, key);
    if (k < 0) return false;
    if (k == 0) break;
    check_interrupt_at(interrupt, n);
    uint32_t id;
    if (!r.colon() || !r.read_u32(id)) return false;
    vocab.insert_or_assign(key, id);
  }
  r.bump();  // '}'
  r.leave();
  return true;
}

bool read_merges(JsonReader& r, std::vector<std::pair<std::string, std::string>>& out, Interrupt* interrupt) {
  std::vector<Merge> merges;
  if (!read_list(
          r,
          [&] {
            merges.emplace_back();
            return deserialize_merge(r, merges.back());
          },
          interrupt)) {
    return false;
  }
  std::string message;
  if (!split_merge_strings(std::move(merges), out, message)) {
    return r.fail_record(std::move(message));
  }
  return true;
}

constexpr FieldSpec MODEL_FIELDS[] = {{"type", false},          {"vocab", true},          {"merges", true},
                                      {"byte_fallback", false}, {"ignore_merges", false}, {"unk_token", false},
                                      {"fuse_unk", false}};
constexpr RecordSpec MODEL_SPEC{"struct Model", "struct Model with 5 elements", MODEL_FIELDS, 5, 2};

constexpr FieldSpec ADDED_TOKEN_FIELDS[] = {{"id", true},         {"content", true}, {"special", false},
                                            {"lstrip", false},     {"rstrip", false}, {"normalized", false},
                                            {"single_word", false}};
constexpr RecordSpec ADDED_TOKEN_SPEC{"struct AddedToken", "struct AddedToken with 6 elements", ADDED_TOKEN_FIELDS, 6,
                                      1};

constexpr FieldSpec PATTERN_FIELDS[] = {{"Regex", false}, {"String", false}};
constexpr RecordSpec PATTERN_SPEC{"struct PatternJson", "", PATTERN_FIELDS, 2};

constexpr FieldSpec PRE_TOKENIZER_FIELDS[] = {
    {"type", true},         {"pretokenizers", false},  {"pattern", false},
    {"replacement", false}, {"prepend_scheme", false}, {"add_prefix_space", false},
    {"split", false},       {"behavior", false},       {"use_regex", false}};
constexpr RecordSpec PRE_TOKENIZER_SPEC{"struct PreTokenizerJson", "struct PreTokenizerJson with 8 elements",
                                        PRE_TOKENIZER_FIELDS, 8, 1};

constexpr FieldSpec NORMALIZER_FIELDS[] = {
    {"type", true},     {"normalizers", false}, {"prepend", false},     {"pattern", false},
    {"content", false}, {"strip_left", false},  {"strip_right", false}, {"precompiled_charsmap", false}};
constexpr RecordSpec NORMALIZER_SPEC{"struct NormalizerJson", "struct NormalizerJson with 8 elements",
                                     NORMALIZER_FIELDS, 8};

// `version` may repeat, as any unknown key could before it was read: a file that
// names "1.0" twice loaded and still does.
constexpr FieldSpec TOKENIZER_JSON_FIELDS[] = {{"model", true},
                                               {"added_tokens", false},
                                               {"pre_tokenizer", false},
                                               {"normalizer", false},
                                               {"version", false, true}};
constexpr RecordSpec TOKENIZER_JSON_SPEC{"struct TokenizerJson", "struct TokenizerJson with 4 elements",
                                         TOKENIZER_JSON_FIELDS, 4, 1};

// A version value as a refusal shows it: a string quoted, any other value as its JSON
// text, on one line; either cut after 64 bytes, as the rank-file refusals cut theirs.
std::string shown_version(const JsonReader& r, size_t start, const std::optional<std::string>& as_string) {
  constexpr size_t LIMIT = 64;
  std::string_view text = as_string ? std::string_view(*as_string) : r.text().substr(start, r.offset() - start);
  const bool cut = text.size() > LIMIT;
  if (cut) {
    // Whole characters only: cut where the character that holds byte LIMIT starts.
    size_t end = LIMIT;
    for (int k = 0; k < 3 && end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80; ++k) --end;
    text = text.substr(0, end);
  }
  std::string out;
  if (as_string) {
    out = debug_quote(text);
    if (cut) out.insert(out.size() - 1, "...");
    return out;
  }
  // Outside strings a tab or a line break is only whitespace between tokens.
  for (const char c : text) out.push_back(c == '\n' || c == '\r' || c == '\t' ? ' ' : c);
  if (cut) out += "...";
  return out;
}

// The top-level `version`, read whole at the cursor. Only "1.0" is the format these
// records describe: another value fails the reader at its last byte with `unsupported`
// set. False with `unsupported` clear: the value is not well-formed JSON.
bool read_format_version(JsonReader& r, bool& unsupported) {
  unsupported = false;
  std::optional<std::string> as_string;
  const int c = r.peek();
  const size_t start = r.offset();
  if (c == '"') {
    as_string.emplace();
    if (!r.read_string(*as_string, "a string")) return false;
    if (*as_string == "1.0") return true;
  } else if (!r.skip_value()) {
    return false;
  }
  unsupported = true;
  return r.fail("unsupported tokenizer.json format version " + shown_version(r, start, as_string) +
                ": this loader reads version \"1.0\", which releases of Hugging Face tokenizers before 1.0 write");
}

// After a failed reading of the top level: whether one of its members, read in order up
// to the first that cannot be read, is a `version` other than "1.0". `r` is then failed
// there with that refusal. Only a failure pays for this second pass.
bool find_unsupported_version(JsonReader& r) {
  if (r.peek() != '{') return false;  // the array form has no version
  r.bump();
  bool first = true;
  std::string key;
  for (;;) {
    if (r.next_key(first, key) != 1 || !r.colon()) return false;
    if (key != "version") {
      if (!r.skip_value()) return false;
      continue;
    }
    bool unsupported;
    if (!read_format_version(r, unsupported)) return unsupported;
  }
}

}  // namespace

std::string merge_variant_error() { return "data did not match any variant of untagged enum Merge"; }

bool deserialize_merge(JsonReader& r, Merge& out) {
  const int c = r.peek();
  if (c == '"') {
    out.form = Merge::Joined;
    return r.read_string(out.left, "a string");
  }
  if (c != '[') {
    // Well-formed values of any other kind fit neither form.
    if (!r.skip_value_nested()) return false;
    return r.fail_record(merge_variant_error());
  }
  // An array is a Pair only when it holds exactly two strings; it is read whole either
  // way, its levels counting towards the nesting limit.
  r.bump();
  if (!r.enter()) return false;
  bool first = true;
  bool pair_shape = true;
  size_t count = 0;
  for (;;) {
    const int k = r.next_element(first);
    if (k < 0) return false;
    if (k == 0) break;
    if (count < 2 && r.peek() == '"') {
      if (!r.read_string(count == 0 ? out.left : out.right, "a string")) return false;
    } else {
      pair_shape = false;
      if (!r.skip_value_nested()) return false;
    }
    ++count;
  }
  r.bump();  // ']'
  r.leave();
  if (!pair_shape || count != 2) return r.fail_record(merge_variant_error());
  out.form = Merge::Pair;
  return true;
}

bool split_merge_strings(std::vector<Merge> merges, std::vector<std::pair<std::string, std::string>>& out,
                         std::string& message) {
  out.clear();
  out.reserve(merges.size());
  for (Merge& m : merges) {
    if (m.form == Merge::Pair) {
      out.emplace_back(std::move(m.left), std::move(m.right));
      continue;
    }
    const size_t space = m.left.find(' ');
    if (space == std::string::npos) {
      out.clear();
      message = "invalid merge entry: " + debug_quote(m.left);
      return false;
    }
    std::string right = m.left.substr(space + 1);
    m.left.resize(space);
    out.emplace_back(std::move(m.left), std::move(right));
  }
  return true;
}

namespace {

bool read_bpe_model(JsonReader& r, Model& out, Interrupt* interrupt) {
  return read_record(r, MODEL_SPEC, [&](size_t f) {
    switch (f) {
      case 0: return r.read_string(out.type, "a string");
      case 1: return read_vocab(r, out.vocab, interrupt);
      case 2: return read_merges(r, out.merges, interrupt);
      case 3: return r.read_bool(out.byte_fallback, "a boolean");
      case 4: return r.read_bool(out.ignore_merges, "a boolean");
      case 5: return r.read_optional_string(out.unk_token, "a string");
      default: return r.read_bool(out.fuse_unk, "a boolean");
    }
  });
}

// The model's `type` alone, every other field skipped and none required: another kind of
// model (Unigram, WordPiece, ...) keeps its vocabulary in another shape. Without a `type`,
// a list for `vocab` and no `merges` can only be Unigram's `[piece, score]` pairs
// (t5-small has no type).
constexpr FieldSpec MODEL_TYPE_FIELDS[] = {{"type", false},          {"vocab", false},
                                           {"merges", false},        {"byte_fallback", false},
                                           {"ignore_merges", false}, {"unk_token", false},
                                           {"fuse_unk", false}};
constexpr RecordSpec MODEL_TYPE_SPEC{"struct Model", "struct Model with 5 elements", MODEL_TYPE_FIELDS, 5, 2};

bool read_model_type(JsonReader& r, std::optional<std::string>& type) {
  bool vocab_is_list = false;
  bool merges = false;
  const bool read = read_record(r, MODEL_TYPE_SPEC, [&](size_t f) {
    if (f == 0) return r.read_optional_string(type, "a string");
    if (f == 1) vocab_is_list = r.peek() == '[';
    if (f == 2) merges = true;
    return r.skip_value();
  });
  if (read && !type && vocab_is_list && !merges) type = "Unigram";
  return read;
}

}  // namespace

bool deserialize_model(JsonReader& r, Model& out, Interrupt* interrupt) {
  const JsonReader start = r;
  if (read_bpe_model(r, out, interrupt)) return true;
  // A model that is not BPE fails on its vocabulary or its missing merges before anyone
  // looks at its type. Read again for the type alone, so that the builder's refusal
  // names the model type; a BPE model keeps the error of its first reading.
  JsonReader again = start;
  std::optional<std::string> type;
  if (!read_model_type(again, type) || !type || *type == "BPE") return false;
  r = again;
  out = Model();
  out.type = std::move(*type);
  return true;
}

bool deserialize_added_token(JsonReader& r, AddedToken& out) {
  return read_record(r, ADDED_TOKEN_SPEC, [&](size_t f) {
    switch (f) {
      case 0: return r.read_u32(out.id);
      case 1: return r.read_string(out.content, "a string");
      case 2: return r.read_bool(out.special, "a boolean");
      case 3: return r.read_bool(out.lstrip, "a boolean");
      case 4: return r.read_bool(out.rstrip, "a boolean");
      case 5: return r.read_bool(out.normalized, "a boolean");
      default: return r.read_bool(out.single_word, "a boolean");
    }
  });
}

bool deserialize_pattern(JsonReader& r, PatternJson& out) {
  return read_record(r, PATTERN_SPEC,
                     [&](size_t f) { return r.read_optional_string(f == 0 ? out.regex : out.string, "a string"); });
}

bool deserialize_pre_tokenizer(JsonReader& r, PreTokenizerJson& out) {
  return read_record(r, PRE_TOKENIZER_SPEC, [&](size_t f) {
    switch (f) {
      case 0: return r.read_string(out.type, "a string");
      case 1:
        out.pretokenizers.clear();
        return read_list(r, [&] {
          out.pretokenizers.emplace_back();
          return deserialize_pre_tokenizer(r, out.pretokenizers.back());
        });
      case 2: return read_optional_pattern(r, out.pattern);
      case 3: return r.read_optional_string(out.replacement, "a string");
      case 4: return r.read_optional_string(out.prepend_scheme, "a string");
      case 5: return r.read_optional_bool(out.add_prefix_space, "a boolean");
      case 6: return r.read_optional_bool(out.split, "a boolean");
      case 7: return r.read_optional_string(out.behavior, "a string");
      default: return r.read_optional_bool(out.use_regex, "a boolean");
    }
  });
}

bool deserialize_normalizer(JsonReader& r, NormalizerJson& out) {
  return read_record(r, NORMALIZER_SPEC, [&](size_t f) {
    switch (f) {
      case 0: return r.read_string(out.type, "a string");
      case 1:
        out.normalizers.clear();
        return read_list(r, [&] {
          out.normalizers.emplace_back();
          return deserialize_normalizer(r, out.normalizers.back());
        });
      case 2: return r.read_optional_string(out.prepend, "a string");
      case 3: return read_optional_pattern(r, out.pattern);
      case 4: return r.read_optional_string(out.content, "a string");
      case 5: return r.read_optional_bool(out.strip_left, "a boolean");
      case 6: return r.read_optional_bool(out.strip_right, "a boolean");
      default: return r.read_optional_string(out.precompiled_charsmap, "a string");
    }
  });
}

bool deserialize_tokenizer_json(JsonReader& r, TokenizerJson& out, Interrupt* interrupt) {
  const JsonReader start = r;
  const bool read = read_record(r, TOKENIZER_JSON_SPEC, [&](size_t f) {
    switch (f) {
      case 0: return deserialize_model(r, out.model, interrupt);
      case 1:
        out.added_tokens.clear();
        return read_list(r, [&] {
          out.added_tokens.emplace_back();
          return deserialize_added_token(r, out.added_tokens.back());
        });
      case 2: {
        bool was_null;
        if (!r.take_null(was_null)) return false;
        if (was_null) {
          out.pre_tokenizer.reset();
          return true;
        }
        out.pre_tokenizer.emplace();
        return deserialize_pre_tokenizer(r, *out.pre_tokenizer);
      }
      case 3: {
        bool was_null;
        if (!r.take_null(was_null)) return false;
        if (was_null) {
          out.normalizer.reset();
          return true;
        }
        out.normalizer.emplace();
        return deserialize_normalizer(r, *out.normalizer);
      }
      default: {
        bool unsupported;
        return read_format_version(r, unsupported);
      }
    }
  });
  if (read) return true;
  // A file of another format can fail on a member it writes differently before its
  // version is reached: its version is the refusal that says why. The pass skips the
  // other members (skipping accepts whatever the record readers accept) and checks each
  // version by the same rule, so it meets the version the reading failed on, if that was
  // the failure, or one past the failure; without one, the reading's error stands.
  JsonReader again = start;
  if (find_unsupported_version(again)) r = again;
  return false;
}

}  // namespace quorvel
