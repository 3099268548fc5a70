#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bpe/encode.hpp"
#include "bpe/nfc.hpp"
#include "bpe/merge.hpp"
#include "bpe/shared_pretokens.hpp"
#include "bpe/tokenizer.hpp"
#include "bpe/worker_tokenizer.hpp"
#include "load_tokenizer/tiktoken.hpp"
#include "bpe_fixtures.hpp"
#include "pretok_test_util.hpp"
#include "pretokenize/pretoken_record.hpp"
#include "util/debug_quote.hpp"
#include "util/internal_error.hpp"
#include "util/utf8.hpp"

namespace quorvel {
namespace {

using testing::bytes_of;

// The r50k tokenizer of the test data, loaded once per process.
const Tokenizer* r50k() {
  static std::unique_ptr<Tokenizer> tok = [] {
    std::unique_ptr<Tokenizer> t;
    const char* dir = testing::test_data_dir();
    if (!dir) return t;
    auto loaded = load_tiktoken(std::string(dir) + "/tiktoken/r50k_base.tiktoken");
    if (loaded.ok()) t = std::make_unique<Tokenizer>(std::move(loaded.value()));
    return t;
  }();
  return tok.get();
}

#define REQUIRE_R50K() \
  if (!r50k()) GTEST_SKIP() << "QUORVEL_TEST_DATA with tiktoken/r50k_base.tiktoken is missing"

// A fresh worker copy, so each test starts from a seeded cache of its own.
Tokenizer fresh() { return new_worker_tokenizer(*r50k(), 1 << 20); }

std::vector<uint32_t> encode(Tokenizer& tok, const std::string& text) {
  IdBuffer out;
  encode_text(tok, bytes_of(text), text.size(), out);
  return std::vector<uint32_t>(out.begin(), out.end());
}

// Reference: every scalar pretoken merged on its own, no cache involved.
std::vector<uint32_t> reference(const Tokenizer& tok, const std::string& text) {
  std::vector<uint32_t> ids;
  MergeScratch scratch;
  for (auto [s, e] : testing::scalar_spans(text)) {
    std::vector<uint32_t> sym;
    for (uint64_t i = s; i < e; ++i) sym.push_back(tok.remap()[static_cast<uint8_t>(text[i])]);
    apply_merges(*tok.merges, sym, scratch);
    ids.insert(ids.end(), sym.begin(), sym.end());
  }
  return ids;
}

TEST(EncodeText, EdgeCases) {
  REQUIRE_R50K();
  Tokenizer tok = fresh();
  const uint32_t eot = 50256;
  EXPECT_TRUE(encode(tok, "").empty());
  EXPECT_EQ(encode(tok, "<|endoftext|>"), std::vector<uint32_t>{eot});
  EXPECT_EQ(encode(tok, "<|endoftext|><|endoftext|>"), (std::vector<uint32_t>{eot, eot}));
  std::vector<uint32_t> hello = encode(tok, "Hello world");
  EXPECT_EQ(hello, (std::vector<uint32_t>{15496, 995}));
  std::vector<uint32_t> want = hello;
  want.push_back(eot);
  EXPECT_EQ(encode(tok, "Hello world<|endoftext|>"), want);
  want.insert(want.begin(), eot);
  EXPECT_EQ(encode(tok, "<|endoftext|>Hello world<|endoftext|>"), want);
  // Ids already in the output stay in front.
  IdBuffer out;
  out.push_back(7);
  out.push_back(8);
  encode_text(tok, bytes_of(std::string("Hello world")), 11, out);
  EXPECT_EQ(std::vector<uint32_t>(out.begin(), out.end()), (std::vector<uint32_t>{7, 8, 15496, 995}));
}

// Texts of 255..257 pretokens and beyond (several filler calls), repeated pretokens (the
// second time from the cache), pretokens of five or more ids (spilled to the id pool) and
// of 16 bytes or more (the long-pretoken map), and pieces large enough that the id pool,
// the symbols and the merge nodes grow into huge pages (the pool twice over), each
// encoded twice on one tokenizer.
TEST(EncodeText, CacheAndChunkBoundaries) {
  REQUIRE_R50K();
  std::vector<std::string> texts;
  for (int n : {255, 256, 257, 1000}) {
    std::string s = "a";
    for (int i = 1; i < n; ++i) s += " a";
    texts.push_back(s);
  }
  texts.push_back("zxqvjkwzxqvjkw zxqvjkwzxqvjkw qqqqqqqqqqqqqqq qqqqqqqqqqqqqqq");
  texts.push_back(std::string(40, 'x') + " " + std::string(40, 'x') + std::string(100000, 'k') + " end");
  texts.push_back(std::string(600000, ' ') + "x " + std::string(700000, 'k') + " " + std::string(300000, 'k') + "j");
  texts.push_back("\xFF\xFE\x80 \xC3\xA9t\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87\xF0\x9F\x98\x80\xF0\x9F\x98\x80");
  for (const std::string& text : texts) {
    Tokenizer tok = fresh();
    const std::vector<uint32_t> want = reference(*r50k(), text);
    EXPECT_EQ(encode(tok, text), want);
    EXPECT_EQ(encode(tok, text), want) << "second pass";
  }
}

// Pretokens that are not valid UTF-8 are merged every time and never cached, short or
// long; valid ones next to them are cached as usual. Ids stay those of merging each one.
TEST(EncodeText, InvalidUtf8PretokensAreNotCached) {
  REQUIRE_R50K();
  const std::string text = std::string("\xFF\xFE\x80 h\xC3\xA9llo ") + std::string(20, '\x80') + " " +
                           std::string(20, '\x2C') + " zqxv\x81zqxv qzxqzxw " + std::string(2, '\xF0') + "!!";
  Tokenizer tok = fresh();
  const uint64_t seeded = tok.pretoken_cache.entry_count;
  const std::vector<uint32_t> want = reference(*r50k(), text);
  EXPECT_EQ(encode(tok, text), want);
  EXPECT_EQ(encode(tok, text), want) << "second pass";
  size_t invalid = 0, valid_new = 0;
  for (auto [s, e] : testing::scalar_spans(text)) {
    const std::string piece = text.substr(s, e - s);
    const bool valid = is_valid_utf8(piece);
    invalid += !valid;
    if (piece.size() >= 16) {
      EXPECT_EQ(tok.long_pretoken_cache.contains(piece), valid) << debug_quote(piece);
      continue;
    }
    const bool cached = test::cached_ids(tok, piece).has_value();
    // A vocabulary token is seeded whatever its bytes; a new invalid piece never enters.
    const bool seeded_token = r50k()->token_id_map->contains(piece);
    if (valid) {
      EXPECT_TRUE(cached) << debug_quote(piece);
    } else if (!seeded_token) {
      EXPECT_FALSE(cached) << debug_quote(piece);
    }
    valid_new += valid && !seeded_token;
  }
  EXPECT_GE(invalid, 3u);
  EXPECT_GE(valid_new, 2u);
  EXPECT_GE(tok.pretoken_cache.entry_count, seeded + 2);
}

TEST(EncodeText, RandomBytesMatchPerPretokenMerging) {
  REQUIRE_R50K();
  std::mt19937_64 rng(99);
  Tokenizer tok = fresh();
  tok.id_pool_limit = tok.id_pool.size() + 2000;  // soon past the limit: still right, uncached
  const char* pieces[] = {"the",
                          " the",
                          " quick",
                          "'s",
                          " ",
                          "\n",
                          "123",
                          "\xC3\xA9",
                          "\xE4\xB8\xAD",
                          "\x80",
                          "\xFF",
                          "!!",
                          "zzzzzzzzzzzzzzzzzzzz",
                          "\xF0\x9F\x98\x80",
                          "<|endoftext"};
  for (int iter = 0; iter < 300; ++iter) {
    std::string text;
    const size_t n = rng() % 3000;
    while (text.size() < n) {
      if (rng() % 5 == 0) text += static_cast<char>(rng());
      else text += pieces[rng() % std::size(pieces)];
    }
    ASSERT_EQ(encode(tok, text), reference(*r50k(), text)) << testing::hex_dump(text);
  }
}

// Workers sharing lists: what one merged, the others copy before a document; ids stay
// those of merging each pretoken alone, whether the lists hold everything or drop most
// entries.
TEST(EncodeText, WorkersTakeWhatOthersMerged) {
  REQUIRE_R50K();
  std::mt19937_64 rng(5);
  std::string text;
  std::vector<std::string> words;
  for (int i = 0; i < 3000; ++i) {
    // " " + three syllables + "s" (+ "ingly"): short pieces, some of more than four ids;
    // with nine more syllables, a long piece.
    static const char* const syllables[] = {"ka", "to", "ri", "ne", "lu", "mo", "sa", "pe", "di", "qu"};
    std::string w = " ";
    for (int k = 0; k < (i % 5 == 4 ? 12 : 3); ++k) w += syllables[rng() % std::size(syllables)];
    w += "s";
    if (i % 2) w += "ingly";
    words.push_back(w);
    text += w;
    if (i % 7 == 0) text += " the quick brown fox, 12 \xC3\xA9t\xC3\xA9 \xFF\xFE\x80\x80\x80\x80\x80\x80\x80\x80";
  }
  const std::vector<uint32_t> want = reference(*r50k(), text);
  for (const bool large : {false, true}) {
    SharedPretokenTables shared(large ? shared_pretoken_capacity() : 16,
                                large ? shared_spelled_pretoken_arena_words() : 64);
    Tokenizer a = fresh(), b = fresh();
    a.shared_pretokens = b.shared_pretokens = &shared;
    EXPECT_EQ(encode(a, text), want) << large;
    take_shared_pretokens(b);
    EXPECT_EQ(encode(b, text), want) << large << " after taking";
    EXPECT_EQ(encode(b, text), want) << large << " second pass";
    // Every entry holds the ids of merging its piece alone: short results of up to four
    // ids by packed key, longer ones and long pieces by their bytes.
    std::map<std::string, std::vector<uint32_t>> listed;
    shared.short_pieces.take_since(0, [&](uint64_t lo, uint64_t hi, uint64_t v0, uint64_t v1) {
      uint8_t bytes[16];
      std::memcpy(bytes, &lo, 8);
      std::memcpy(bytes + 8, &hi, 8);
      uint32_t ids[4];
      cached_inline_ids(v0, v1, ids);
      listed[std::string(reinterpret_cast<const char*>(bytes), hi >> 56)] =
          std::vector<uint32_t>(ids, ids + cached_count(v0));
    });
    size_t spelled_short = 0;
    shared.spelled_pieces.take_since(0, [&](std::string_view bytes, std::span<const uint32_t> ids) {
      spelled_short += bytes.size() < 16;
      listed[std::string(bytes)] = std::vector<uint32_t>(ids.begin(), ids.end());
    });
    for (const auto& [piece, ids] : listed) EXPECT_EQ(ids, reference(*r50k(), piece)) << debug_quote(piece);
    const std::set<std::string> distinct_listable(words.begin(), words.end());
    if (large) {
      for (const std::string& w : distinct_listable) EXPECT_TRUE(listed.contains(w)) << w;
      EXPECT_GT(spelled_short, 0u);
      // b took every entry before its first document: its tables hold what a's hold.
      EXPECT_EQ(b.long_pretoken_cache.size(), a.long_pretoken_cache.size());
      EXPECT_EQ(b.pretoken_cache.entry_count, a.pretoken_cache.entry_count);
    } else {
      EXPECT_LT(listed.size(), distinct_listable.size() / 10);
    }
  }
}

// Past the caches' bounds new pieces are encoded as before but no longer kept: on the
// tokenizer itself, on a worker copy (whose bounds are its source's), and when taking
// what other workers listed.
TEST(EncodeText, CachesKeepWithinTheirBounds) {
  REQUIRE_R50K();
  std::mt19937_64 rng(11);
  std::string text;
  static const char* const syllables[] = {"ka", "to", "ri", "ne", "lu", "mo", "sa", "pe", "di", "qu"};
  for (int i = 0; i < 4000; ++i) {
    // Short pieces, some of more than four ids, and long pieces.
    text += " ";
    for (int k = 0; k < (i % 5 == 4 ? 12 : 3); ++k) text += syllables[rng() % std::size(syllables)];
    text += i % 2 ? "singly" : "s";
  }
  const std::vector<uint32_t> want = reference(*r50k(), text);
  auto bound = [](Tokenizer& t) {
    t.cache_entry_limit = t.pretoken_cache.entry_count + t.long_pretoken_cache.size() + 300;
    t.cache_pool_limit = t.id_pool.size() + 2000;
  };
  auto within = [](const Tokenizer& t, const char* what) {
    EXPECT_LE(t.pretoken_cache.entry_count + t.long_pretoken_cache.size(), t.cache_entry_limit) << what;
    // The last piece kept may pass the pool's bound by its own ids.
    EXPECT_LE(t.id_pool.size(), t.cache_pool_limit + 64) << what;
  };
  Tokenizer tok = fresh();
  bound(tok);
  const uint64_t limit = tok.cache_entry_limit;
  EXPECT_EQ(encode(tok, text), want);
  EXPECT_EQ(encode(tok, text), want) << "second pass";
  within(tok, "tokenizer");
  EXPECT_GE(tok.pretoken_cache.entry_count + tok.long_pretoken_cache.size() + 10, limit) << "bound reached";

  Tokenizer source = fresh();
  bound(source);
  Tokenizer copy = new_worker_tokenizer(source, text.size());
  EXPECT_EQ(copy.cache_entry_limit, source.cache_entry_limit);
  EXPECT_EQ(copy.cache_pool_limit, source.cache_pool_limit);
  copy.cache_entry_limit = 200;
  EXPECT_EQ(encode(copy, text), want);
  within(copy, "worker copy");

  SharedPretokenTables shared(shared_pretoken_capacity(), shared_spelled_pretoken_arena_words());
  Tokenizer a = fresh(), b = fresh();
  a.shared_pretokens = b.shared_pretokens = &shared;
  EXPECT_EQ(encode(a, text), want);
  bound(b);
  take_shared_pretokens(b);
  within(b, "taken");
  EXPECT_EQ(encode(b, text), want) << "after taking";
  within(b, "taken and encoded");
}

TEST(EncodeText, Nfc) {
  REQUIRE_R50K();
  Tokenizer plain = fresh();
  Tokenizer nfc = fresh();
  nfc.nfc = true;
  for (const std::string& text : {std::string("plain ascii text"), std::string("bad \xFF\xC3 bytes e\xCC\x81"),
                                  std::string("caf\xC3\xA9 already composed")}) {
    EXPECT_EQ(encode(nfc, text), encode(plain, text)) << text;
  }
  EXPECT_EQ(encode(nfc, "cafe\xCC\x81 au lait"), encode(plain, "caf\xC3\xA9 au lait"));
  EXPECT_EQ(encode(nfc, "e\xCC\x81<|endoftext|>e\xCC\x81"), encode(plain, "\xC3\xA9<|endoftext|>\xC3\xA9"));
  std::string out;
  EXPECT_FALSE(nfc_form(bytes_of(std::string("abc")), 3, out));
  EXPECT_TRUE(nfc_form(bytes_of(std::string("e\xCC\x81")), 3, out));
  EXPECT_EQ(out, "\xC3\xA9");
}

TEST(EncodeText, EveryKindEncodesAndAnUnknownOneIsRefused) {
  REQUIRE_R50K();
  const std::string text = "Some text, 12345 words\n and \xE4\xB8\xAD\xE6\x96\x87 e\xCC\x81!";
  for (const PretokenizerKindInfo& k : pretokenizer_kinds()) {
    Tokenizer tok = fresh();
    encode(tok, text);  // with the filler picked when it was built
    tok.pretokenizer_kind = k.kind;
    EXPECT_EQ(tok.pretokenizer_kind.filler(), chunk_filler(k.kind)) << k.name << ": setting the kind picks again";
    const std::vector<uint32_t> ids = encode(tok, text);
    std::string back;
    for (uint32_t id : ids) back += (*tok.vocab)[id].view();
    EXPECT_EQ(back, text) << k.name;
  }
  const size_t unknown = pretokenizer_kinds().size();
  Tokenizer tok = fresh();
  tok.pretokenizer_kind = static_cast<PretokenizerKind>(unknown);
  try {
    encode(tok, "some text");
    ADD_FAILURE() << "kind " << unknown << " encoded";
  } catch (const InternalError& e) {
    EXPECT_NE(std::string(e.what()).find("kind " + std::to_string(unknown) + " (unknown)"), std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(encode(tok, "").empty());
}

// ---- tiktoken as the oracle. -----------------------------------------------------------

const char* TIKTOKEN_ORACLE = R"PY(
import sys, base64, tiktoken
ranks = {}
for line in open(sys.argv[1], "rb"):
    if line.strip():
        tok, rank = line.split()
        ranks[base64.b64decode(tok)] = int(rank)
pat = r"""'(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"""
enc = tiktoken.Encoding(name="r50k_test", pat_str=pat, mergeable_ranks=ranks,
                        special_tokens={"<|endoftext|>": len(ranks)})
text = open(sys.argv[2], "rb").read().decode("utf-8")
ids = enc.encode(text, allowed_special="all") if sys.argv[3] == "all" else enc.encode_ordinary(text)
sys.stdout.write("\n".join(map(str, ids)))
)PY";

std::vector<uint32_t> tiktoken_ids(const std::string& text_path, bool special, bool& ok) {
  const std::string script = testing::temp_path("tiktoken_oracle.py");
  {
    std::ofstream f(script);
    f << TIKTOKEN_ORACLE;
  }
  const std::string cmd = testing::python() + " '" + script + "' '" + testing::test_data_dir() +
                          "/tiktoken/r50k_base.tiktoken' '" + text_path + "' " + (special ? "all" : "ordinary");
  const std::string out = testing::run_command(cmd, ok);
  std::vector<uint32_t> ids;
  std::istringstream in(out);
  for (uint32_t id; in >> id;) ids.push_back(id);
  return ids;
}

TEST(EncodeOracle, CorpusMatchesTiktoken) {
  REQUIRE_R50K();
  if (!testing::python_has("tiktoken")) GTEST_SKIP() << "python3 with tiktoken is not available";
  Tokenizer tok = fresh();
  int checked = 0;
  for (const std::string& rel : testing::corpus_files()) {
    const std::string path = std::string(testing::test_data_dir()) + "/" + rel;
    std::string text;
    ASSERT_TRUE(testing::read_file(path, text));
    if (!testing::is_valid_utf8(text)) continue;
    bool ok = false;
    const std::vector<uint32_t> want = tiktoken_ids(path, false, ok);
    ASSERT_TRUE(ok) << rel;
    const std::vector<uint32_t> got = encode(tok, text);
    EXPECT_TRUE(got == want) << rel << ": " << got.size() << " ids, tiktoken " << want.size();
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

TEST(EncodeOracle, EndOfTextInsideTheText) {
  REQUIRE_R50K();
  if (!testing::python_has("tiktoken")) GTEST_SKIP() << "python3 with tiktoken is not available";
  std::string text;
  ASSERT_TRUE(testing::read_file(std::string(testing::test_data_dir()) + "/corpus/en/botchan.txt", text));
  text = text.substr(0, 60000);
  std::string mixed = "<|endoftext|>";
  for (size_t i = 0; i < text.size(); i += 997)
    mixed += text.substr(i, 997) + "<|endoftext|><|endoftext|>x<|endoftext|>";
  mixed += "<|endoftext";
  const std::string path = testing::temp_path("eot_text.txt");
  {
    std::ofstream f(path, std::ios::binary);
    f << mixed;
  }
  bool ok = false;
  const std::vector<uint32_t> want = tiktoken_ids(path, true, ok);
  ASSERT_TRUE(ok);
  Tokenizer tok = fresh();
  EXPECT_TRUE(encode(tok, mixed) == want);
}

// The same ids whatever CPU tier the process is limited to (each tier in a child process
// of this test binary).
uint64_t digest(const std::vector<uint32_t>& ids) {
  uint64_t h = 1469598103934665603ull;
  for (uint32_t id : ids) h = (h ^ id) * 1099511628211ull;
  return h ^ ids.size();
}

TEST(EncodeTiers, DigestChild) {
  if (!std::getenv("QUORVEL_ENCODE_DIGEST_CHILD")) GTEST_SKIP() << "runs as a child of SameIdsOnEveryTier";
  REQUIRE_R50K();
  Tokenizer tok = fresh();
  std::mt19937_64 rng(5);
  std::string junk;
  for (int i = 0; i < 20000; ++i) junk += static_cast<char>(rng() % 3 ? 'a' + rng() % 26 : rng());
  uint64_t h = digest(encode(tok, junk));
  for (const std::string& rel : testing::corpus_files()) {
    std::string text;
    ASSERT_TRUE(testing::read_file(std::string(testing::test_data_dir()) + "/" + rel, text));
    h = h * 31 + digest(encode(tok, text));
  }
  std::printf("DIGEST %s %016llx\n", cpu::tier_name(), static_cast<unsigned long long>(h));
}

TEST(EncodeTiers, SameIdsOnEveryTier) {
  REQUIRE_R50K();
  const std::vector<std::string> digests =
      testing::tier_child_digests("QUORVEL_ENCODE_DIGEST_CHILD", "EncodeTiers.DigestChild");
  ASSERT_FALSE(digests.empty());
  for (const std::string& d : digests) EXPECT_EQ(d, digests[0]);
}

}  // namespace
}  // namespace quorvel
