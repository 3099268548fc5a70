// The SentencePiece backend: building the model from tokenizer.json records (byte
// tokens, merges, normalizers, Metaspace, modes and split tables), the ranked merge loop,
// added tokens, the word cache and decoding.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bpe/ranked_merge.hpp"
#include "bpe/sentencepiece.hpp"
#include "load_tokenizer/hf_sentencepiece.hpp"
#include "interrupt_test_util.hpp"

using namespace quorvel;

namespace {

// U+2581 takes three bytes in UTF-8, so a model without this token encodes it as the three byte
// ids 0xE2, 0x96, 0x81, which several tests below expect.
const std::string MS = "\xE2\x96\x81";  // "▁"

// Writes two upper-case hex digits, so 10 gives "<0x0A>". The case matters, because only the
// upper-case spelling fills a model's byte_tokens table. Six characters and the terminator fit the
// eight-byte buffer.
std::string byte_token(int b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "<0x%02X>", b);
  return buf;
}

// A byte-fallback model: the 256 byte tokens at ids 0..255, then `tokens` from id 256 on.
TokenizerJson model_json(const std::vector<std::string>& tokens, const std::vector<std::string>& merges = {}) {
  TokenizerJson j;
  j.model.byte_fallback = true;
  // Each byte token's id equals its byte value, so expected ids for fallback bytes can be written
  // as the bytes themselves, such as 0x20 for a space.
  for (int b = 0; b < 256; ++b) j.model.vocab[byte_token(b)] = b;
  uint32_t id = 256;
  // Ids follow the order of the list, and the tests hard-code them: the first token is 256, the
  // second 257. Inserting a token in front shifts every later id. A token listed twice would keep
  // the later id and leave a gap at the first.
  for (const std::string& t : tokens) j.model.vocab[t] = id++;
  for (const std::string& m : merges) {
    // A merge is cut at its first space, so "a b" becomes the pair "a", "b". Each string needs
    // that space: without one, find returns npos, npos + 1 wraps to 0, and both halves become the
    // whole string.
    const size_t sp = m.find(' ');
    j.model.merges.emplace_back(m.substr(0, sp), m.substr(sp + 1));
  }
  return j;
}

NormalizerJson replace_norm(std::string pattern, std::string content) {
  NormalizerJson n;
  n.type = "Replace";
  // The first member of PatternJson is the regex and the second the literal string, so this
  // pattern is matched literally.
  n.pattern = PatternJson{std::nullopt, std::move(pattern)};
  n.content = std::move(content);
  return n;
}

NormalizerJson prepend_norm(std::string text) {
  NormalizerJson n;
  n.type = "Prepend";
  n.prepend = std::move(text);
  return n;
}

NormalizerJson sequence(std::vector<NormalizerJson> steps) {
  NormalizerJson n;
  n.type = "Sequence";
  n.normalizers = std::move(steps);
  return n;
}

// Passing nullopt leaves that field absent from the record, which is how the tests reach the
// loader's defaults for the scheme and for split.
PreTokenizerJson metaspace(std::optional<std::string> scheme, std::optional<bool> split) {
  PreTokenizerJson p;
  p.type = "Metaspace";
  p.prepend_scheme = std::move(scheme);
  p.split = split;
  return p;
}

SentencePieceBPE build(const TokenizerJson& j) {
  Result<SentencePieceBPE> r = load_hf_sentencepiece(j);
  // The helper returns a value, so it can't use a fatal ASSERT, which needs a void function.
  // ADD_FAILURE records the loader's message in the test that called it.
  if (!r) ADD_FAILURE() << r.error().message;
  return std::move(r.value());
}

// Returns the loader's message, or the marker "(built)" on success, so one EXPECT_EQ can check a
// refusal or an acceptance. On the error path it also checks the source file that the error names.
std::string build_error(const TokenizerJson& j) {
  Result<SentencePieceBPE> r = load_hf_sentencepiece(j);
  if (r) return "(built)";
  EXPECT_EQ(r.error().location.file, "src/load_tokenizer/hf.cpp");
  return r.error().message;
}

// A new scratch on each call means that no result depends on words encoded earlier. The cache
// tests rely on this: they compare a reused scratch against the ids from this helper.
std::vector<uint32_t> encode(const SentencePieceBPE& m, std::string_view text) {
  SentencePieceScratch scratch = new_sentencepiece_scratch();  // caches belong to one model
  IdBuffer ids;
  encode_with_added_tokens(m, scratch, text, ids);
  return {ids.begin(), ids.end()};
}

// Takes the symbols by value because apply_ranked_merges rewrites the vector in place; the
// caller's copy stays intact for the naive comparison.
std::vector<uint32_t> ranked(std::vector<uint32_t> symbols, const RankedMergeMap& merges) {
  apply_ranked_merges(merges, symbols);
  return symbols;
}

