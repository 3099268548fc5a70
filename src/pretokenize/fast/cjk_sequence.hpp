// The CJK-sequence pretokenizer, without a regex engine: the pieces of three Split steps
// applied in turn (each Isolated, each to every piece of the one before):
//   \p{N}{1,3}
//   [一-龥぀-ゟ゠-ヿ]+            (U+4E00..U+9FA5, U+3040..U+30FF)
//   [!"#$%&'()*+,\-./:;<=>?@\[\\\]^_`{|}~][A-Za-z]+|[^\r\n\p{L}\p{P}\p{S}]?[\p{L}\p{M}]+|
//    ?[\p{P}\p{S}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+
// One scalar step serves every CPU; the CPU only chooses the hash form of the records.
#pragma once
#include <cstdint>

#include "bpe/pretoken_cache.hpp"
#include "bpe/pretoken_record.hpp"
#include "pretokenize/fast/r50k.hpp"  // FillPath, PretokenRange
#include "pretokenize/pretokenize.hpp"

namespace quorvel {

// End of the pretoken that starts at start < len (start < end <= len). It reads only
// text[start, len), so a scan may resume at any pretoken boundary.
uint64_t cjk_sequence_pretoken_end(const uint8_t* text, uint64_t len, uint64_t start);

// Writes the next pretokens of the cursor's text as records (at most PRETOKEN_CHUNK) and
// moves cursor.state.pos past them; fewer than PRETOKEN_CHUNK means the text is
// exhausted. Only the cursor's text, len and state.pos are used. The hash is CRC32C
// exactly when the CPU has SSE4.2.
uint64_t cjk_sequence_fill_chunk(PretokenCursor& cursor, PretokenRecord* out, const PretokenCache& cache);

// The next pretoken from cursor.state.pos, which then moves to its end; found = false
// once the text is exhausted.
PretokenRange cjk_sequence_next_pretoken(PretokenCursor& cursor);

// The filler with the hash form of path p (the pretokens are the same on every path), in
// the signature the other kinds' path fillers share; for tests and benchmarks.
uint64_t cjk_sequence_fill_chunk_path(FillPath p, const uint8_t* text, uint64_t len, PretokenScanState& state,
                                      PretokenRecord* out, const PretokenCache& cache);

}  // namespace quorvel
