// Helpers shared by the pretokenizer tests: run a text through one CPU path and collect
// the pretokens, checking every record against its own bytes on the way.
#pragma once
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bpe/pretoken_cache.hpp"
#include "pretokenize/pretoken_record.hpp"
#include "pretokenize/fast/r50k.hpp"

namespace quorvel::testing {

using Spans = std::vector<std::pair<uint64_t, uint64_t>>;

inline const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// A pretokenizer's per-path chunk filler (r50k_fill_chunk_path and its kin).
using PathFiller = uint64_t (*)(FillPath, const uint8_t*, uint64_t, PretokenScanState&, PretokenRecord*,
                                PrefetchTarget);

// Pretokens of the whole text by one fill path, the records checked for key, pointer and
// hash, and the contract (256 per call until the last, contiguous records) enforced.
inline Spans fill_spans(PathFiller filler, FillPath p, const std::string& text,
                        std::vector<uint64_t>* counts = nullptr) {
  Spans out;
  PrefetchTarget cache;
  PretokenScanState st = fill_path_initial_state(p);
  PretokenRecord recs[PRETOKEN_CHUNK];
  const uint8_t* t = bytes_of(text);
  const uint64_t len = text.size();
  uint64_t pos = 0;
  for (int calls = 0;; ++calls) {
    const uint64_t n = filler(p, t, len, st, recs, cache);
    if (counts) counts->push_back(n);
    EXPECT_LE(n, PRETOKEN_CHUNK);
    for (uint64_t i = 0; i < n; ++i) {
      const PretokenRecord& r = recs[i];
      const uint64_t s = static_cast<uint64_t>(r.text_ptr - t);
      EXPECT_EQ(s, pos) << fill_path_name(p) << " record " << i;
      uint64_t e;
      if (r.key_lo == 0 && r.key_hi == 0) {
        EXPECT_GE(r.hash_or_len, 16u);
        e = s + r.hash_or_len;
      } else {
        const uint64_t k = r.key_hi >> 56;
        EXPECT_TRUE(k >= 1 && k <= 15);
        e = s + k;
        if (e <= len) {
          const PackedKey pk = pack_key(t + s, k);
          EXPECT_EQ(pk.lo, r.key_lo);
          EXPECT_EQ(pk.hi, r.key_hi);
          const uint64_t h = fill_path_uses_crc(p) ? pretoken_hash_crc(pk.lo, pk.hi) : pretoken_hash_mul(pk.lo, pk.hi);
          EXPECT_EQ(h, r.hash_or_len);
        }
      }
      if (e <= s || e > len) {
        ADD_FAILURE() << fill_path_name(p) << ": bad record [" << s << ", " << e << ")";
        return out;
      }
      out.emplace_back(s, e);
      pos = e;
    }
    EXPECT_EQ(st.pos, pos) << fill_path_name(p);
    if (n < PRETOKEN_CHUNK) break;
    if (calls > 10'000'000) {
      ADD_FAILURE() << "no progress";
      break;
    }
  }
  EXPECT_EQ(pos, len) << fill_path_name(p) << " does not tile the text";
  return out;
}

inline Spans fill_spans(FillPath p, const std::string& text, std::vector<uint64_t>* counts = nullptr) {
  return fill_spans(r50k_fill_chunk_path, p, text, counts);
}

inline Spans scalar_spans(const std::string& text) {
  Spans out;
  const uint8_t* t = bytes_of(text);
  for (uint64_t s = 0; s < text.size();) {
    const uint64_t e = r50k_pretoken_end(t, text.size(), s);
    out.emplace_back(s, e);
    s = e;
  }
  return out;
}

// The iterator from a fresh cursor; blocks: with the given form, else scalar.
inline Spans iterate_spans(const std::string& text, bool blocks, BlockForm f, uint64_t from = 0) {
  Spans out;
  PretokenCursor c = make_cursor(bytes_of(text), text.size(), from);
  c.state.block_path_from = blocks ? from : NO_POSITION;
  for (;;) {
    const PretokenRange r = blocks ? r50k_next_pretoken_form(f, c) : r50k_next_pretoken_scalar(c);
    if (!r.found) break;
    out.emplace_back(r.start, r.end);
    if (out.size() > text.size() + 1) {
      ADD_FAILURE() << "iterator does not stop";
      break;
    }
  }
  return out;
}

inline std::vector<std::string> pieces(const std::string& text, const Spans& spans) {
  std::vector<std::string> v;
  for (auto [s, e] : spans) v.push_back(text.substr(s, e - s));
  return v;
}

// One step of the random texts the pretokenizer tests share, for the modes every family
// uses: 0 a valid piece, 1 a valid piece or now and then a broken one, 2 any byte, 3 a run
// of up to max_run copies of one piece. Returns false for any other mode.
inline bool append_random_piece(std::mt19937_64& rng, std::string& s, int mode, const std::vector<std::string>& valid,
                                const std::vector<std::string>& broken, size_t max_run = 150) {
  switch (mode) {
    case 0: s += valid[rng() % valid.size()]; return true;
    case 1: s += rng() % 4 == 0 ? broken[rng() % broken.size()] : valid[rng() % valid.size()]; return true;
    case 2: s += static_cast<char>(rng()); return true;
    case 3: {
      const std::string& p = rng() % 3 ? valid[rng() % valid.size()] : broken[rng() % broken.size()];
      for (size_t k = rng() % max_run; k > 0; --k) s += p;
      return true;
    }
    default: return false;
  }
}

inline std::string hex_dump(const std::string& s, size_t max = 400) {
  std::ostringstream o;
  for (size_t i = 0; i < s.size() && i < max; ++i) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X ", static_cast<uint8_t>(s[i]));
    o << buf;
  }
  if (s.size() > max) o << "...";
  return o.str();
}