// The left id fills the high 32 bits and the right id the low ones, so (1, 2) gives 0x100000002
// and differs from (2, 1). The left id is widened first, since shifting a 32-bit value by 32 is
// undefined.
uint64_t key(uint32_t l, uint32_t r) { return (uint64_t{l} << 32) | r; }

}  // namespace

TEST(RankedMerges, RankDecidesLeftmostFirst) {
  const uint32_t a = 1, b = 2, x = 5, y = 6, z = 7, A = 10, B = 11, C = 12, D = 13;
  RankedMergeMap aa{{key(a, a), {A, 0}}};
  RankedMergeMap aa_then_Aa{{key(a, a), {A, 0}}, {key(A, a), {B, 1}}};
  // The merged ids run against the ranks on purpose: (x, y) has rank 5 but the larger id 900.
  // Getting {900, z} shows that the rank decides and not the id.
  RankedMergeMap by_rank{{key(x, y), {900, 5}}, {key(y, z), {800, 9}}};
  RankedMergeMap abab{{key(a, b), {C, 0}}, {key(C, C), {D, 1}}};
  EXPECT_EQ(ranked({}, aa), std::vector<uint32_t>{});
  EXPECT_EQ(ranked({a}, aa), std::vector<uint32_t>{a});
  EXPECT_EQ(ranked({a, a, a}, aa), (std::vector<uint32_t>{A, a}));
  EXPECT_EQ(ranked({a, a, a}, aa_then_Aa), (std::vector<uint32_t>{B}));
  EXPECT_EQ(ranked({x, y, z}, by_rank), (std::vector<uint32_t>{900, z}));
  // Both (a, b) pairs merge first, giving C C, and only then does the pair (C, C) exist, so the
  // loop must look again at neighbours that a merge creates.
  EXPECT_EQ(ranked({a, b, a, b}, abab), (std::vector<uint32_t>{D}));
  // Forty symbols lie beyond the 32-symbol switch, so this checks leftmost pairing on the longer
  // path too: 40 equal symbols pair off into exactly 20.
  EXPECT_EQ(ranked(std::vector<uint32_t>(40, a), aa), std::vector<uint32_t>(20, A));
}

// The rule stated plainly: merge the lowest-rank pair, leftmost first, until none is left.
std::vector<uint32_t> naive_merges(std::vector<uint32_t> s, const RankedMergeMap& m) {
  for (;;) {
    size_t at = SIZE_MAX;
    uint32_t best = UINT32_MAX;
    // Writing i + 1 < size, rather than subtracting from the size, keeps an empty vector from
    // wrapping around; with no symbol or one, the loop body never runs.
    for (size_t i = 0; i + 1 < s.size(); ++i) {
      auto it = m.find(key(s[i], s[i + 1]));
      // The strict comparison keeps the leftmost of several pairs with the same rank. With <= the
      // rightmost would win, and the reference would no longer state the rule under test.
      if (it != m.end() && it->second.rank < best) {
        best = it->second.rank;
        at = i;
      }
    }
    if (at == SIZE_MAX) return s;
    // The merged id replaces the left symbol and the right one is erased, so each round shortens
    // the sequence by one and the loop must end, even if merges produce each other's inputs.
    s[at] = m.at(key(s[at], s[at + 1])).merged;
    s.erase(s.begin() + static_cast<long>(at) + 1);
  }
}

TEST(RankedMerges, SmallAndHeapPathsFollowTheRule) {
  // Random merges over a small alphabet, on lengths around the 32-symbol switch.
  uint64_t seed = 12345;
  // A linear congruential generator with a fixed seed, so the test needs no outside randomness.
  // The low bits of such a generator repeat with short periods, so the result is taken from the
  // top 31 bits before reducing to 0..n-1.
  auto rnd = [&](uint32_t n) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>((seed >> 33) % n);
  };
  for (int round = 0; round < 200; ++round) {
    RankedMergeMap m;
    uint32_t next_id = 10;
    // Pairs are drawn from all ids below next_id, so a merge can consume the product of an earlier
    // one and chains arise. Ranks are random and may repeat, so a product can merge sooner than
    // its parts' order suggests and ties test the leftmost rule. A pair drawn twice keeps its
    // first entry.
    for (uint32_t r = 0; r < 12; ++r) m.try_emplace(key(rnd(next_id), rnd(next_id)), RankedMerge{next_id++, rnd(1000)});
    for (size_t n : {2u, 17u, 31u, 32u, 33u, 34u, 70u}) {
      std::vector<uint32_t> s;
      // Only four distinct symbols are used, so pairs that have a merge turn up often and overlap.
      for (size_t i = 0; i < n; ++i) s.push_back(rnd(4));
      EXPECT_EQ(ranked(s, m), naive_merges(s, m)) << round << " " << n;
    }
  }
}

