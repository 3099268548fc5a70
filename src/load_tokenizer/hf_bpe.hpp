// Building a byte-level BPE Tokenizer from tokenizer.json records.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bpe/tokenizer.hpp"
#include "load_tokenizer/hf_records.hpp"
#include "util/error_report.hpp"

namespace quorvel {

// A model with byte_fallback set belongs to the SentencePiece builder instead: callers
// that choose the builder look at `json.model.byte_fallback`.

// The complete byte-level BPE Tokenizer of a "BPE" model without byte fallback: its
// vocabulary and merges, byte remapping, pretokenizer kind, NFC flag, ignore_merges and
// added tokens. Reads `json` without changing it. Stops early (Interrupted) when
// `interrupt` asks.
Result<Tokenizer> load_hf_bpe(const TokenizerJson& json, Interrupt* interrupt = nullptr);

// The bytes a byte-level token text stands for: one byte per character when every
// character is one of the 256 byte-level characters, else the text's own UTF-8 bytes.
std::string decode_byte_level_token(std::string_view text);

// True for "NFC" or a Sequence holding one at any depth; refuses every other type.
Result<bool> detect_nfc_normalizer(const NormalizerJson& node);

// The fast pretokenizer for the tree's Split regexes (R50k when there is no tree, or a
// lone ByteLevel without any).
Result<PretokenizerKind> recognize_pretokenizer_kind(const std::optional<PreTokenizerJson>& pre_tokenizer);
// Appends the Regex strings of the subtree in depth-first document order.
void collect_split_regexes(const PreTokenizerJson& node, std::vector<std::string_view>& out);

}  // namespace quorvel
