// A guess at what a file given to a loader holds, from its first bytes, so that a refusal
// can say which loader reads it. Only ever a note beside the loader's own error.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

enum class TokenizerFileKind { Unknown, RankFile, TokenizerJson, Gzip, Zstd, NotText };

// `text` is the whole file; only its start is looked at. `utf8` says whether the whole
// file is valid UTF-8 (the loaders check that anyway).
TokenizerFileKind guess_tokenizer_file_kind(std::string_view text, bool utf8);

// The note for a file of `kind` refused by the rank-file reader or by the tokenizer.json
// reader (`for_rank_file`); nothing when the guess would not help.
std::optional<std::string> file_kind_hint(TokenizerFileKind kind, bool for_rank_file);

}  // namespace quorvel
