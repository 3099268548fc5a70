// Helpers shared by the pretokenizer tests: run a text through one CPU path and collect
// the pretokens, checking every record against its own bytes on the way.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bpe/pretoken_cache.hpp"
#include "bpe/pretoken_record.hpp"
#include "pretokenize/fast/r50k.hpp"

namespace quorvel::testing {

using Spans = std::vector<std::pair<uint64_t, uint64_t>>;

inline const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// A pretokenizer's per-path chunk filler (r50k_fill_chunk_path and its kin).
using PathFiller = uint64_t (*)(FillPath, const uint8_t*, uint64_t, PretokenScanState&, PretokenRecord*,
                                const PretokenCache&);

// Pretokens of the whole text by one fill path, the records checked for key, pointer and
// hash, and the contract (256 per call until the last, contiguous records) enforced.
inline Spans fill_spans(PathFiller filler, FillPath p, const std::string& text,
                        std::vector<uint64_t>* counts = nullptr) {
  Spans out;
  PretokenCache cache;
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
          const uint64_t h = fill_path_uses_crc(p) ? pretoken_hash_crc(pk.lo, pk.hi)
                                                   : pretoken_hash_mul(pk.lo, pk.hi);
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
// binary in parallel processes, which must not rewrite each other's scripts.
inline std::string temp_path(const std::string& name) {
  return ::testing::TempDir() + "/" + std::to_string(getpid()) + "_" + name;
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

inline bool python_has(const std::string& modules) {
  bool ok = false;
  run_command("python3 -c 'import " + modules + "' >/dev/null 2>&1", ok);
  return ok;
}

inline bool is_valid_utf8(const std::string& s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const uint8_t c = s[i];
    if (c < 0x80) { ++i; continue; }
    uint32_t need, cp;
    if (c >= 0xC2 && c < 0xE0) { need = 1; cp = c & 0x1F; }
    else if (c >= 0xE0 && c < 0xF0) { need = 2; cp = c & 0x0F; }
    else if (c >= 0xF0 && c < 0xF5) { need = 3; cp = c & 0x07; }
    else return false;
    if (i + need >= n) return false;
    for (uint32_t k = 1; k <= need; ++k) {
      const uint8_t d = s[i + k];
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((need == 2 && cp < 0x800) || (need == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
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

}  // namespace quorvel::testing