// A file under the test temp folder private to this process: ctest runs the tests of one
// binary in parallel processes, which must not rewrite each other's scripts. The files are
// removed when the process that named them exits (not a forked child), so runs leave none.
inline std::string temp_path(const std::string& name) {
  struct Named {
    pid_t owner = getpid();
    std::vector<std::string> paths;
    ~Named() {
      if (getpid() != owner) return;
      for (const std::string& p : paths) std::remove(p.c_str());
    }
  };
  static Named named;
  std::string path = ::testing::TempDir() + "/" + std::to_string(getpid()) + "_" + name;
  if (std::find(named.paths.begin(), named.paths.end(), path) == named.paths.end()) named.paths.push_back(path);
  return path;
}

inline const char* test_data_dir() {
  const char* d = std::getenv("QUORVEL_TEST_DATA");
  return d && *d ? d : nullptr;
}

inline bool read_file(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

// Runs a command and returns its standard output; ok = false when it failed.
// The Python of the oracle scripts: QUORVEL_TEST_PYTHON when set (the test script sets it
// to the project's environment, since a version manager's shim in front of ctest can put
// another python3 first on PATH), else python3 from PATH.
inline std::string python() {
  const char* p = std::getenv("QUORVEL_TEST_PYTHON");
  return p && *p ? "'" + std::string(p) + "'" : std::string("python3");
}

inline std::string run_command(const std::string& cmd, bool& ok) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    ok = false;
    return out;
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ok = pclose(p) == 0;
  return out;
}

// The regex-module oracles: a script body that prints one line of pretoken byte lengths
// per text of `oracle_texts()` gets this prologue, which reads the texts: the file named
// first, whole, or with a second argument a file of texts, each as its byte length on a
// line of its own and then its bytes.
inline constexpr const char* ORACLE_TEXTS_PROLOGUE = R"PY(
import sys
def oracle_texts():
    data = open(sys.argv[1], "rb").read()
    if len(sys.argv) <= 2:
        return [data.decode("utf-8")]
    texts, pos = [], 0
    while pos < len(data):
        nl = data.index(b"\n", pos)
        n = int(data[pos:nl])
        texts.append(data[nl + 1:nl + 1 + n].decode("utf-8"))
        pos = nl + 1 + n
    return texts
)PY";

