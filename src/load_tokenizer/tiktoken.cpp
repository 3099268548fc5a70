/*
 * Turns lines of base64 tokens and ranks into a tokenizer, and finds the default path of such a
 * file. Loading runs one way: the file's bytes are checked as UTF-8, split into a vocabulary whose
 * index is the rank, then replayed token by token in id order to recover the merges, which the
 * rank text does not hold. The replay relies on that order, since a token may only use merges
 * recorded for lower ids. Failures come back as error reports, and those raised after the file was
 * opened gain a note with its path.
 */
#include "load_tokenizer/tiktoken.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "input/decompress.hpp"
#include "input/file_read.hpp"
#include "input/input.hpp"
#include "load_tokenizer/file_kind.hpp"
#include "bpe/added_tokens.hpp"
#include "bpe/merge.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace quorvel {
namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 with `bad` = how many bytes
// form its maximal ill-formed prefix (at least 1).
size_t utf8_sequence(std::string_view s, size_t i, size_t& bad) {
  // Plain char may be signed, so bytes are compared as unsigned values.
  const auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b = at(i);
  if (b < 0x80) return 1;
  size_t need;
  // These bounds narrow only the second byte; later bytes accept the full 0x80 to 0xBF.
  uint8_t lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms.
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    // After 0xE0 a second byte below 0xA0 would be overlong; after 0xED one above 0x9F would
    // encode a surrogate.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    // The 0xF0 bound rejects overlong forms, and the 0xF4 bound keeps code points at or below
    // U+10FFFF.
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    const bool ok = i + k < s.size() && at(i + k) >= (k == 1 ? lo : 0x80) && at(i + k) <= (k == 1 ? hi : 0xBF);
    if (!ok) {
      // The k bytes before the failing one were acceptable: E2 82 41 fails at k = 2, so bad is 2.
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

// Decodes the code point of a well-formed sequence of n bytes.
uint32_t code_point(std::string_view s, size_t i, size_t n) {
  const auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(s[k])); };
  switch (n) {
    case 1: return at(i);
    // For C2 A0 this gives (0x02 << 6) | 0x20 = 0xA0, the no-break space.
    case 2: return ((at(i) & 0x1F) << 6) | (at(i + 1) & 0x3F);
    case 3: return ((at(i) & 0x0F) << 12) | ((at(i + 1) & 0x3F) << 6) | (at(i + 2) & 0x3F);
    default:
      return ((at(i) & 0x07) << 18) | ((at(i + 1) & 0x3F) << 12) | ((at(i + 2) & 0x3F) << 6) | (at(i + 3) & 0x3F);
  }
}

bool white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims Unicode White_Space from both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view s) {
  size_t bad = 0;
  while (!s.empty()) {
    const size_t n = utf8_sequence(s, 0, bad);
    if (n == 0 || !white_space(code_point(s, 0, n))) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Steps back over continuation bytes to reach the lead byte of the last character.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    const size_t n = utf8_sequence(s, start, bad);
    // The sequence must end exactly at the end of the text, otherwise removing n bytes would cut
    // in the wrong place.
    if (n == 0 || start + n != s.size() || !white_space(code_point(s, start, n))) break;
    s.remove_suffix(n);
  }
  return s;
}

// Digits with one optional leading '+', at most 4294967295.
std::optional<uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps v within 32 bits before the next multiplication, so a long
    // run of digits cannot overflow the 64-bit value.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// Text between double quotes with control characters escaped, cut after 64 bytes.
