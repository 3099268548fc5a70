/*
 * Cuts a long text into contiguous pieces at spaces between words. The two finders choose which
 * added tokens matter and how near an occurrence may come, then cut_before_words walks greedily:
 * it jumps ahead by the target, takes the next usable space and starts again from there. An
 * Aho-Corasick automaton over the added tokens vetoes candidates, and the rest without a cut
 * becomes the last piece.
 */
#include "pretokenize/split_points.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "util/aho_corasick.hpp"
#include "util/internal_error.hpp"

namespace quorvel {

namespace {
// Unsigned wrap makes one comparison enough: 'Z' gives 25, '0' wraps to 207, and bytes from 0x80
// up land above 25 too.
inline bool ascii_letter(uint8_t b) { return static_cast<uint8_t>((b | 0x20) - 'a') < 26; }
inline bool ascii_alnum(uint8_t b) { return ascii_letter(b) || static_cast<uint8_t>(b - '0') < 10; }
}  // namespace

bool contains_space(std::string_view bytes) { return std::memchr(bytes.data(), ' ', bytes.size()) != nullptr; }

std::vector<std::pair<uint64_t, uint64_t>> cut_before_words(const uint8_t* text, uint64_t len, uint64_t target,
                                                            std::span<const std::string_view> added_tokens,
                                                            AddedTokenReach reach) {
  uint64_t maxlen = 0;
  for (std::string_view t : added_tokens) maxlen = std::max<uint64_t>(maxlen, t.size());
  std::shared_ptr<const AhoCorasick> ac;
  if (maxlen > 0) {
    auto built = AhoCorasick::build(added_tokens);
    if (!built.ok()) internal_error("added-token automaton for split points: " + built.error().message);
    ac = std::move(built.value());
  }
  // Every occurrence that reaches g lies in the window [lo, hi) around it; the encoder's
  // leftmost-longest matches are among the overlapping ones found there.
  const bool near = reach == AddedTokenReach::Near;
  auto added_token_reaches = [&](uint64_t g) {
    const uint64_t first = near ? g - 1 : g;  // the lowest byte an occurrence must reach
    // With maxlen 4 and g = 100 the window is [97, 103) for Inside and [96, 105) for Near.
    const uint64_t lo = first >= maxlen - 1 ? first - (maxlen - 1) : 0;
    const uint64_t hi = std::min(len, near ? g + 1 + maxlen : g + maxlen - 1);
    auto it = ac->overlapping(std::string_view(reinterpret_cast<const char*>(text) + lo, hi - lo));
    while (const auto m = it.next()) {
      const uint64_t start = lo + m->start;
      const uint64_t end = lo + m->end;
      if (near ? start <= g + 1 && end >= g : start < g && g < end) return true;
    }
    return false;
  };

  std::vector<std::pair<uint64_t, uint64_t>> pieces;
  // A step of at least 1 keeps each cut above c, so 0 can stand for no cut.
  const uint64_t step = target == 0 ? 1 : target;
  uint64_t c = 0;
  for (;;) {
    uint64_t cut = 0;
    if (step < len - c) {  // c + step < len without overflow
      for (uint64_t g = c + step; g + 1 < len;) {
        // The last byte is left out of the search so that text[g + 1] exists.
        const void* sp = std::memchr(text + g, ' ', len - 1 - g);
        if (!sp) break;
        g = static_cast<uint64_t>(static_cast<const uint8_t*>(sp) - text);
        if (ascii_alnum(text[g - 1]) && ascii_letter(text[g + 1]) && !(ac && added_token_reaches(g))) {
          cut = g;
          break;
        }
        ++g;
      }
    }
    if (cut == 0) {
      // Empty text also ends here, as the single piece (0, 0).
      pieces.emplace_back(c, len);
      return pieces;
    }
    pieces.emplace_back(c, cut);
    c = cut;
  }
}

std::vector<std::pair<uint64_t, uint64_t>> find_split_points(const uint8_t* text, uint64_t len, uint64_t target,
                                                             std::span<const std::string_view> added_tokens) {
  std::vector<std::string_view> kept;
  for (std::string_view t : added_tokens) {
    // A cut falls right before a space, so a token lying across it must contain that space; others
    // need no check.
    if (contains_space(t)) kept.push_back(t);
  }
  return cut_before_words(text, len, target, kept, AddedTokenReach::Inside);
}

std::vector<std::pair<uint64_t, uint64_t>> find_split_points_away_from_added_tokens(
    const uint8_t* text, uint64_t len, uint64_t target, std::span<const std::string_view> added_tokens) {
  return cut_before_words(text, len, target, added_tokens, AddedTokenReach::Near);
}

}  // namespace quorvel