TEST(SentencePieceBuild, VocabularyAndByteTokens) {
  TokenizerJson j;
  j.model.byte_fallback = true;
  j.model.vocab = {{"<0x41>", 10}, {"A", 65},       {"<0x0a>", 7}, {"<0x+B>", 9},
                   {"<0x4>", 20},  {"<0x041>", 21}, {"<unk>", 40}};
  j.model.unk_token = "<unk>";  // stands for the bytes without a byte token
  SentencePieceBPE m = build(j);
  // The table is sized by the highest id, 65, plus one, not by the seven entries; ids between
  // them, such as 30, stay empty.
  EXPECT_EQ(m.vocab.size(), 66u);
  EXPECT_EQ(m.vocab[10].view(), "A");
  EXPECT_EQ(m.vocab[65].view(), "A");
  EXPECT_EQ(m.vocab[7].view(), "\n");
  // "<0x+B>" decodes to byte 0x0B because the parser takes a plus sign in front of one hex digit,
  // while "<0x4>" and "<0x041>" have the wrong length and stay literal text.
  EXPECT_EQ(m.vocab[9].view(), "\x0b");
  EXPECT_EQ(m.vocab[20].view(), "<0x4>");
  EXPECT_EQ(m.vocab[21].view(), "<0x041>");
  EXPECT_TRUE(m.vocab[30].empty());
  // Ids 10 and 65 both show "A", but the text lookup must give the literal token. The byte token
  // is reachable only through byte_tokens.
  EXPECT_EQ(m.token_id_map.at(std::string("A")), 65u);
  EXPECT_EQ(m.byte_tokens[0x41].found, 1u);
  EXPECT_EQ(m.byte_tokens[0x41].id, 10u);
  EXPECT_EQ(m.byte_tokens[0x0A].found, 0u);  // only the upper-case form counts
  EXPECT_EQ(m.ascii_tokens[0x41].id, 65u);
  EXPECT_EQ(m.ascii_tokens[0x42].found, 0u);

  TokenizerJson lower;
  lower.model.byte_fallback = true;
  lower.model.vocab = {{"<0x0a>", 7}, {"a", 5}};
  // The lower-case spelling decodes to a newline when read as a token but doesn't count as a byte
  // token. With no unknown token either, no byte has a fallback and the load is refused.
  EXPECT_EQ(build_error(lower), "byte_fallback is set but the vocab has no <0xHH> byte tokens");

  TokenizerJson holes;
  holes.model.byte_fallback = true;
  holes.model.vocab = {{"<0x00>", 0}, {"a", 5}, {"<unk>", 3}};
  holes.model.unk_token = "<unk>";
  // One upper-case byte token plus the unknown token is enough to build. The size is the highest
  // id, 5, plus one.
  EXPECT_EQ(build(holes).vocab.size(), 6u);
}

TEST(SentencePieceBuild, AStopEndsIt) {
  test::StoppedInterrupt stop;
  // A stop surfaces as an Interrupted exception and not as an error in the returned Result, so
  // callers that only test the Result won't see it.
  EXPECT_THROW((void)load_hf_sentencepiece(model_json({"ab"}, {"a b"}), stop.get()), Interrupted);
}

// The accepted form is exactly six bytes with two hex digits of either case, or a plus and one
// digit. The "\xC3\xA9" row has the right length but no digits, so a length check alone would not
// be enough.
TEST(SentencePieceBuild, ByteTokenParsing) {
  struct Case {
    const char* text;
    int byte;  // -1: none
  } cases[] = {{"<0x4a>", 0x4A}, {"<0x4A>", 0x4A},     {"<0x+A>", 0x0A}, {"<0xG1>", -1},  {"<0x-1>", -1},
               {"<0x++>", -1},   {"<0x\xC3\xA9>", -1}, {"<0x4>", -1},    {"<0x041>", -1}, {"<1x41>", -1}};
  for (const Case& c : cases) {
    std::optional<uint8_t> b = parse_byte_token(c.text);
    // Widening to int keeps the byte 0xFF, which becomes 255, apart from the -1 that marks a
    // refusal.
    EXPECT_EQ(b ? int(*b) : -1, c.byte) << c.text;
  }
}

