// Building the SentencePiece backend's model from tokenizer.json records (a byte-fallback
// BPE): vocabulary with byte tokens, ranked merges, normalizer steps, Metaspace, added
// tokens and the tables that let the encoder take fast paths. Its refusals name hf.cpp
// as their location, as all of the loader's do.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bpe/sentencepiece.hpp"
#include "load_tokenizer/hf.hpp"

namespace quorvel {

// Stops early (Interrupted) when `interrupt` asks.
Result<SentencePieceBPE> load_hf_sentencepiece(const TokenizerJson& json, Interrupt* interrupt = nullptr);

// "<0xHH>" (six bytes; the two in between read as a base-16 byte, an optional leading '+'
// allowed) gives its byte.
std::optional<uint8_t> parse_byte_token(std::string_view text);
// A byte token's one byte, else the text's own bytes.
std::string sentencepiece_token_bytes(std::string_view text);

Result<MetaspaceConfig> read_metaspace(const PreTokenizerJson& node);

// Appends the steps of `node` to `out` (Sequences flattened in document order).
std::optional<ErrorReport> build_normalizers(const NormalizerJson& node, std::vector<Normalizer>& out);

}  // namespace quorvel