std::string quoted(std::string_view s) {
  bool cut = false;
  if (s.size() > 64) {
    // s[end] is the first byte dropped, so the cut moves back while that byte continues a
    // character. The limit counts input bytes; escapes can make the output longer.
    size_t end = 64;
    while (end > 0 && (static_cast<uint8_t>(s[end]) & 0xC0) == 0x80) --end;  // whole chars only
    s = s.substr(0, end);
    cut = true;
  }
  std::string out = "\"";
  for (const char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  if (cut) out += "...";
  out += '"';
  return out;
}

// The refusals after the file was opened do not name it in their text: a note does.
ErrorReport in_rank_file(ErrorReport error, const std::string& path) {
  error.notes.push_back("while reading the rank file " + utf8_lossy(path));
  return error;
}

// Takes a zero-based index and reports it counted from 1. Token ids can be passed as well, because
// id and line index are equal.
ErrorReport line_error(size_t index, const std::string& what) {
  return report_from_message("Invalid rank file line " + std::to_string(index + 1) + ": " + what);
}

}  // namespace

Result<Vocab> parse_rank_text(std::string_view text, Interrupt* interrupt) {
  Vocab tokens;
  // Only a capacity guess of 12 bytes per line; the vector still grows if lines are shorter.
  tokens.reserve(text.size() / 12);
  size_t index = 0;
  while (!text.empty()) {
    check_interrupt_at(interrupt, index);
    const size_t nl = text.find('\n');
    std::string_view line;
    if (nl == std::string_view::npos) {
      line = text;  // a last line without "\n"; a bare "\r" stays part of it
      text = {};
    } else {
      line = text.substr(0, nl);
      // Text ending in a newline becomes empty here and ends the loop, so no blank last line is
      // parsed. A blank line elsewhere is refused for having no space.
      text.remove_prefix(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    // The first space splits the line. Further white space around the rank is trimmed, but any
    // inside it makes the number invalid.
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) return line_error(index, "no space between token and rank");
    const std::string_view token_text = line.substr(0, space);
    const std::string_view rank_text = line.substr(space + 1);
    const auto rank = parse_u32(trim_white_space(rank_text));
    if (!rank) return line_error(index, "rank " + quoted(rank_text) + " is not an unsigned 32-bit integer");
    // Ranks must run 0, 1, 2 and so on without gaps or repeats, which is what lets a token's
    // position in the vector serve as its id.
    if (*rank != index) {
      return line_error(index, "expected rank " + std::to_string(index) + ", found " + std::to_string(*rank));
    }
    auto bytes = base64_decode(token_text);
    if (!bytes) return line_error(index, "token " + quoted(token_text) + " is not valid base64");
    tokens.emplace_back(*bytes);
    ++index;
  }
  return tokens;
}

Result<Vocab> load_rank_file(const std::string& path, Interrupt* interrupt) {
  auto fd = input_detail::open_read_only(path);
  if (!fd.ok()) return report_with_context("Failed to read " + utf8_lossy(path), fd.error().text);
  const ReadCancel cancel(interrupt);  // a pipe's wait (for its writer too) sees Ctrl-C
  auto read = read_open_file(fd.value(), false, &cancel);
  ::close(fd.value());
  // A failure after opening is reported without the "Failed to read" context.
  if (!read.ok()) return in_rank_file(report_from_message(read.error().text), path);
  const std::string_view text = read.value().view();
  // Checked over the whole text before parsing, since the trimming and quoting helpers work on
  // whole characters. The result is used again for the file kind hint.
  const bool utf8 = is_valid_utf8(text);
  Result<Vocab> parsed =
      utf8 ? parse_rank_text(text, interrupt) : report_from_message("stream did not contain valid UTF-8");
  if (parsed.ok()) return parsed;
  // The texts above are the reader's own; which loader would read the file is a note.
  ErrorReport error = in_rank_file(std::move(parsed.error()), path);
  if (auto hint = file_kind_hint(guess_tokenizer_file_kind(text, utf8), true)) error.notes.push_back(std::move(*hint));
  return error;
}

Result<Tokenizer> tokenizer_from_ranks(Vocab tokens, Interrupt* interrupt) {
  // Symbols start from the lowest id of each single byte, the same ids the encoder
  // starts from, so derived merges and encoding agree even with duplicate byte tokens.
  constexpr uint32_t UNSET = NO_MERGE;
  // UNSET can mark a missing byte because load_tiktoken refuses vocabularies large enough for an
  // id to reach NO_MERGE.
  uint32_t byte_id[256];
  for (auto& b : byte_id) b = UNSET;
  // Covers the whole vocabulary before any replay, so a longer token may come before the
  // single-byte tokens it is made of.
  for (size_t id = 0; id < tokens.size(); ++id) {
    if (tokens[id].size() == 1 && byte_id[tokens[id].data()[0]] == UNSET) {
      byte_id[tokens[id].data()[0]] = static_cast<uint32_t>(id);
    }
  }
  MergeMap merges;
  MergeScratch scratch;
  std::vector<uint32_t> symbols;
  for (size_t id = 0; id < tokens.size(); ++id) {
    check_interrupt_at(interrupt, id);
    const SharedBytes& t = tokens[id];
    if (t.size() < 2) continue;
    symbols.clear();
    symbols.reserve(t.size());
    for (size_t k = 0; k < t.size(); ++k) {
      check_interrupt_at(interrupt, k + 1);  // tokens of 4 KiB and more: one may be megabytes long
      const uint32_t s = byte_id[t.data()[k]];
      if (s == UNSET) {
        char msg[96];
        std::snprintf(msg, sizeof msg, "token contains byte 0x%02x, which has no single-byte token", t.data()[k]);
        return line_error(id, msg);
      }
      symbols.push_back(s);
    }
    // With a=0, b=1, c=2 and ab=3, the token abc with id 4 starts as [0, 1, 2] and becomes [3, 2],
    // which records the pair (3, 2) as merging into 4.
    apply_merges(merges, symbols, scratch, interrupt);
    // A second copy of ab would shrink to one symbol through the first copy's merge and is
    // refused, as is a token left with three or more symbols.
    if (symbols.size() != 2) {
      return line_error(
          id, "token does not merge from two earlier tokens (" + std::to_string(symbols.size()) + " symbols remain)");
    }
    // Added only after this token's own replay, so it affects later ids alone.
    merges.emplace(pair_key(symbols[0], symbols[1]), static_cast<uint32_t>(id));
  }
  // Must run before the call below, which moves tokens away.
  auto remap = build_byte_remapping(tokens);
  if (!remap) return remap.error();
  return build_tokenizer(std::move(merges), std::move(tokens), std::move(remap.value()), nullptr, interrupt);
}

Result<Tokenizer> load_tiktoken(const std::string& path, Interrupt* interrupt) {
  auto tokens = load_rank_file(path, interrupt);
  if (!tokens) return tokens.error();
  // Read before the vocabulary is moved. The ids in the file are 0 to n - 1 and the special token
  // takes n, so n itself must stay below NO_MERGE.
  const uint64_t n = tokens.value().size();
  if (n >= NO_MERGE) {
    return in_rank_file(
        report_from_message("Invalid rank file: too many tokens for 32-bit ids (" + std::to_string(n) + ")"), path);
  }
  auto tok = tokenizer_from_ranks(std::move(tokens.value()), interrupt);
  if (!tok) return in_rank_file(std::move(tok.error()), path);
  add_special_token(tok.value(), "<|endoftext|>", static_cast<uint32_t>(n));
  return std::move(tok.value());
}

Result<std::string> default_vocabulary_path() {
  std::string home;
  const char* env = std::getenv("HOME");
  // An empty HOME counts as unset and falls through to the password database.
  if (env != nullptr && env[0] != '\0') {
    home = env;
  } else {
    // sysconf can return -1 when there is no fixed limit, hence the 512-byte fallback.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 512);
    struct passwd pw;
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr) {
      return report_from_message("Could not find the home directory for the default vocabulary");
    }
    // pw_dir points into buf, so the text is copied before buf goes out of scope.
    home = found->pw_dir;
  }
  std::string path = home;
  // A home of "/" gets no second slash, giving "/data/...".
  if (!path.empty() && path.back() != '/') path += '/';
  path += "data/tokenizers/r50k_base.tiktoken";
  return path;
}

}  // namespace quorvel