TEST(SentencePieceBuild, MergesKeepFirstAndRank) {
  TokenizerJson j = model_json({"a", "b", "ab", "x"}, {"a b", "a b", "q y", "ab b"});
  SentencePieceBPE m = build(j);
  // Of four merges one survives: the second "a b" is a repeat, "q y" names unknown tokens, and "ab
  // b" would make "abb", which is not in the vocabulary. The repeat must not replace rank 0 with
  // rank 1.
  ASSERT_EQ(m.merges.size(), 1u);
  EXPECT_EQ(m.merges.at(key(256, 257)).rank, 0u);
  EXPECT_EQ(m.merges.at(key(256, 257)).merged, 258u);
  // A byte token stands for its byte; the joined text is looked up as written.
  TokenizerJson k = model_json({"a", "b", "ab"}, {"x y", "<0x61> b"});
  SentencePieceBPE mk = build(k);
  ASSERT_EQ(mk.merges.size(), 0u);  // "<0x61>b" is no token
  TokenizerJson l = model_json({"b", "ab"}, {"x y", "<0x61> b"});
  SentencePieceBPE ml = build(l);
  EXPECT_EQ(ml.merges.size(), 0u);
  TokenizerJson n = model_json({"b", "<0x61>b"}, {"x y", "<0x61> b"});
  SentencePieceBPE mn = build(n);
  ASSERT_EQ(mn.merges.size(), 1u);
  // A rank is the position in the merge list, counting dropped entries: "x y" is unknown and yet
  // uses up rank 0, so the kept merge has rank 1.
  EXPECT_EQ(mn.merges.at(key(0x61, 256)).rank, 1u);
}

TEST(SentencePieceBuild, PreTokenizerAndModes) {
  struct Case {
    std::vector<NormalizerJson> normalizers;
    std::optional<PreTokenizerJson> pre;
    bool normalized_added = false;
    int fast_mode;
    SplitMode split_mode;
  };
  const NormalizerJson rep = replace_norm(" ", MS), pre = prepend_norm(MS);
  // Each row pairs a normalizer and pre-tokenizer setup with the expected modes. Order counts:
  // Prepend then Replace gives mode 1, the reverse gives 255. Adding a Metaspace or a normalized
  // added token to the mode 1 setup also gives 255. An absent split flag acts as true, so that row
  // splits before every metaspace.
  const Case cases[] = {
      {{}, metaspace("first", false), false, 3, SplitMode::WhereSafe},
      {{}, metaspace("always", false), false, 2, SplitMode::WhereSafe},
      {{}, metaspace("never", std::nullopt), false, 0, SplitMode::BeforeEveryMetaspace},
      {{}, std::nullopt, false, 255, SplitMode::WhereSafe},
      {{rep}, std::nullopt, false, 0, SplitMode::WhereSafe},
      {{rep}, metaspace("always", false), false, 2, SplitMode::WhereSafe},
      {{pre, rep}, std::nullopt, false, 1, SplitMode::WhereSafe},
      {{pre, rep}, std::nullopt, true, 255, SplitMode::WhereSafe},
      {{pre, rep}, metaspace("always", true), false, 255, SplitMode::BeforeEveryMetaspace},
      {{rep, pre}, std::nullopt, false, 255, SplitMode::WhereSafe},
  };
  for (const Case& c : cases) {
    TokenizerJson j = model_json({"a", "h", "i"});
    // A single normalizer is stored bare and several are wrapped in a Sequence, so both record
    // shapes are loaded; with none the record stays absent.
    if (c.normalizers.size() == 1) j.normalizer = c.normalizers[0];
    if (c.normalizers.size() > 1) j.normalizer = sequence(c.normalizers);
    j.pre_tokenizer = c.pre;
    if (c.normalized_added) j.added_tokens.push_back(AddedToken{300, "hi", false, false, false, true});
    SentencePieceBPE m = build(j);
    // The pointer difference is the row's index in the table, printed to show which case failed.
    EXPECT_EQ(m.fast_normalizer_mode, c.fast_mode) << &c - cases;
    EXPECT_EQ(m.split_mode, c.split_mode) << &c - cases;
    if (c.normalized_added) {
      ASSERT_EQ(m.normalized_added_tokens.size(), 1u);
      // The content passes through Prepend at load, so "hi" is stored as "▁hi", the form it has in
      // normalized text.
      EXPECT_EQ(m.normalized_added_tokens[0].content, MS + "hi");
    }
  }
  // A token with the metaspace after another character spans a word boundary, so cutting there
  // could lose it and the text must stay whole. In the next line the metaspace only leads a token
  // or follows another metaspace, which still allows cuts.
  EXPECT_EQ(build(model_json({"a" + MS + "b"})).split_mode, SplitMode::Whole);
  EXPECT_EQ(build(model_json({MS + MS, MS + "a"})).split_mode, SplitMode::WhereSafe);
}

