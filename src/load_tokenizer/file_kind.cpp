/*
 * Classifies a tokenizer file by its leading bytes and turns that class into an optional hint for
 * an error message. The tests run in a fixed order, and the first that matches decides:
 * compression signatures, the caller's UTF-8 verdict, a leading brace, then the shape of the first
 * line. The hint also depends on which reader refused the file, so a file of the kind that reader
 * expects gets none.
 */
#include "load_tokenizer/file_kind.hpp"

namespace quorvel {

namespace {

bool is_base64_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

// The first line has the shape of a rank file's: base64, one space, decimal digits.
bool looks_like_rank_line(std::string_view text) {
  // Without a newline, find returns npos and substr keeps the whole text, so a one-line file still
  // qualifies.
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const size_t space = line.find(' ');
  // "aGk= 12" passes; " 12", "aGk=" and "aGk= " do not. A second space fails the digit loop below.
  if (space == 0 || space == std::string_view::npos || space + 1 == line.size()) return false;
  for (size_t i = 0; i < space; ++i) {
    if (!is_base64_char(static_cast<unsigned char>(line[i]))) return false;
  }
  for (size_t i = space + 1; i < line.size(); ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
  }
  return true;
}

}  // namespace

TokenizerFileKind guess_tokenizer_file_kind(std::string_view text, bool utf8) {
  // Both signatures contain a stray continuation byte (0x8b, 0xb5), so testing utf8 first would
  // report these files as NotText.
  if (text.starts_with("\x1f\x8b")) return TokenizerFileKind::Gzip;
  if (text.starts_with("\x28\xb5\x2f\xfd")) return TokenizerFileKind::Zstd;
  if (!utf8) return TokenizerFileKind::NotText;
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && text[first] == '{') return TokenizerFileKind::TokenizerJson;
  if (looks_like_rank_line(text)) return TokenizerFileKind::RankFile;
  return TokenizerFileKind::Unknown;
}

std::optional<std::string> file_kind_hint(TokenizerFileKind kind, bool for_rank_file) {
  switch (kind) {
    case TokenizerFileKind::Gzip:
    case TokenizerFileKind::Zstd:
      return std::string("the file is ") + (kind == TokenizerFileKind::Gzip ? "gzip" : "zstd") +
             "-compressed: decompress it first, the loaders read plain files";
    case TokenizerFileKind::TokenizerJson:
      if (for_rank_file) {
        return std::string("the file looks like a Hugging Face tokenizer.json: load it with from_hf or load_hf_json");
      }
      return std::nullopt;
    case TokenizerFileKind::RankFile:
      if (!for_rank_file) return std::string("the file looks like a tiktoken rank file: load it with BPETokenizer.from_tiktoken");
      return std::nullopt;
    case TokenizerFileKind::NotText:
      if (for_rank_file) return std::string("a rank file is text, one line \"<base64 token> <rank>\" per token");
      return std::nullopt;
    case TokenizerFileKind::Unknown: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace quorvel
