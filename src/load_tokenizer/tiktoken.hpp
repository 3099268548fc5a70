// tiktoken rank files: one base64 token and its rank per line; merges are derived by
// replaying BPE over each token's bytes.
#pragma once
#include <string>
#include <vector>

#include "bpe/tokenizer.hpp"
#include "platform/interrupt.hpp"

namespace quorvel {

// Tokens in line order (token on line i has id i), or why the file was refused. Each
// function stops early (Interrupted) when `interrupt` asks, a pipe's wait for its bytes too.
Result<Vocab> load_rank_file(const std::string& path, Interrupt* interrupt = nullptr);
// Tokens of a whole rank file's text (the part of load_rank_file after reading).
Result<Vocab> parse_rank_text(std::string_view text, Interrupt* interrupt = nullptr);
// Derives the merges (each token of 2+ bytes must replay to exactly two symbols with the
// merges of the tokens before it), builds the byte remapping and the tokenizer.
Result<Tokenizer> tokenizer_from_ranks(Vocab tokens, Interrupt* interrupt = nullptr);
// Rank file -> tokenizer with "<|endoftext|>" added just past the last rank.
Result<Tokenizer> load_tiktoken(const std::string& path, Interrupt* interrupt = nullptr);
// $HOME (or the password database's home) / "data" / "tokenizers/r50k_base.tiktoken".
Result<std::string> default_vocabulary_path();

}  // namespace quorvel