TEST(SentencePieceBuild, PreTokenizerRefusals) {
  auto error_for = [](std::optional<PreTokenizerJson> pre, std::vector<NormalizerJson> norms = {}) {
    TokenizerJson j = model_json({"a"});
    j.pre_tokenizer = std::move(pre);
    if (!norms.empty()) j.normalizer = sequence(std::move(norms));
    return build_error(j);
  };
  PreTokenizerJson seq;
  seq.type = "Sequence";
  seq.pretokenizers = {metaspace("first", false)};
  // A Sequence holding one Metaspace is accepted. A second element or a nested Sequence is
  // refused, and the message names the outer type, not the element that caused it.
  EXPECT_EQ(error_for(seq), "(built)");
  PreTokenizerJson digits;
  digits.type = "Digits";
  seq.pretokenizers.push_back(digits);
  EXPECT_EQ(error_for(seq), "Unsupported pre_tokenizer type for SentencePiece tokenizers: Sequence");
  PreTokenizerJson nested;
  nested.type = "Sequence";
  nested.pretokenizers = {PreTokenizerJson{}};
  nested.pretokenizers[0].type = "Sequence";
  nested.pretokenizers[0].pretokenizers = {metaspace("first", false)};
  EXPECT_EQ(error_for(nested), "Unsupported pre_tokenizer type for SentencePiece tokenizers: Sequence");
  PreTokenizerJson split;
  split.type = "Split";
  split.pattern = PatternJson{std::nullopt, " "};
  split.behavior = "MergedWithPrevious";
  // A Split on a space is accepted only when the normalizer leaves no space for it to match.
  // Replacing " " with the metaspace or with nothing does that; replacing it with " x" keeps a
  // space, so that build is refused.
  EXPECT_EQ(error_for(split, {replace_norm(" ", MS)}), "(built)");
  EXPECT_EQ(error_for(split, {replace_norm(" ", "")}), "(built)");
  EXPECT_EQ(error_for(split), "Unsupported pre_tokenizer type for SentencePiece tokenizers: Split");
  EXPECT_EQ(error_for(split, {replace_norm(" ", " x")}),
            "Unsupported pre_tokenizer type for SentencePiece tokenizers: Split");
  PreTokenizerJson bad = metaspace("first", false);
  bad.replacement = "_";
  EXPECT_EQ(error_for(bad), "Unsupported Metaspace replacement: Some(\"_\") (expected \"\xE2\x96\x81\")");
  // Scheme names are case-sensitive: "always" loads elsewhere in this file, "Always" does not.
  EXPECT_EQ(error_for(metaspace("Always", false)), "Unsupported Metaspace prepend_scheme: Always");
  PreTokenizerJson no_prefix = metaspace(std::nullopt, false);
  no_prefix.add_prefix_space = false;
  // Without a scheme, add_prefix_space set to false means Never. When both are absent the scheme
  // falls back to Always and split to true.
  EXPECT_EQ(read_metaspace(no_prefix).value().prepend_scheme, PrependScheme::Never);
  EXPECT_EQ(read_metaspace(metaspace(std::nullopt, std::nullopt)).value().prepend_scheme, PrependScheme::Always);
  EXPECT_TRUE(read_metaspace(metaspace(std::nullopt, std::nullopt)).value().split);

  TokenizerJson unigram = model_json({});
  unigram.model.type = "Unigram";
  EXPECT_EQ(build_error(unigram), "Unsupported model type: Unigram (expected BPE)");
  TokenizerJson plain = model_json({});
  plain.model.byte_fallback = false;
  EXPECT_EQ(build_error(plain), "Only byte_fallback tokenizers are supported");
}

TEST(SentencePieceBuild, SplitTables) {
  // "a." is the only token holding "." after another byte.
  SentencePieceBPE m = build(model_json({"a."}));
  EXPECT_EQ(m.split_bytes[0], '.');
  // The mask for '.' holds the bytes after which a cut in front of '.' is allowed. Only 'a' is
  // missing, since cutting there would break the token "a.".
  for (int p = 0; p < 256; ++p) EXPECT_EQ(mask_has(m.split_masks['.'], p), p != 'a') << p;
  SentencePieceBPE whole = build(model_json({"a.", "x" + MS + "y"}));
  // "x▁y" spans a word boundary, which rules out cutting, so no split byte remains, not even the
  // '.' that "a." gave above.
  for (uint8_t b : whole.split_bytes) EXPECT_EQ(b, 0);
}

