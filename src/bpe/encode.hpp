// Encoding one text: split at added tokens, optional NFC, the chunk filler of the
// tokenizer's pretokenizer kind, and the pretoken cache in front of the merge loops.
#pragma once
#include <cstddef>
#include <cstdint>

#include "bpe/id_buffer.hpp"
#include "bpe/tokenizer.hpp"

namespace quorvel {

// Appends the ids of text[0, len) (any bytes) to out. Grows the tokenizer's cache, id
// pool and long-pretoken map; throws InternalError for a pretokenizer kind that has no
// chunk filler, std::bad_alloc when memory runs out.
void encode_text(Tokenizer& tok, const uint8_t* text, size_t len, IdBuffer& out);

// Appends the ids of one piece of text (no added-token split, no NFC) with the chunk
// filler `fill` (the one picked for the tokenizer's kind); an empty piece appends nothing.
void encode_span(ChunkFill fill, IdBuffer& out, Tokenizer& tok, const uint8_t* text, size_t len);

// Copies into the tokenizer's caches what the other workers of its shared_pretokens
// listed since it last looked (the lists' fixed sizes bound how much that adds). Nothing
// without shared lists.
void take_shared_pretokens(Tokenizer& tok);

// Ids of one pretoken from the cache, the long-pretoken map or the merge loops (caching
// the result); sets out's length to cur first, appends, leaves at least 1024 spare places
// and returns the new length.
size_t lookup_pretoken(Tokenizer& tok, const uint8_t* ptr, size_t len, uint64_t key_lo, uint64_t key_hi,
                       uint64_t hash_or_len, IdBuffer& out, size_t cur);

}  // namespace quorvel
