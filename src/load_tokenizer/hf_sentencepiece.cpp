/*
 * Turns the parsed records of a byte-fallback BPE model into a SentencePieceBPE, or returns a
 * loader error for a setting it cannot honour. The vocabulary and the bytes-to-id map are filled
 * first, because merges, space ids and ASCII ids are looked up in that map. Normalizers come next:
 * the pre-tokenizer check inspects them and the contents of normalized added tokens are run
 * through them. The split mode is chosen near the end, from the finished vocabulary and the unk
 * findings, and the fast normalizer mode and the split tables then depend on it.
 */
#include "load_tokenizer/hf_sentencepiece.hpp"

#include "util/base64.hpp"
#include "util/debug_quote.hpp"
#include "util/utf8.hpp"

namespace quorvel {

namespace {

// UTF-8 for U+2581, three bytes long; the offsets of 3 and the minimum length of 4 in
// metaspace_inside_a_token rest on that length.
constexpr std::string_view METASPACE_TEXT = "\xE2\x96\x81";
// Every value is below 0x80, so none can match inside a multi-byte UTF-8 character. The position
// in this array is also the slot in split_bytes.
constexpr uint8_t SPLIT_CANDIDATES[8] = {0x2E, 0x2C, 0x22, 0x29, 0x3B, 0x3A, 0x21, 0x3F};

// Accepts both letter cases and gives -1 for anything else, which callers must test before doing
// arithmetic with the result.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects b in 0..255 and writes two uppercase digits: 10 gives "<0x0A>".
std::string byte_token_text(int b) {
  static const char* digits = "0123456789ABCDEF";
  std::string t = "<0x";
  t.push_back(digits[b >> 4]);
  t.push_back(digits[b & 15]);
  t.push_back('>');
  return t;
}

// Some vocabulary entry holds "▁" right after a character that is not "▁".
bool metaspace_inside_a_token(const Vocab& vocab) {
  for (const SharedBytes& entry : vocab) {
    const std::string_view t = entry.view();
    // The shortest possible hit is a one-byte character followed by the three bytes of "▁", hence
    // 4.
    if (t.size() < 4 || !is_valid_utf8(t)) continue;
    // Starting at 1 passes over a leading "▁", which has no character before it.
    for (size_t at = t.find(METASPACE_TEXT, 1); at != std::string_view::npos; at = t.find(METASPACE_TEXT, at + 1)) {
      // In a run such as "▁▁a" the second "▁" at offset 3 follows another one and does not count,
      // while "a▁" is a hit at offset 1.
      if (at >= 3 && t.substr(at - 3, 3) == METASPACE_TEXT) continue;
      return true;
    }
  }
  return false;
}

// Mode 1 is absent here because it stands for a Prepend normalizer step, not a Metaspace scheme;
// choose_fast_normalizer_mode returns it itself.
uint8_t prepend_mode(PrependScheme s) {
  switch (s) {
    case PrependScheme::Never: return 0;
    case PrependScheme::Always: return 2;
    case PrependScheme::First: return 3;
  }
  return FAST_NORMALIZER_GENERAL;
}

// Recognizes the few normalizer and Metaspace combinations that have a mode of their own;
// everything else gets the general one. It reads split_mode and normalized_added_tokens, so both
// must be final before the call.
uint8_t choose_fast_normalizer_mode(const SentencePieceBPE& m) {
  if (!m.normalized_added_tokens.empty() || m.split_mode == SplitMode::Whole) return FAST_NORMALIZER_GENERAL;
  const std::vector<Normalizer>& n = m.normalizers;
  if (n.empty()) return m.metaspace ? prepend_mode(m.metaspace->prepend_scheme) : FAST_NORMALIZER_GENERAL;
  if (n.size() == 1 && is_space_to_metaspace_replace(n[0])) {
    // With the space replacement done by the normalizer and no Metaspace node, nothing is
    // prepended, which is the same mode as PrependScheme::Never.
    return m.metaspace ? prepend_mode(m.metaspace->prepend_scheme) : 0;
  }
  if (n.size() == 2 && n[0].kind == Normalizer::Kind::Prepend && n[0].text == METASPACE_TEXT &&
      is_space_to_metaspace_replace(n[1])) {
    return m.metaspace && m.metaspace->split ? FAST_NORMALIZER_GENERAL : 1;
  }
  return FAST_NORMALIZER_GENERAL;
}

// Finds places where text can be cut because no vocabulary entry spans them. For each candidate
// byte c, the mask holds every preceding byte p for which the pair (p, c) occurs in no entry.
// Whole mode makes no such cuts, so its tables stay untouched.
void build_split_tables(SentencePieceBPE& m) {
  if (m.split_mode == SplitMode::Whole) return;
  std::array<ByteMask, 256> seen{};
  for (const SharedBytes& entry : m.vocab) {
    const std::string_view t = entry.view();
    // Written as i + 1 < size so that an empty entry, such as an unused id, does not wrap below
    // zero.
    for (size_t i = 0; i + 1 < t.size(); ++i) {
      const uint8_t a = static_cast<uint8_t>(t[i]), b = static_cast<uint8_t>(t[i + 1]);
      // The 256 bits lie in four 64-bit words: b = 97 sets bit 33 of word 1.
      seen[a][b >> 6] |= uint64_t{1} << (b & 63);
    }
  }
  for (size_t k = 0; k < 8; ++k) {
    const uint8_t c = SPLIT_CANDIDATES[k];
    ByteMask mask{};
    bool any = false;
    for (int p = 0; p < 256; ++p) {
      if (!mask_has(seen[p], c)) {
        mask[p >> 6] |= uint64_t{1} << (p & 63);
        any = true;
      }
    }
    // A candidate that follows every possible byte somewhere in the vocabulary offers no cut, so
    // its slot is left as it was.
    if (any) {
      m.split_bytes[k] = c;
      m.split_masks[c] = mask;
    }
  }
}

// A replacement that itself contains a space does not count, since it would leave spaces for a
// later Split to act on.
bool has_space_replace_without_space(const std::vector<Normalizer>& steps) {
  for (const Normalizer& s : steps) {
    if (s.kind == Normalizer::Kind::Replace && s.text == " " && s.content.find(' ') == std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::optional<uint8_t> parse_byte_token(std::string_view text) {
  if (text.size() != 6 || text.substr(0, 3) != "<0x" || text[5] != '>') return std::nullopt;
  const char a = text[3], b = text[4];
  // A plus sign and one hex digit are read as that digit: "<0x+A>" gives 10.
  if (a == '+') {
    const int d = hex_digit(b);
    if (d < 0) return std::nullopt;
    return static_cast<uint8_t>(d);
  }
  const int hi = hex_digit(a), lo = hex_digit(b);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<uint8_t>(hi * 16 + lo);
}

// Vocabulary entries and the parts of merges both pass through here, so that their map keys agree:
// "<0x41>" becomes the single byte "A", other text stays as it is.
std::string sentencepiece_token_bytes(std::string_view text) {
  if (auto b = parse_byte_token(text)) return std::string(1, static_cast<char>(*b));
  return std::string(text);
}

Result<MetaspaceConfig> read_metaspace(const PreTokenizerJson& node) {
  if (node.replacement && *node.replacement != METASPACE_TEXT) {
    return loader_error("Unsupported Metaspace replacement: Some(" + debug_quote(*node.replacement) +
                        ") (expected \"\xE2\x96\x81\")");
  }
  MetaspaceConfig c;
  if (node.prepend_scheme) {
    const std::string& s = *node.prepend_scheme;
    if (s == "never") {
      c.prepend_scheme = PrependScheme::Never;
    } else if (s == "first") {
      c.prepend_scheme = PrependScheme::First;
    } else if (s == "always") {
      c.prepend_scheme = PrependScheme::Always;
    } else {
      return loader_error("Unsupported Metaspace prepend_scheme: " + s);
    }
  } else {
    // add_prefix_space matters only when prepend_scheme is absent; with neither given, the scheme
    // is Always.
    c.prepend_scheme = node.add_prefix_space.value_or(true) ? PrependScheme::Always : PrependScheme::Never;
  }
  c.split = node.split.value_or(true);
  return c;
}

// Flattens the normalizer tree into `out` in document order. On an error, steps already appended
// stay there, so the caller must discard the list.
std::optional<ErrorReport> build_normalizers(const NormalizerJson& node, std::vector<Normalizer>& out) {
  const std::string& type = node.type;
  Normalizer step;
  if (type == "Strip") {
    step.kind = Normalizer::Kind::Strip;
    step.strip_left = node.strip_left.value_or(true);
    step.strip_right = node.strip_right.value_or(true);
  } else if (type == "Prepend") {
    if (!node.prepend) return loader_error("Prepend normalizer without a `prepend` string");
    step.kind = Normalizer::Kind::Prepend;
    step.text = *node.prepend;
  } else if (type == "Replace") {
    if (!node.content) return loader_error("Replace normalizer without a `content` string");
    if (!node.pattern || (!node.pattern->string && !node.pattern->regex)) {
      return loader_error("Replace normalizer without a pattern");
    }
    step.content = *node.content;
    // A pattern carrying both texts is taken as the literal string and its regex is ignored.
    if (node.pattern->string) {
      step.kind = Normalizer::Kind::Replace;
      step.text = *node.pattern->string;
    } else if (*node.pattern->regex == " {2,}") {
      step.kind = Normalizer::Kind::ReplaceSpaceRuns;
    } else {
      return loader_error("Unsupported Replace normalizer regex: " + debug_quote(*node.pattern->regex) +
                          " (only \" {2,}\" is supported)");
    }
  } else if (type == "Sequence") {
    for (const NormalizerJson& child : node.normalizers) {
      if (auto err = build_normalizers(child, out)) return err;
    }
    // A Sequence contributes its children's steps alone, so it returns before the push below.
    return std::nullopt;
  } else if (type == "Precompiled") {
    if (!node.precompiled_charsmap) {
      return loader_error("Precompiled normalizer without a `precompiled_charsmap`");
    }
    Result<std::string, Base64Error> bytes = base64_decode_checked(*node.precompiled_charsmap);
    if (!bytes) return loader_error("Failed to base64-decode precompiled_charsmap", std::move(bytes.error().text));
    std::optional<PrecompiledCharsmap> charsmap = parse_precompiled_charsmap(bytes.value());
    if (!charsmap) return loader_error("Failed to parse precompiled_charsmap: Cannot parse precompiled_charsmap");
    step.kind = Normalizer::Kind::Precompiled;
    step.precompiled = build_precompiled_normalizer(std::move(*charsmap));
  } else {
    return loader_error("Unsupported normalizer type for SentencePiece tokenizers: " + type);
  }
  out.push_back(std::move(step));
  return std::nullopt;
}

Result<SentencePieceBPE> load_hf_sentencepiece(const TokenizerJson& json, Interrupt* interrupt) {
  const Model& model = json.model;
  if (model.type != "BPE") {
    return loader_error("Unsupported model type: " + model.type + " (expected BPE)");
  }
  if (!model.byte_fallback) return loader_error("Only byte_fallback tokenizers are supported");

  // The table runs to the largest id: refuse ids it cannot honour before allocating it.
  uint64_t largest = 0;
  for (const auto& entry : model.vocab) largest = std::max<uint64_t>(largest, entry.second);
  for (const AddedToken& t : json.added_tokens) {
    // Added tokens with empty content are left out of the id check.
    if (!t.content.empty()) largest = std::max<uint64_t>(largest, t.id);
  }
  if (largest >= MAX_TOKEN_ID_EXCLUSIVE) return unsupported_token_id(largest);
  uint64_t table_len = 1;
  // Widened before adding 1 so the largest 32-bit id cannot wrap to 0. A largest id of 5 gives 6
  // slots, and an empty vocabulary still gets one.
  for (const auto& entry : model.vocab) table_len = std::max<uint64_t>(table_len, uint64_t{entry.second} + 1);

  SentencePieceBPE m;
  m.vocab.resize(static_cast<size_t>(table_len));
  // Byte tokens first, so that a plain token for the same id or bytes wins.
  std::vector<std::pair<std::string_view, uint32_t>> byte_entries, other_entries;
  for (const auto& [text, id] : model.vocab) {
    (parse_byte_token(text) ? byte_entries : other_entries).emplace_back(text, id);
  }
  m.token_id_map.reserve(model.vocab.size());
  uint64_t step = 0;
  for (const auto* group : {&byte_entries, &other_entries}) {
    for (const auto& [text, id] : *group) {
      check_interrupt_at(interrupt, step++);
      std::string bytes = sentencepiece_token_bytes(text);
      m.vocab[id] = SharedBytes(bytes);
      m.token_id_map.insert_or_assign(std::move(bytes), id);
    }
  }
  std::vector<std::pair<std::string_view, uint32_t>>().swap(byte_entries);
  std::vector<std::pair<std::string_view, uint32_t>>().swap(other_entries);

  bool any_byte_token = false;
  for (int b = 0; b < 256; ++b) {
    // Searched by text in the model's own vocabulary, because in token_id_map a plain "A" may have
    // replaced "<0x41>", which has the same bytes.
    auto it = model.vocab.find(byte_token_text(b));
    if (it != model.vocab.end()) {
      m.byte_tokens[b] = FoundId{1, it->second};
      any_byte_token = true;
    }
  }
  if (!any_byte_token) return loader_error("byte_fallback is set but the vocab has no <0xHH> byte tokens");

  m.merges.reserve(model.merges.size());
  for (size_t i = 0; i < model.merges.size(); ++i) {
    check_interrupt_at(interrupt, i);  // gemma2's 581K merges took 0.43 s
    const auto& [left, right] = model.merges[i];
    auto l = m.token_id_map.find(sentencepiece_token_bytes(left));
    // A merge whose parts or result are not in the vocabulary is skipped. Ranks are file
    // positions, so the gaps this leaves do not disturb the order.
    if (l == m.token_id_map.end()) continue;
    auto r = m.token_id_map.find(sentencepiece_token_bytes(right));
    if (r == m.token_id_map.end()) continue;
    auto merged = m.token_id_map.find(sentencepiece_token_bytes(left + right));
    if (merged == m.token_id_map.end()) continue;
    // The key holds the left id in the upper 32 bits and the right id in the lower. try_emplace
    // keeps the first entry of a repeated pair, which has the lowest rank.
    m.merges.try_emplace((uint64_t{l->second} << 32) | r->second,
                         RankedMerge{merged->second, static_cast<uint32_t>(i)});
  }

  check_interrupt(interrupt);
  if (json.normalizer) {
    if (auto err = build_normalizers(*json.normalizer, m.normalizers)) return std::move(*err);
  }

  if (json.pre_tokenizer) {
    const PreTokenizerJson& pre = *json.pre_tokenizer;
    const PreTokenizerJson* metaspace_node = nullptr;
    if (pre.type == "Metaspace") {
      metaspace_node = &pre;
    } else if (pre.type == "Sequence" && pre.pretokenizers.size() == 1 && pre.pretokenizers[0].type == "Metaspace") {
      metaspace_node = &pre.pretokenizers[0];
    } else if (pre.type == "Split" && pre.pattern && pre.pattern->string && *pre.pattern->string == " " &&
               pre.behavior && *pre.behavior == "MergedWithPrevious" &&
               has_space_replace_without_space(m.normalizers)) {
      // Splitting after spaces that the normalizer has already replaced changes nothing.
    } else {
      return loader_error("Unsupported pre_tokenizer type for SentencePiece tokenizers: " + pre.type);
    }
    if (metaspace_node) {
      Result<MetaspaceConfig> c = read_metaspace(*metaspace_node);
      if (!c) return std::move(c.error());
      m.metaspace = c.value();
    }
  }

  for (const AddedToken& t : json.added_tokens) {
    AddedTokenRule rule{t.content, t.id, t.lstrip, t.rstrip, t.single_word};
    (t.normalized ? m.normalized_added_tokens : m.raw_added_tokens).push_back(std::move(rule));
  }
  // token_id_map is not passed on, so the lookups below still see the model's own entries alone.
  place_added_tokens(m.vocab, json.added_tokens);
  for (AddedTokenRule& rule : m.normalized_added_tokens) {
    std::string storage;
    // The result is a view that could refer to rule.content, so it is copied into a new string
    // before that field is assigned.
    const std::string_view n = apply_normalizers(m.normalizers, rule.content, storage);
    if (n != rule.content) m.decode_texts.insert_or_assign(rule.id, std::string(n));
    rule.content = std::string(n);
  }

  if (auto it = m.token_id_map.find(METASPACE_TEXT); it != m.token_id_map.end()) {
    m.space_ids.push_back(it->second);
  } else {
    // Without a token for "▁", its byte tokens stand in; a missing one is left out here and
    // space_needs_unk records the gap.
    for (uint8_t b : {0xE2, 0x96, 0x81}) {
      if (m.byte_tokens[b].found) m.space_ids.push_back(m.byte_tokens[b].id);
    }
  }
  for (int b = 0; b < 128; ++b) {
    const char c = static_cast<char>(b);
    auto it = m.token_id_map.find(std::string_view(&c, 1));
    // A token for the character itself wins over the byte token; if neither exists the entry stays
    // not found, which the unk check below relies on.
    m.ascii_tokens[b] = it != m.token_id_map.end() ? FoundId{1, it->second} : m.byte_tokens[b];
  }

  // A byte without a byte token is encoded as the unk token, as the reference does; with
  // no unk token either its text would be dropped without a word, so such a model is
  // refused. An ASCII byte with a token of its own never falls back.
  if (model.unk_token) {
    // An unk_token that is not in the vocabulary leaves m.unk not found, the same as having none.
    if (auto it = model.vocab.find(*model.unk_token); it != model.vocab.end()) m.unk = FoundId{1, it->second};
  }
  m.fuse_unk = model.fuse_unk;
  m.space_needs_unk = !m.token_id_map.contains(METASPACE_TEXT) &&
                      !(m.byte_tokens[0xE2].found && m.byte_tokens[0x96].found && m.byte_tokens[0x81].found);
  bool unk_possible = m.space_needs_unk;
  for (int b = 0; b < 256; ++b) {
    if (m.byte_tokens[b].found || (b < 128 && m.ascii_tokens[b].found)) continue;
    if (!m.unk.found) {
      return loader_error("byte_fallback is set but the vocab has no " + byte_token_text(b) +
                          " token and no unk_token to stand for that byte");
    }
    unk_possible = true;
  }

  // Empty contents would match between every two bytes; they never match.
  auto build_matcher = [](const std::vector<AddedTokenRule>& rules, std::shared_ptr<const AhoCorasick>& matcher,
                          std::vector<uint32_t>& rule_of) -> std::optional<ErrorReport> {
    std::vector<std::string_view> patterns;
    for (size_t k = 0; k < rules.size(); ++k) {
      if (rules[k].content.empty()) continue;
      patterns.push_back(rules[k].content);
      // Maps the matcher's pattern number back to its rule, since skipped rules shift the
      // numbering: contents "a", "", "b" give {0, 2}.
      rule_of.push_back(static_cast<uint32_t>(k));
    }
    // With no patterns the matcher pointer stays unset.
    if (patterns.empty()) return std::nullopt;
    auto built = AhoCorasick::build(patterns);
    if (!built) return std::move(built.error());
    matcher = std::move(built.value());
    return std::nullopt;
  };
  if (auto err = build_matcher(m.raw_added_tokens, m.added_token_automaton, m.automaton_rules)) return std::move(*err);
  if (auto err = build_matcher(m.normalized_added_tokens, m.normalized_automaton, m.normalized_rules)) {
    return std::move(*err);
  }

  check_interrupt(interrupt);
  // Unk tokens fuse across "▁", so where they can occur only the reference's own words
  // are safe to encode apart.
  if (m.metaspace && m.metaspace->split) {
    m.split_mode = SplitMode::BeforeEveryMetaspace;
  } else if (unk_possible || metaspace_inside_a_token(m.vocab)) {
    m.split_mode = SplitMode::Whole;
  } else {
    m.split_mode = SplitMode::WhereSafe;
  }
  m.fast_normalizer_mode = choose_fast_normalizer_mode(m);
  check_interrupt(interrupt);
  build_split_tables(m);
  return m;
}

}  // namespace quorvel
