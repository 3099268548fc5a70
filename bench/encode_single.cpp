// Single-thread encode throughput of one text, plus pretokenizer-only throughput per CPU
// path and adversarial inputs that must stay linear.
//   encode_single MODEL TEXT_FILE [KIND]
//   encode_single --adversarial MODEL FILE...
// The second form times each file cold (the first call on a fresh copy of the tokenizer as
// loaded, median of runs) and warm, and nothing else: the script feeds it the same bytes it gives tiktoken.
// MODEL is a tiktoken rank file or, by a name ending in .json, a tokenizer.json. KIND
// (r50k, cl100k, cl100k_single_digit, cl100k_letter_mark, cl100k_newline_run, cjk_sequence,
// o200k, o200k_single_digit) sets
// the pretokenizer of a rank file; r50k by default.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "bpe/encode.hpp"
#include "bpe/seeding.hpp"
#include "bpe/tokenizer.hpp"
#include "bpe/worker_tokenizer.hpp"
#include "load_tokenizer/hf.hpp"
#include "load_tokenizer/hf_bpe.hpp"
#include "load_tokenizer/tiktoken.hpp"
#include "pretokenize/kind.hpp"
#include "pretokenize/pretoken_record.hpp"

using namespace quorvel;

static double best_seconds(int reps, const std::function<void()>& f) {
  double best = 1e30;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

struct Timing {
  double median;
  double spread;  // (max - min) / median
};

static Timing median_seconds(int reps, const std::function<void()>& before, const std::function<void()>& f) {
  std::vector<double> t;
  for (int i = 0; i < reps; ++i) {
    before();
    const auto t0 = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  const double med = t[t.size() / 2];
  return {med, (t.back() - t.front()) / med};
}

static std::string read_file(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

static void report(const char* what, size_t bytes, double secs, size_t count, const char* unit) {
  std::printf("%-34s %9.1f MB/s  (%zu bytes, %zu %s, %.4f s)\n", what, bytes / secs / 1e6, bytes, count, unit, secs);
}

// A tokenizer as loaded, for a first call: its own seeded cache of the loaded size and no
// tokenizer behind it. (A worker copy starts empty and reads its source's cache on a miss,
// which is not what a freshly loaded tokenizer does.)
static Tokenizer as_loaded(const Tokenizer& main) {
  Tokenizer t = new_worker_tokenizer(main, 0);
  t.seed_source = nullptr;
  t.pretoken_cache = new_pretoken_cache(main.pretoken_cache.slot_count);
  reseed_pretoken_cache(t);
  return t;
}

// "Cl100kSingleDigit" -> "cl100k_single_digit".
static std::string snake_case(const char* name) {
  std::string out;
  for (const char* c = name; *c; ++c) {
    if (*c >= 'A' && *c <= 'Z') {
      if (c != name) out += '_';
      out += static_cast<char>(*c - 'A' + 'a');
    } else {
      out += *c;
    }
  }
  return out;
}

int main(int argc, char** argv) {
  const bool adversarial_only = argc > 1 && std::string(argv[1]) == "--adversarial";
  if (adversarial_only) {
    ++argv;
    --argc;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s MODEL TEXT_FILE [KIND]\n       %s --adversarial MODEL FILE...\n", argv[0], argv[0]);
    return 2;
  }
  const std::string model = argv[1];
  Result<Tokenizer> loaded = [&]() -> Result<Tokenizer> {
    if (model.size() >= 5 && model.compare(model.size() - 5, 5, ".json") == 0) {
      auto json = read_tokenizer_json(model);
      if (!json.ok()) return json.error();
      return load_hf_bpe(json.value());
    }
    return load_tiktoken(model);
  }();
  if (!loaded.ok()) {
    std::fprintf(stderr, "%s\n", report_text(loaded.error()).c_str());
    return 1;
  }
  Tokenizer& main_tok = loaded.value();
  if (adversarial_only) {
    int reps = 3;
    if (const char* r = std::getenv("QUORVEL_BENCH_REPS")) reps = std::max(1, std::atoi(r));
    for (int a = 2; a < argc; ++a) {
      const std::string s = read_file(argv[a]);
      const auto* p = reinterpret_cast<const uint8_t*>(s.data());
      std::optional<Tokenizer> tok;
      IdBuffer out;
      const Timing cold = median_seconds(
          reps, [&] { tok.emplace(as_loaded(main_tok)); },
          [&] {
            out.clear();
            encode_text(*tok, p, s.size(), out);
          });
      const Timing warm = median_seconds(
          reps, [&] {},
          [&] {
            out.clear();
            encode_text(*tok, p, s.size(), out);
          });
      std::printf("adversarial %s cold %.2f MB/s warm %.2f MB/s (%zu bytes, %zu ids, spread cold %.0f%% warm %.0f%%)\n",
                  argv[a], s.size() / cold.median / 1e6, s.size() / warm.median / 1e6, s.size(), out.size(),
                  100 * cold.spread, 100 * warm.spread);
    }
    return 0;
  }
  if (argc > 3) {
    // The kind by its table name in snake case ("cl100k_single_digit" for Cl100kSingleDigit).
    const std::string name = argv[3];
    const PretokenizerKindInfo* found = nullptr;
    for (const PretokenizerKindInfo& k : pretokenizer_kinds())
      if (snake_case(k.name) == name) found = &k;
    if (!found) {
      std::fprintf(stderr, "unknown kind %s\n", name.c_str());
      return 2;
    }
    main_tok.pretokenizer_kind = found->kind;
  }
  ChunkFill (*const filler)(FillPath) = kind_info(main_tok.pretokenizer_kind).filler;
  const std::string text = read_file(argv[2]);
  const auto* t = reinterpret_cast<const uint8_t*>(text.data());
  std::printf("cpu tier: %s\n", cpu::tier_name());

  {
    // First pass: the first call on a tokenizer as loaded (its cache seeded, not sized for
    // the text); a fresh copy each run, median of three.
    std::optional<Tokenizer> tok;
    IdBuffer out;
    const double cold = median_seconds(
                            3, [&] { tok.emplace(as_loaded(main_tok)); },
                            [&] {
                              out.clear();
                              encode_text(*tok, t, text.size(), out);
                            })
                            .median;
    report("encode_text, first pass", text.size(), cold, out.size(), "ids");
    const double warm = best_seconds(5, [&] {
      out.clear();
      encode_text(*tok, t, text.size(), out);
    });
    report("encode_text, warm cache", text.size(), warm, out.size(), "ids");
  }

  for (FillPath p : ALL_FILL_PATHS) {
    if (!fill_path_available(p)) continue;
    size_t count = 0;
    PretokenCache cache = new_pretoken_cache(65536);
    PretokenRecord recs[PRETOKEN_CHUNK];
    const double s = best_seconds(5, [&] {
      PretokenScanState st = fill_path_initial_state(p);
      count = 0;
      uint64_t n;
      do {
        n = filler(p)(t, text.size(), st, recs, prefetch_target(cache));
        count += n;
      } while (n == PRETOKEN_CHUNK);
    });
    char name[64];
    std::snprintf(name, sizeof name, "pretokenize, %s", fill_path_name(p));
    report(name, text.size(), s, count, "pretokens");
  }

  // Adversarial inputs: 1 MB of one letter, of spaces, and of crafted malformed bytes.
  const size_t mb = 1 << 20;
  std::string malformed;
  while (malformed.size() < mb) malformed += "\x83\x80\x82\xB2";
  const std::vector<std::pair<const char*, std::string>> adversarial = {
      {"1 MB of 'a'", std::string(mb, 'a')},
      {"4 MB of 'a'", std::string(4 * mb, 'a')},
      {"1 MB of spaces", std::string(mb, ' ')},
      {"1 MB of 83 80 82 B2", malformed},
      {"4 MB of 83 80 82 B2", malformed + malformed + malformed + malformed},
  };
  for (const auto& [name, s] : adversarial) {
    Tokenizer tok = as_loaded(main_tok);
    IdBuffer out;
    const double secs = best_seconds(1, [&] {
      out.clear();
      encode_text(tok, reinterpret_cast<const uint8_t*>(s.data()), s.size(), out);
    });
    report(name, s.size(), secs, out.size(), "ids");
  }
  return 0;
}