// Writes the prologue and the body to a private temp file; returns its path.
inline std::string write_oracle_script(const std::string& name, const char* body) {
  const std::string path = temp_path(name);
  std::ofstream f(path);
  f << ORACLE_TEXTS_PROLOGUE << body;
  return path;
}

// The script's output for a file, or (texts given) for the texts.
inline std::string run_oracle(const std::string& script, const std::string& file, bool& ok) {
  return run_command(python() + " '" + script + "' '" + file + "'", ok);
}
inline std::string run_oracle(const std::string& script, const std::vector<std::string>& texts, bool& ok) {
  const std::string data = temp_path("oracle_texts.bin");
  {
    std::ofstream f(data, std::ios::binary);
    for (const std::string& t : texts) f << t.size() << "\n" << t;
  }
  return run_command(python() + " '" + script + "' '" + data + "' many", ok);
}

// One line of the oracle's output: the byte lengths of a text's pretokens.
inline std::vector<uint64_t> read_lengths(std::istream& lines) {
  std::string line;
  std::getline(lines, line);
  std::vector<uint64_t> v;
  std::istringstream in(line);
  for (uint64_t n; in >> n;) v.push_back(n);
  return v;
}
inline std::vector<uint64_t> lengths_of(const Spans& spans) {
  std::vector<uint64_t> v;
  for (auto [s, e] : spans) v.push_back(e - s);
  return v;
}

// Malformed stretches far longer than one chunk, for every pretokenizer: scans run long
// over bytes that no reading makes well formed, and calls end in the middle of them.
inline std::vector<std::string> long_malformed_texts() {
  std::string crafted;
  while (crafted.size() < 5000) crafted += "\x83\x80\x82\xB2";
  std::string pairs;
  for (int i = 0; i < 1500; ++i) pairs += "\xA9\xC3";
  std::string leads;
  for (int i = 0; i < 1500; ++i) leads += "\xE4 a";
  std::string overlong;
  for (int i = 0; i < 1000; ++i) overlong += "\xC0\xA0 \xC0\x8A\n";
  std::string cut_cjk;
  for (int i = 0; i < 1500; ++i) cut_cjk += "\xE4\xB8\xAD\xE4\xB8";
  return {crafted,
          "ab " + crafted + " cd",
          "\x80" + pairs + "xyz",
          std::string(3000, '\x80') + "'ll x",
          "x" + std::string(4000, '\xBF') + " \xC3\xA9t\xC3\xA9 " + crafted,
          leads,
          overlong,
          cut_cjk,
          std::string(3000, '\xF0') + std::string(2000, '1')};
}

// Places texts at the end of a readable page that an unreadable one follows, so that a
// read past a text's end faults.
class PageEnd {
 public:
  PageEnd() : page_(sysconf(_SC_PAGESIZE)) {
    void* m = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(m, MAP_FAILED);
    base_ = m == MAP_FAILED ? nullptr : static_cast<char*>(m);
    if (base_) {
      EXPECT_EQ(mprotect(base_ + page_, page_, PROT_NONE), 0);
    }
  }
  ~PageEnd() {
    if (base_) munmap(base_, 2 * page_);
  }
  PageEnd(const PageEnd&) = delete;
  PageEnd& operator=(const PageEnd&) = delete;
  // The copy of s ending at the page's end (valid until the next call); s fits a page.
  const uint8_t* place(const std::string& s) {
    char* at = base_ + page_ - s.size();
    std::memcpy(at, s.data(), s.size());
    return reinterpret_cast<const uint8_t*>(at);
  }
  bool ok() const { return base_ != nullptr; }

 private:
  long page_;
  char* base_;
};

// A record of 1 to 15 bytes holds exactly the key packed from its own bytes.
inline void expect_key_of_own_bytes(const PretokenRecord& r) {
  if (!r.key_lo && !r.key_hi) return;
  const PackedKey want = pack_key(r.text_ptr, r.key_hi >> 56);
  EXPECT_EQ(r.key_lo, want.lo);
  EXPECT_EQ(r.key_hi, want.hi);
}