TEST(SentencePieceBuild, AddedTokensAndSpaceIds) {
  TokenizerJson j = model_json({"a", MS});
  j.added_tokens = {AddedToken{257, "<s>", true, false, false, false},
                    AddedToken{400, "<x>", false, false, false, false}};
  SentencePieceBPE m = build(j);
  // Id 257 is both the metaspace token and the added token "<s>". The text in the table stays the
  // metaspace, yet both added tokens are still registered for matching. Id 400 grows the table to
  // 401 entries.
  EXPECT_EQ(m.vocab[257].view(), MS);  // the vocabulary entry wins
  EXPECT_EQ(m.vocab.size(), 401u);
  EXPECT_EQ(m.vocab[400].view(), "<x>");
  EXPECT_EQ(m.raw_added_tokens.size(), 2u);
  ASSERT_TRUE(m.added_token_automaton);
  // The ids that spell a metaspace: its own token if the vocabulary has one, otherwise the three
  // byte tokens, as the next check shows.
  EXPECT_EQ(m.space_ids, std::vector<uint32_t>{257});
  EXPECT_EQ(build(model_json({"a"})).space_ids, (std::vector<uint32_t>{0xE2, 0x96, 0x81}));
  EXPECT_FALSE(build(model_json({"a"})).added_token_automaton);
}

TEST(SentencePieceEncode, AddedTokensStripAndFirstSegment) {
  // Metaspace first: only the document's first segment gets the prefix.
  TokenizerJson j = model_json({"a", "b", "H", MS, MS + "H", MS + "a"}, {MS + " H", MS + " a"});
  j.pre_tokenizer = metaspace("first", false);
  j.added_tokens = {AddedToken{300, "<s>", true, false, false, false}, AddedToken{301, "<x>", true, true, true, false}};
  SentencePieceBPE m = build(j);
  const uint32_t b = 257, H = 258, ms = 259, msH = 260, msa = 261;  // 256 is "a"
  EXPECT_EQ(encode(m, ""), std::vector<uint32_t>{});
  EXPECT_EQ(encode(m, "H"), std::vector<uint32_t>{msH});
  // The added token takes the start of the document, so the "H" after it is no longer first and
  // gets no prefix: plain H, not ▁H.
  EXPECT_EQ(encode(m, "<s>H"), (std::vector<uint32_t>{300, H}));
  EXPECT_EQ(encode(m, "<s><s>"), (std::vector<uint32_t>{300, 300}));
  // "<x>" takes the spaces on both sides, so the pieces left are "a" and "b". Only "a" is first
  // and becomes ▁a.
  EXPECT_EQ(encode(m, "a  <x>  b"), (std::vector<uint32_t>{msa, 301, b}));
  // The two spaces are swallowed by the token, and the empty piece left in front must not produce
  // a lone prefix.
  EXPECT_EQ(encode(m, "  <x>"), (std::vector<uint32_t>{301}));
  EXPECT_EQ(encode(m, "<x> <s>"), (std::vector<uint32_t>{301, 300}));
  EXPECT_EQ(encode(m, "a b"), (std::vector<uint32_t>{msa, ms, b}));  // no "▁b" token
}

TEST(SentencePieceEncode, FastPrefixModes) {
  TokenizerJson j = model_json({"x", MS, MS + "x", MS + MS}, {MS + " x", MS + " " + MS});
  j.pre_tokenizer = metaspace("always", false);
  SentencePieceBPE m = build(j);
  ASSERT_EQ(m.fast_normalizer_mode, 2);
  const uint32_t x = 256, ms = 257, msx = 258, msms = 259;
  EXPECT_EQ(encode(m, "x"), std::vector<uint32_t>{msx});
  // The space turns into a metaspace, and a text that already begins with one gets no second
  // prefix; a literal metaspace in the input behaves the same. All three inputs therefore give ▁x.
  EXPECT_EQ(encode(m, " x"), std::vector<uint32_t>{msx});
  EXPECT_EQ(encode(m, MS + "x"), std::vector<uint32_t>{msx});
  TokenizerJson k = model_json({"x", MS, MS + "x", MS + MS}, {MS + " x", MS + " " + MS});
  // Here Prepend runs first and doesn't look at the text, so " x" becomes "▁ x" and then "▁▁x".
  // This is the difference from the Metaspace scheme above, which would give "▁x".
  k.normalizer = sequence({prepend_norm(MS), replace_norm(" ", MS)});
  SentencePieceBPE mk = build(k);
  ASSERT_EQ(mk.fast_normalizer_mode, 1);
  EXPECT_EQ(encode(mk, " x"), (std::vector<uint32_t>{ms, msx}));  // like "▁▁x": ▁ + ▁x by rank
  EXPECT_EQ(encode(mk, "x"), std::vector<uint32_t>{msx});
  (void)x;
  (void)msms;
}

