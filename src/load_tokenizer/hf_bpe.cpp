// Byte-level BPE from tokenizer.json: byte-level token texts to bytes, the merge list to a
// merge map, the Split regexes to a fast pretokenizer kind.
#include "load_tokenizer/hf_bpe.hpp"

#include <algorithm>

#include "bpe/added_tokens.hpp"
#include "bpe/rank_order.hpp"
#include "bpe/seeding.hpp"
#include "load_tokenizer/hf.hpp"
#include "util/debug_quote.hpp"

namespace quorvel {

namespace {

// Reverse of the byte-level alphabet: code point (all below U+0144) -> byte, or -1. The
// 188 printable bytes stand for themselves; the other 68 take U+0100.. in byte order.
struct ByteLevelReverse {
  int16_t byte_of[0x144];
  constexpr ByteLevelReverse() : byte_of() {
    for (auto& b : byte_of) b = -1;
    uint32_t next = 0x100;
    for (uint32_t b = 0; b < 256; ++b) {
      const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
      byte_of[printable ? b : next++] = static_cast<int16_t>(b);
    }
  }
};
constexpr ByteLevelReverse BYTE_LEVEL_REVERSE;

// Into `out` (cleared first), reusing its capacity. False when the text is not byte-level
// and `out` holds it unchanged.
bool decode_byte_level_into(std::string_view text, std::string& out) {
  out.clear();
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    uint32_t cp;
    if (p[i] < 0x80) {
      cp = p[i];
      i += 1;
    } else if ((p[i] & 0xE0) == 0xC0 && i + 1 < n) {
      cp = ((p[i] & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu);
      i += 2;
    } else {
      cp = 0x144;  // three bytes and more: outside the alphabet
    }
    const int b = cp < 0x144 ? BYTE_LEVEL_REVERSE.byte_of[cp] : -1;
    if (b < 0) {
      out.assign(text);
      return false;
    }
    out.push_back(static_cast<char>(b));
  }
  return true;
}

}  // namespace

std::string decode_byte_level_token(std::string_view text) {
  std::string out;
  decode_byte_level_into(text, out);
  return out;
}

Result<bool> detect_nfc_normalizer(const NormalizerJson& node) {
  if (node.type == "NFC") return true;
  if (node.type != "Sequence") return loader_error("Unsupported normalizer type: " + node.type);
  bool any = false;
  for (const NormalizerJson& child : node.normalizers) {
    Result<bool> r = detect_nfc_normalizer(child);
    if (!r.ok()) return r;
    any = any || r.value();
  }
  return any;
}

void collect_split_regexes(const PreTokenizerJson& node, std::vector<std::string_view>& out) {
  if (node.type == "Split" && node.pattern && node.pattern->regex) out.push_back(*node.pattern->regex);
  for (const PreTokenizerJson& child : node.pretokenizers) collect_split_regexes(child, out);
}

namespace {

// A ByteLevel option that changes the pieces: a space before each text, or (use_regex)
// a GPT-2 split of its own after whatever split came before it.
std::optional<std::string> byte_level_refusal(const PreTokenizerJson& node, bool after_split, PretokenizerKind kind) {
  if (node.add_prefix_space.value_or(false)) {
    return "Unsupported pre_tokenizer ByteLevel option: add_prefix_space: true";
  }
  const bool use_regex = node.use_regex.value_or(true);
  if (!after_split && !use_regex) return "Unsupported pre_tokenizer ByteLevel option: use_regex: false without a Split";
  // The GPT-2 split of pieces that the same pattern cut changes nothing.
  if (after_split && use_regex && kind != PretokenizerKind::R50k) {
    return "Unsupported pre_tokenizer ByteLevel option: use_regex: true after this Split";
  }
  return std::nullopt;
}

// The steps of a tree whose Split regexes name `kind`: only Splits by regex, then at most
// one ByteLevel; any other step would cut or change the text in a way the pretokenizer
// does not.
struct StepsSeen {
  bool split = false;
  bool byte_level = false;
};

std::optional<std::string> steps_refusal(const PreTokenizerJson& node, PretokenizerKind kind, StepsSeen& seen) {
  if (node.type == "Sequence") {
    for (const PreTokenizerJson& child : node.pretokenizers) {
      if (std::optional<std::string> refusal = steps_refusal(child, kind, seen)) return refusal;
    }
    return std::nullopt;
  }
  if (seen.byte_level) return "Unsupported pre_tokenizer order: " + node.type + " after ByteLevel";
  if (node.type == "ByteLevel") {
    seen.byte_level = true;
    // Before the Splits, the Split after it is the refusal.
    return seen.split ? byte_level_refusal(node, true, kind) : std::nullopt;
  }
  if (node.type != "Split") return "Unsupported pre_tokenizer type: " + node.type + " (beside a Split regex)";
  if (!node.pattern || !node.pattern->regex) {
    return std::string("Unsupported pre_tokenizer Split without a Regex pattern");
  }
  seen.split = true;
  return std::nullopt;
}

}  // namespace

Result<PretokenizerKind> recognize_pretokenizer_kind(const std::optional<PreTokenizerJson>& pre_tokenizer) {
  if (!pre_tokenizer) return PretokenizerKind::R50k;
  std::vector<std::string_view> regexes;
  collect_split_regexes(*pre_tokenizer, regexes);
  if (regexes.empty()) {
    if (pre_tokenizer->type == "ByteLevel") {
      if (std::optional<std::string> refusal = byte_level_refusal(*pre_tokenizer, false, PretokenizerKind::R50k)) {
        return loader_error(std::move(*refusal));
      }
      return PretokenizerKind::R50k;
    }
    return loader_error("Unsupported pre_tokenizer type: " + pre_tokenizer->type + " (no Split regex found)");
  }
  if (const std::optional<PretokenizerKind> kind = kind_for_split_regexes(regexes)) {
    StepsSeen seen;
    if (std::optional<std::string> refusal = steps_refusal(*pre_tokenizer, *kind, seen)) {
      return loader_error(std::move(*refusal));
    }
    return *kind;
  }
  std::string list = "[";
  for (size_t i = 0; i < regexes.size(); ++i) {
    if (i) list += ", ";
    append_debug_quoted(list, regexes[i]);
  }
  list += "]";
  return loader_error("Unknown pre_tokenizer Split regexes, no fast pretokenizer for: " + list);
}

Result<Tokenizer> load_hf_bpe(const TokenizerJson& json, Interrupt* interrupt) {
  const Model& model = json.model;
  if (model.type != "BPE") {
    return loader_error("Unsupported model type: " + model.type + " (expected BPE)");
  }
  if (model.byte_fallback) {
    return loader_error("byte_fallback tokenizers should use load_hf_sentencepiece instead");
  }

  // The table runs to the largest id; refuse ids it cannot honour before allocating it.
  uint64_t table_len = 1;
  uint64_t largest = 0;
  for (const auto& entry : model.vocab) largest = std::max<uint64_t>(largest, entry.second);
  for (const AddedToken& t : json.added_tokens) {
    if (!t.content.empty()) largest = std::max<uint64_t>(largest, t.id);
  }
  if (largest >= MAX_TOKEN_ID_EXCLUSIVE) return unsupported_token_id(largest);
  for (const auto& entry : model.vocab) table_len = std::max<uint64_t>(table_len, uint64_t{entry.second} + 1);

  Vocab table(static_cast<size_t>(table_len));
  // Token bytes -> id, from the vocabulary only: it resolves the merges. Keys are plain
  // strings (short ones inline in the slot), so a lookup touches no other memory.
  // A text outside the byte-level alphabet is kept as it is, and its bytes may be those of
  // a byte-level token (a plain " " beside "\u0120"). The model only ever forms byte-level
  // texts, so those win; they come last, as the vocabulary's own order is arbitrary.
  absl::flat_hash_map<std::string, uint32_t> token_ids;
  token_ids.reserve(model.vocab.size());
  std::string bytes;
  std::vector<std::pair<std::string, uint32_t>> byte_level;
  byte_level.reserve(model.vocab.size());
  uint64_t step = 0;
  for (const auto& [text, id] : model.vocab) {
    check_interrupt_at(interrupt, step++);
    if (decode_byte_level_into(text, bytes)) {
      byte_level.emplace_back(bytes, id);
      continue;
    }
    table[id] = SharedBytes(bytes);
    token_ids.insert_or_assign(bytes, id);
  }
  for (const auto& [token, id] : byte_level) {
    table[id] = SharedBytes(token);
    token_ids.insert_or_assign(token, id);
  }
  std::vector<std::pair<std::string, uint32_t>>().swap(byte_level);
  place_added_tokens(table, json.added_tokens);
  // The encoder starts each byte from the id its merges were resolved with.
  uint32_t byte_seed[256];
  for (unsigned b = 0; b < 256; ++b) {
    const auto it = token_ids.find(std::string(1, static_cast<char>(b)));
    byte_seed[b] = it == token_ids.end() ? NO_MERGE : it->second;
  }

  MergeMap merges;
  merges.reserve(model.merges.size());
  // Merged ids in list order: the list, not the ids, gives the merge priority.
  std::vector<uint32_t> merged_in_order;
  merged_in_order.reserve(model.merges.size());
  std::string left, right;
  step = 0;
  for (const auto& [left_text, right_text] : model.merges) {
    check_interrupt_at(interrupt, step++);
    decode_byte_level_into(left_text, left);
    decode_byte_level_into(right_text, right);
    auto l = token_ids.find(left);
    if (l == token_ids.end()) continue;
    auto r = token_ids.find(right);
    if (r == token_ids.end()) continue;
    left += right;
    auto merged = token_ids.find(left);
    if (merged == token_ids.end()) continue;
    // The first merge of a pair wins; a later one names the same bytes, so the same token.
    if (merges.try_emplace(pair_key(l->second, r->second), merged->second).second)
      merged_in_order.push_back(merged->second);
  }
  absl::flat_hash_map<std::string, uint32_t>().swap(token_ids);

  Result<std::optional<ByteRemapping>> remapping = build_byte_remapping(table);
  if (!remapping.ok()) return std::move(remapping.error());
  // Kind and normalizer are settled before the expensive build; the order of the
  // refusals stays that of the build steps.
  Result<PretokenizerKind> kind = recognize_pretokenizer_kind(json.pre_tokenizer);
  if (!kind.ok()) return std::move(kind.error());
  bool nfc = false;
  if (json.normalizer) {
    Result<bool> r = detect_nfc_normalizer(*json.normalizer);
    if (!r.ok()) return std::move(r.error());
    nfc = r.value();
  }

  std::optional<ByteRemapping> byte_remapping = remapping.value();
  for (unsigned b = 0; b < 256; ++b) {
    const uint32_t seed = byte_seed[b];
    if (seed == NO_MERGE || seed == (byte_remapping ? (*byte_remapping)[b] : b)) continue;
    if (!byte_remapping) {
      byte_remapping.emplace();
      for (unsigned c = 0; c < 256; ++c) (*byte_remapping)[c] = c;
    }
    (*byte_remapping)[b] = seed;
  }
  std::shared_ptr<const InternalIds> internal_to_token =
      renumber_merges_by_rank(merged_in_order, merges, byte_remapping, table.size());
  std::vector<uint32_t>().swap(merged_in_order);
  Tokenizer tok =
      build_tokenizer(std::move(merges), std::move(table), byte_remapping, std::move(internal_to_token), interrupt);
  tok.pretokenizer_kind = kind.value();
  tok.nfc = nfc;
  if (model.ignore_merges) {
    // A short pretoken that is a vocabulary token now encodes to that token's own id.
    tok.ignore_merges = true;
    reseed_pretoken_cache(tok, interrupt);
  }
  std::vector<AddedTokenEntry> added;
  added.reserve(json.added_tokens.size());
  for (const AddedToken& t : json.added_tokens) {
    if (t.content.empty()) continue;
    // A text that is a vocabulary entry takes that entry's id, as the reference's added
    // vocabulary gives it (the file's id notwithstanding).
    const auto in_vocab = model.vocab.find(t.content);
    const bool found = in_vocab != model.vocab.end();
    added.push_back(AddedTokenEntry{SharedBytes(t.content), found ? in_vocab->second : t.id, t.lstrip, t.rstrip,
                                    t.single_word, t.normalized, found});
  }
  set_added_token_entries(tok, std::move(added));
  return tok;
}

}  // namespace quorvel