inline bool python_has(const std::string& modules) {
  bool ok = false;
  run_command(python() + " -c 'import " + modules + "' >/dev/null 2>&1", ok);
  return ok;
}

inline bool is_valid_utf8(const std::string& s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    uint32_t need, cp;
    if (c >= 0xC2 && c < 0xE0) {
      need = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c < 0xF0) {
      need = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c < 0xF5) {
      need = 3;
      cp = c & 0x07;
    } else return false;
    if (i + need >= n) return false;
    for (uint32_t k = 1; k <= need; ++k) {
      const uint8_t d = s[i + k];
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((need == 2 && cp < 0x800) || (need == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += need + 1;
  }
  return true;
}

// Every corpus file (path relative to the data dir), sorted.
inline std::vector<std::string> corpus_files() {
  std::vector<std::string> v;
  const char* d = test_data_dir();
  if (!d) return v;
  const std::filesystem::path root = std::filesystem::path(d) / "corpus";
  if (!std::filesystem::exists(root)) return v;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) v.push_back(std::filesystem::relative(e.path(), d).string());
  std::sort(v.begin(), v.end());
  return v;
}

// Every code point but the surrogates in each of a few contexts, one text a context:
// between lower-case letters, after a space and before a digit, after a capital and
// before a contraction, before a combining mark and CR LF, after a digit and before a
// space run. Every class the rules tell apart meets each neighbour class there.
inline std::vector<std::string> every_code_point_texts() {
  const char* const contexts[][2] = {
      {"a", "b "}, {" ", "1 "}, {"A", "'s "}, {"", "\xCC\x81\r\n"}, {"1", "  x"}};
  std::vector<std::string> texts;
  for (const auto& [before, after] : contexts) {
    std::string t;
    for (uint32_t cp = 0; cp < 0x110000; ++cp) {
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      t += before;
      if (cp < 0x80) {
        t += static_cast<char>(cp);
      } else if (cp < 0x800) {
        t += static_cast<char>(0xC0 | (cp >> 6));
        t += static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        t += static_cast<char>(0xE0 | (cp >> 12));
        t += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        t += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        t += static_cast<char>(0xF0 | (cp >> 18));
        t += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        t += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        t += static_cast<char>(0x80 | (cp & 0x3F));
      }
      t += after;
    }
    texts.push_back(std::move(t));
  }
  return texts;
}

// The same texts written to files of their own (for oracles that read files); the names.
inline std::vector<std::string> every_code_point_files(const std::vector<std::string>& texts) {
  std::vector<std::string> paths;
  for (size_t i = 0; i < texts.size(); ++i) {
    paths.push_back(temp_path("every_code_point_" + std::to_string(i) + ".txt"));
    std::ofstream f(paths.back(), std::ios::binary);
    f << texts[i];
  }
  return paths;
}

// Whether the regex module's classes are those of Unicode 17.0, as the tables are: it
// knows Sidetic (new in 17.0) and not U+0558 (a letter from 18.0 on).
inline bool regex_on_unicode_17() {
  bool ok = false;
  run_command(python() +
                  " -c 'import regex, sys; sys.exit(not (regex.match(r\"\\p{L}\", chr(0x10940)) and "
                  "not regex.match(r\"\\p{L}\", chr(0x558))))' >/dev/null 2>&1",
              ok);
  return ok;
}

// For the tests that compare every code point with the regex module: skips without it,
// and fails at once when it follows another Unicode version than the tables.
#define REQUIRE_REGEX_ON_UNICODE_17()                                                                            \
  do {                                                                                                           \
    if (!testing::python_has("regex")) GTEST_SKIP() << "python3 with the regex module is not available";        \
    if (!testing::regex_on_unicode_17())                                                                         \
      FAIL() << "the regex module follows another Unicode version than 17.0: install regex==2026.8.31 (as " \
                "tools/setup.sh does)";                                                                           \
  } while (0)

// Runs expect(lines, text, name) on every_code_point_texts() with a text-reading oracle's
// output for each; skips without the regex module.
template <class MakeScript, class Expect>
void expect_every_code_point_matches_regex_oracle(MakeScript make_script, Expect expect) {
  REQUIRE_REGEX_ON_UNICODE_17();
  const std::string script = make_script();
  const std::vector<std::string> texts = every_code_point_texts();
  const std::vector<std::string> paths = every_code_point_files(texts);
  for (size_t i = 0; i < texts.size(); ++i) {
    bool ok = false;
    std::istringstream lines(run_oracle(script, paths[i], ok));
    ASSERT_TRUE(ok) << paths[i];
    expect(lines, texts[i], "every code point in context " + std::to_string(i));
  }
}

// Runs check(lines, text, name) on every valid UTF-8 corpus file with the oracle's output
// for it, expecting at least one such file; skips without the corpus or the regex module.
template <class MakeScript, class Check>
void expect_corpus_matches_regex_oracle(MakeScript make_script, Check check) {
  if (corpus_files().empty()) GTEST_SKIP() << "QUORVEL_TEST_DATA is not set or has no corpus";
  if (!python_has("regex")) GTEST_SKIP() << "python3 with the regex module is not available";
  const std::string script = make_script();
  int checked = 0;
  for (const std::string& rel : corpus_files()) {
    const std::string path = std::string(test_data_dir()) + "/" + rel;
    std::string text;
    if (!read_file(path, text)) {
      ADD_FAILURE() << "cannot read " << path;
      continue;
    }
    if (!is_valid_utf8(text)) continue;
    bool ok = false;
    std::istringstream lines(run_oracle(script, path, ok));
    EXPECT_TRUE(ok) << rel;
    if (!ok) continue;
    check(lines, text, rel);
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

// 3,000 valid texts from make(rng, length, mode), every third of them in mode 3 (runs of
// one piece), run through the oracle script; expect(lines, text, "random text") checks each.
// Skips without the regex module.
template <class MakeScript, class Make, class Expect>
void expect_random_texts_match_regex_oracle(MakeScript make_script, Make make, Expect expect) {
  if (!python_has("regex")) GTEST_SKIP() << "python3 with the regex module is not available";
  const std::string script = make_script();
  std::mt19937_64 rng(31);
  std::vector<std::string> texts;
  while (texts.size() < 3000) {
    std::string t = make(rng, rng() % 120, texts.size() % 3 == 0 ? 3 : 0);
    if (is_valid_utf8(t)) texts.push_back(t);
  }
  bool ok = false;
  const std::string out = run_oracle(script, texts, ok);
  ASSERT_TRUE(ok);
  std::istringstream lines(out);
  for (const std::string& t : texts) expect(lines, t, "random text");
}

// Runs this test binary once per CPU tier with `env`=1 and only `test` selected; each child
// prints "DIGEST <tier> <hex>". Returns the digests of the tiers the CPU has (a child on a
// missing tier reports a lower one); a child that fails is a test failure.
inline std::vector<std::string> tier_child_digests(const std::string& env, const std::string& test) {
  std::string self(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
  if (n <= 0) {
    ADD_FAILURE() << "cannot find the test binary";
    return {};
  }
  self.resize(n);
  std::vector<std::string> digests;
  for (const char* tier : {"none", "sse42", "avx2", "avx512"}) {
    bool ok = false;
    const std::string out =
        run_command(env + "=1 QUORVEL_CPU_TIER=" + tier + " '" + self + "' --gtest_filter=" + test + " 2>&1", ok);
    const size_t at = out.find("DIGEST ");
    if (!ok || at == std::string::npos) {
      ADD_FAILURE() << out;
      return {};
    }
    std::istringstream in(out.substr(at + 7));
    std::string name, hex;
    in >> name >> hex;
    if (name != tier) continue;  // the CPU lacks this tier
    digests.push_back(hex);
  }
  return digests;
}

}  // namespace quorvel::testing
