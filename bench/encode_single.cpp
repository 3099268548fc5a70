// Single-thread encode throughput of one text, plus pretokenizer-only throughput per CPU
// path and adversarial inputs that must stay linear.
//   encode_single RANK_FILE TEXT_FILE                  r50k rank file, r50k rules
//   encode_single --kind cl100k RANK_FILE TEXT_FILE    rank file with the cl100k rules
//   encode_single --hf TOKENIZER_JSON TEXT_FILE        tokenizer.json, its own kind
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bpe/encode.hpp"
#include "bpe/tokenizer.hpp"
#include "load_tokenizer/hf.hpp"
#include "load_tokenizer/tiktoken.hpp"
#include "pretokenize/fast/cl100k_family.hpp"
#include "pretokenize/fast/r50k.hpp"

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

static void report(const char* what, size_t bytes, double secs, size_t count, const char* unit) {
  std::printf("%-34s %9.1f MB/s  (%zu bytes, %zu %s, %.4f s)\n", what, bytes / secs / 1e6, bytes, count, unit, secs);
}

static const char* kind_label(PretokenizerKind k) {
  switch (k) {
    case PretokenizerKind::R50k: return "r50k";
    case PretokenizerKind::Cl100k: return "cl100k";
    case PretokenizerKind::Cl100kSingleDigit: return "cl100k_single_digit";
    case PretokenizerKind::Cl100kNewlineRun: return "cl100k_newline_run";
    default: return "other";
  }
}

// One CPU path of the kind's chunk filler, or null when this bench has none for the kind.
static uint64_t fill_path(PretokenizerKind k, FillPath p, const uint8_t* t, uint64_t len, PretokenScanState& st,
                          PretokenRecord* recs, const PretokenCache& cache) {
  switch (k) {
    case PretokenizerKind::Cl100k: return cl100k_family_fill_chunk_path(Cl100kVariant::Cl100k, p, t, len, st, recs, cache);
    case PretokenizerKind::Cl100kSingleDigit:
      return cl100k_family_fill_chunk_path(Cl100kVariant::SingleDigit, p, t, len, st, recs, cache);
    case PretokenizerKind::Cl100kNewlineRun:
      return cl100k_family_fill_chunk_path(Cl100kVariant::NewlineRun, p, t, len, st, recs, cache);
    default: return r50k_fill_chunk_path(p, t, len, st, recs, cache);
  }
}

int main(int argc, char** argv) {
  const char* usage = "usage: %s [--kind cl100k] RANK_FILE TEXT_FILE | --hf TOKENIZER_JSON TEXT_FILE\n";
  bool hf = false;
  PretokenizerKind kind = PretokenizerKind::R50k;
  int a = 1;
  if (argc > 2 && std::string(argv[1]) == "--hf") {
    hf = true;
    a = 2;
  } else if (argc > 3 && std::string(argv[1]) == "--kind") {
    if (std::string(argv[2]) != "cl100k") {
      std::fprintf(stderr, usage, argv[0]);
      return 2;
    }
    kind = PretokenizerKind::Cl100k;
    a = 3;
  }
  if (argc - a < 2) {
    std::fprintf(stderr, usage, argv[0]);
    return 2;
  }
  Result<Tokenizer> loaded = [&]() -> Result<Tokenizer> {
    if (!hf) return load_tiktoken(argv[a]);
    auto json = read_tokenizer_json(argv[a]);
    if (!json.ok()) return std::move(json.error());
    return load_hf_bpe(json.value());
  }();
  if (!loaded.ok()) {
    std::fprintf(stderr, "%s\n", report_text(loaded.error()).c_str());
    return 1;
  }
  Tokenizer& main_tok = loaded.value();
  if (!hf) main_tok.pretokenizer_kind = kind;
  kind = main_tok.pretokenizer_kind;
  argv += a - 1;
  std::ifstream f(argv[2], std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string text = ss.str();
  const auto* t = reinterpret_cast<const uint8_t*>(text.data());
  std::printf("cpu tier: %s, pretokenizer %s\n", cpu::tier_name(), kind_label(kind));

  {
    Tokenizer tok = new_worker_tokenizer(main_tok, text.size());
    IdBuffer out;
    const double cold = best_seconds(1, [&] { out.clear(); encode_text(tok, t, text.size(), out); });
    report("encode_text, first pass", text.size(), cold, out.size(), "ids");
    const double warm = best_seconds(5, [&] { out.clear(); encode_text(tok, t, text.size(), out); });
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
        n = fill_path(kind, p, t, text.size(), st, recs, cache);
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
    Tokenizer tok = new_worker_tokenizer(main_tok, s.size());
    IdBuffer out;
    const double secs = best_seconds(1, [&] {
      out.clear();
      encode_text(tok, reinterpret_cast<const uint8_t*>(s.data()), s.size(), out);
    });
    report(name, s.size(), secs, out.size(), "ids");
  }
  return 0;
}