TEST(SentencePieceEncode, SplitBeforeEveryMetaspace) {
  // With Metaspace split, "▁▁" can never merge across the cut; without it, it does.
  for (bool split : {false, true}) {
    TokenizerJson j = model_json({"b", MS, MS + MS}, {MS + " " + MS});
    j.pre_tokenizer = metaspace("never", split);
    SentencePieceBPE m = build(j);
    const uint32_t b = 256, ms = 257, msms = 258;
    // The "never" scheme adds no prefix, so "  b" becomes exactly "▁▁b". Split gives the pieces
    // "▁" and "▁b", and as no ▁b token exists the result is ▁, ▁, b.
    EXPECT_EQ(encode(m, "  b"), split ? (std::vector<uint32_t>{ms, ms, b}) : (std::vector<uint32_t>{msms, b}));
  }
}

TEST(SentencePieceEncode, WordCacheAndByteFallback) {
  TokenizerJson j = model_json({"h", "e", "he", "\xC3\xA9"}, {"h e"});
  j.normalizer = replace_norm(" ", MS);
  SentencePieceBPE m = build(j);
  SentencePieceScratch s = new_sentencepiece_scratch();
  IdBuffer a, b;
  encode_with_added_tokens(m, s, "he h\xE2\x82\xAC", a);  // € has no token: its three bytes
  const size_t pool = s.id_pool.size();
  encode_with_added_tokens(m, s, "he h\xE2\x82\xAC", b);
  EXPECT_EQ(std::vector<uint32_t>(a.begin(), a.end()), std::vector<uint32_t>(b.begin(), b.end()));
  // An unchanged pool size shows that the second pass found its words in the cache: a word encoded
  // anew would have stored its ids again.
  EXPECT_EQ(s.id_pool.size(), pool);
  EXPECT_EQ(std::vector<uint32_t>(a.begin(), a.end()),
            (std::vector<uint32_t>{258, 0xE2, 0x96, 0x81, 256, 0xE2, 0x82, 0xAC}));
  // Long words (16 bytes or more) go through the long-word map.
  IdBuffer c;
  encode_with_added_tokens(m, s, "hehehehehehehehe", c);
  // Sixteen letters merge into eight "he" tokens.
  EXPECT_EQ(c.size(), 8u);
}

TEST(SentencePieceDecode, SpacesAndPrefix) {
  TokenizerJson j = model_json({"a", MS});
  j.pre_tokenizer = metaspace("first", false);
  SentencePieceBPE m = build(j);
  const uint32_t ids[] = {257, 256, 257, 256, 0xFF, 900};
  // The pieces join to "▁a▁a" and a stray 0xFF. The prefix space is dropped, the invalid byte
  // becomes U+FFFD, and id 900, outside the vocabulary, adds nothing.
  EXPECT_EQ(decode_sentencepiece(m, ids, 6), "a a\xEF\xBF\xBD");
  const uint32_t bytes[] = {0xE2, 0x96, 0x81};
  // Three byte tokens that together spell a metaspace count as one, so it is the prefix and
  // disappears. The model below has no Metaspace, so there the space stays.
  EXPECT_EQ(decode_sentencepiece(m, bytes, 3), "");
  TokenizerJson k = model_json({"a", MS});
  SentencePieceBPE mk = build(k);
  EXPECT_EQ(decode_sentencepiece(mk, bytes, 3), " ");
  EXPECT_EQ(describe_sentencepiece(mk), "SentencePieceBPE { vocab_size: 258, merges_count: 0 }");
}

TEST(SentencePieceEncode, NormalizedAddedTokens) {
  TokenizerJson j = model_json({"a", "b", "c", "z", "q"});
  NormalizerJson s;
  s.type = "Strip";
  j.normalizer = s;
  j.added_tokens = {AddedToken{300, " ab", false, false, false, true},
                    AddedToken{301, "abc", false, false, false, true},
                    AddedToken{302, "abc", false, false, false, true}, AddedToken{303, "x", false, true, true, true},
                    AddedToken{304, " ", false, false, false, true}};
  SentencePieceBPE m = build(j);
  ASSERT_EQ(m.fast_normalizer_mode, FAST_NORMALIZER_GENERAL);
  EXPECT_EQ(m.normalized_added_tokens[0].content, "ab");  // contents are normalised at load
  EXPECT_EQ(m.normalized_added_tokens[4].content, "");    // and an emptied one never matches
  const uint32_t a = 256, b = 257, c = 258, z = 259, q = 260;
  // At the same start the longer "abc" beats "ab", although "ab" is listed first. Of the two
  // tokens with content "abc", the earlier one, 301, gets the match.
  EXPECT_EQ(encode(m, "zabcz"), (std::vector<uint32_t>{z, 301, z}));
  EXPECT_EQ(encode(m, "zabz"), (std::vector<uint32_t>{z, 300, z}));
  EXPECT_EQ(encode(m, "q  x  b"), (std::vector<uint32_t>{q, 303, b}));
  // The space before "c" survives as byte 0x20 although the normalizer strips. Stripping therefore
  // acts on the text as a whole and not on each piece between added tokens.
  EXPECT_EQ(encode(m, "abab c"), (std::vector<uint32_t>{300, 300, 0x20, c}));
  (void)a;
}

