#include "batch/sentencepiece_batch.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "util/aho_corasick.hpp"
#include "util/internal_error.hpp"

namespace quorvel {

namespace {
inline bool ascii_letter(uint8_t b) { return static_cast<uint8_t>((b | 0x20) - 'a') < 26; }
inline bool ascii_alnum(uint8_t b) { return ascii_letter(b) || static_cast<uint8_t>(b - '0') < 10; }
}  // namespace

bool sentencepiece_cuts_keep_ids(const SentencePieceBPE& model) {
  // 0: no prefix; 2: a prefix unless the piece starts with a space or "▁"; 3: the same on
  // the document's first piece only. 1 prefixes every piece; the general road may too.
  const uint8_t mode = model.fast_normalizer_mode;
  return (mode == 0 || mode == 2 || mode == 3) && model.split_mode != SplitMode::Whole;
}

std::vector<std::pair<uint64_t, uint64_t>> sentencepiece_split_points(const uint8_t* text, uint64_t len,
                                                                      uint64_t target,
                                                                      std::span<const std::string_view> added_tokens) {
  uint64_t maxlen = 0;
  for (std::string_view t : added_tokens) maxlen = std::max<uint64_t>(maxlen, t.size());
  std::shared_ptr<const AhoCorasick> ac;
  if (maxlen > 0) {
    auto built = AhoCorasick::build(added_tokens);
    if (!built.ok()) internal_error("added-token automaton for split points: " + built.error().message);
    ac = std::move(built.value());
  }
  // Every occurrence that covers one of the bytes g - 1, g, g + 1 lies in this window.
  auto near_added_token = [&](uint64_t g) {
    const uint64_t lo = g - 1 >= maxlen - 1 ? g - 1 - (maxlen - 1) : 0;
    const uint64_t hi = std::min(len, g + 1 + maxlen);
    auto it = ac->overlapping(std::string_view(reinterpret_cast<const char*>(text) + lo, hi - lo));
    while (const auto m = it.next()) {
      if (lo + m->start <= g + 1 && lo + m->end >= g) return true;
    }
    return false;
  };

  std::vector<std::pair<uint64_t, uint64_t>> pieces;
  const uint64_t step = target == 0 ? 1 : target;
  uint64_t c = 0;
  for (;;) {
    uint64_t cut = 0;
    if (step < len - c) {
      for (uint64_t g = c + step; g + 1 < len;) {
        const void* sp = std::memchr(text + g, ' ', len - 1 - g);
        if (!sp) break;
        g = static_cast<uint64_t>(static_cast<const uint8_t*>(sp) - text);
        if (ascii_alnum(text[g - 1]) && ascii_letter(text[g + 1]) && !(ac && near_added_token(g))) {
          cut = g;
          break;
        }
        ++g;
      }
    }
    if (cut == 0) {
      pieces.emplace_back(c, len);
      return pieces;
    }
    pieces.emplace_back(c, cut);
    c = cut;
  }
}

}  // namespace quorvel
