// The CJK-sequence pretokenizer, without a regex engine: the pieces of three Split steps
// applied in turn (each Isolated, each to every piece of the one before):
//   \p{N}{1,3}
//   [一-龥぀-ゟ゠-ヿ]+            (U+4E00..U+9FA5, U+3040..U+30FF)
//   [!"#$%&'()*+,\-./:;<=>?@\[\\\]^_`{|}~][A-Za-z]+|[^\r\n\p{L}\p{P}\p{S}]?[\p{L}\p{M}]+|
//    ?[\p{P}\p{S}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+
// One scalar step serves every CPU; the CPU only chooses the hash form of the records.
#pragma once
#include <cstdint>

#include "pretokenize/pretoken_record.hpp"
#include "pretokenize/fast/fill_path.hpp"
#include "pretokenize/pretokenize.hpp"

namespace quorvel {

// End of the pretoken that starts at start < len (start < end <= len). It reads only
// text[start, len), so a scan may resume at any pretoken boundary.
uint64_t cjk_sequence_pretoken_end(const uint8_t* text, uint64_t len, uint64_t start);

// The next pretoken from cursor.state.pos, which then moves to its end; found = false
// once the text is exhausted.
PretokenRange cjk_sequence_next_pretoken(PretokenCursor& cursor);

// The filler with the hash form of path p (the pretokens are the same on every path; only
// state.pos is used), and one call of it.
ChunkFill cjk_sequence_chunk_filler(FillPath p);
uint64_t cjk_sequence_fill_chunk_path(FillPath p, const uint8_t* text, uint64_t len, PretokenScanState& state,
                                      PretokenRecord* out, PrefetchTarget prefetch);

}  // namespace quorvel