TEST(SentencePieceEncode, WordCacheSlotsAndMaps) {
  TokenizerJson j = model_json({"a", "b", "ab"}, {"a b"});
  j.normalizer = replace_norm(" ", MS);
  SentencePieceBPE m = build(j);
  // Two different short words whose keys share a slot of the direct-mapped table.
  auto slot_of = [](const std::string& w) {
    uint8_t buf[16] = {};
    std::memcpy(buf, w.data(), w.size());
    buf[15] = static_cast<uint8_t>(w.size());
    uint64_t lo, hi;
    std::memcpy(&lo, buf, 8);
    std::memcpy(&hi, buf + 8, 8);
    return ((lo ^ hi) * 0x9E3779B97F4A7C15ull) >> (64 - WORD_SLOT_BITS);
  };
  std::map<uint64_t, std::string> seen;
  std::string w1, w2;
  for (uint32_t n = 0; w1.empty(); ++n) {
    std::string w;
    // Digits come lowest first, so 6 gives "abb". Every n above 0 ends in 'b', its top digit, and
    // 0 gives "a", so no two numbers make the same word and a repeated slot means a real
    // collision.
    for (uint32_t k = n;; k /= 2) {  // words of a and b: binary digits of n
      w.push_back(k & 1 ? 'b' : 'a');
      if (k < 2) break;
    }
    auto [it, fresh] = seen.emplace(slot_of(w), w);
    if (!fresh && w.size() <= 15) {
      w1 = it->second;
      w2 = w;
    }
  }
  SentencePieceScratch s = new_sentencepiece_scratch();
  auto ids = [&](const std::string& text) {
    IdBuffer out;
    encode_with_added_tokens(m, s, text, out);
    return std::vector<uint32_t>(out.begin(), out.end());
  };
  // Expected ids come from fresh scratches, so they can't carry over a mistake from the shared
  // scratch s.
  const std::vector<uint32_t> e1 = encode(m, w1), e2 = encode(m, w2);
  EXPECT_EQ(ids(w1), e1);
  EXPECT_EQ(ids(w2), e2);  // takes the slot
  EXPECT_EQ(ids(w1), e1);  // found again in the map
  // Three lookups leave two entries: evicting w1 from its slot did not remove it from the map, and
  // finding it again did not store it twice.
  EXPECT_EQ(s.short_word_map.size(), 2u);
  // Keys of 16 bytes go to the long-word map, also a word of 15 letters after its space.
  ids(std::string(16, 'a'));
  ids("a " + std::string(15, 'b'));
  EXPECT_EQ(s.long_word_map.size(), 2u);

  // Past its bounds the cache keeps no new word; every word still gets its ids.
  for (const bool by_pool : {false, true}) {
    SentencePieceScratch t = new_sentencepiece_scratch();
    if (by_pool) {
      t.word_pool_limit = 40;
    } else {
      t.word_limit = 5;
    }
    std::string text;
    for (uint32_t n = 2; n < 200; ++n) {
      // The top digit is left out here, so 5 gives "ba". Every n divisible by 9 also has 17
      // letters appended, so the text holds long words as well as short ones and both maps come
      // under the limit.
      for (uint32_t k = n; k > 1; k /= 2) text.push_back(k & 1 ? 'b' : 'a');
      text += n % 9 ? " " : std::string(17, 'b') + " ";
    }
    IdBuffer got;
    encode_with_added_tokens(m, t, text, got);
    IdBuffer again;
    // The second pass starts with a cache that is already at its bound, so it mixes words found
    // there with words that must be encoded again.
    encode_with_added_tokens(m, t, text, again);
    const std::vector<uint32_t> want = encode(m, text);
    EXPECT_EQ(std::vector<uint32_t>(got.begin(), got.end()), want) << by_pool;
    EXPECT_EQ(std::vector<uint32_t>(again.begin(), again.end()), want) << by_pool;
    if (by_pool) {
      EXPECT_LE(t.id_pool.size(), 40u + 20u);  // the last word kept may pass it by its ids
    } else {
      // The word limit is shared by the two maps: together they hold five words, not five each.
      EXPECT_EQ(t.short_word_map.size() + t.long_word_map.size(), 5u);
    }
  }
}
