// Pretoken counts of a corpus: every r50k pretoken of every document and how often it
// occurs. Keys either borrow the counted text (in-memory counting) or live in the map's
// own key arena (documents that are temporary copies, and file-source counts that must
// outlive their file). Merging two maps adopts the other map's arena, so no key bytes
// are copied when counts are joined.
#pragma once
#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/interrupt.hpp"
#include "util/error_report.hpp"

namespace quorvel {

// A counted pretoken. Keys of 1 to 15 bytes carry their bytes packed in two words (the
// length in the top byte), so lookups compare and hash words without touching the text;
// longer keys compare their bytes.
struct PretokenKey {
  static constexpr uint64_t LONG = ~uint64_t{0};
  uint64_t lo;      // short: bytes 0..7; long: the length
  uint64_t hi;      // short: bytes 8..14 and the length in bits 56..63; long: LONG
  const char* ptr;  // the bytes (in the counted text or the map's arena)

  size_t size() const { return hi == LONG ? lo : hi >> 56; }
  std::string_view view() const { return {ptr, size()}; }
  // The key of the n > 0 bytes at p; `readable_end` bounds the bytes that may be loaded.
  static PretokenKey of(const char* p, size_t n, const char* readable_end);
  static PretokenKey of(std::string_view s) { return of(s.data(), s.size(), s.data() + s.size()); }

  bool operator==(const PretokenKey& o) const {
    return lo == o.lo && hi == o.hi && (hi != LONG || std::memcmp(ptr, o.ptr, lo) == 0);
  }
};

// Unkeyed (the same in every process), fully mixed so both ends of the value place a slot.
struct PretokenKeyHash {
  size_t operator()(const PretokenKey& key) const noexcept;
};

// Bump storage for owned keys; blocks never move, so views into them stay valid.
class KeyArena {
 public:
  std::string_view copy(std::string_view bytes);
  void adopt(KeyArena&& other);
  bool empty() const { return blocks_.empty(); }

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* cursor_ = nullptr;
  size_t left_ = 0;
};

struct PretokenCounts {
  absl::flat_hash_map<PretokenKey, uint64_t, PretokenKeyHash> map;
  KeyArena arena;  // holds the keys of an owned map; empty for borrowed keys

  size_t size() const { return map.size(); }
  // One more occurrence of a key whose bytes stay valid for the map's life (a slice of
  // the counted text).
  void add_borrowed(const PretokenKey& key) { ++map[key]; }
  // One more occurrence; the bytes of a new key are copied into the arena.
  void add_owned(const PretokenKey& key) {
    auto it = map.lazy_emplace(key, [&](const auto& ctor) {
      PretokenKey owned = key;
      owned.ptr = arena.copy(key.view()).data();
      ctor(owned, 0);
    });
    ++it->second;
  }
  void add_owned(std::string_view bytes) { add_owned(PretokenKey::of(bytes)); }
};

// One map with the summed counts of both (consuming both; the smaller is folded into the
// larger); it keeps both maps' key storage. An empty left map gives back `right` itself.
// Stops early (Interrupted) when `interrupt` asks.
PretokenCounts merge_pretoken_counts(PretokenCounts left, PretokenCounts right, Interrupt* interrupt = nullptr);

// All maps joined pairwise (neighbours first, each level in parallel on the pool). Stops
// early (Interrupted) when `interrupt` asks.
PretokenCounts merge_all_pretoken_counts(std::vector<PretokenCounts> maps, Interrupt* interrupt = nullptr);

// The same counts with every key copied into the result's own arena.
PretokenCounts to_owned_counts(PretokenCounts borrowed);

// Counts the r50k pretokens of one document into `counts`, new keys copied (the document
// may go away right after the call). Stops early (Interrupted) when `interrupt` asks: a
// document may be a whole file.
void count_document_pretokens(PretokenCounts& counts, std::string_view document, Interrupt* interrupt = nullptr);

// "Using {} threads for pretokenization", then the count of the pieces between the
// separator's occurrences, then "Pretokenization took {:?}" (both on standard error).
// Keys borrow `text`. Stops early (Interrupted) when `interrupt` asks.
PretokenCounts count_pretokens_parallel(std::string_view text, std::string_view separator,
                                        Interrupt* interrupt = nullptr);

// A piece range: the text [begin, end) cut at the separator.
struct SeparatorPart {
  size_t begin;
  size_t end;
};

// The parallel count of the parts, keys borrowing `text`.
PretokenCounts count_pretokens_parts(std::string_view text, std::string_view separator,
                                     const std::vector<SeparatorPart>& parts, Interrupt* interrupt = nullptr);

// A JSON Lines line that gave no document: where it starts in the text, and why.
struct JsonlLineFault {
  uint64_t offset = 0;
  std::string reason;
};

// JSON Lines parts [bounds[i], bounds[i + 1]) of `text`, counted in parallel for the
// member `field`; keys are owned. A line that gives no document fails the count with the
// first such line of the text, whatever the parts.
Result<PretokenCounts, JsonlLineFault> count_jsonl_parts(std::string_view text, const std::vector<size_t>& bounds,
                                                         std::string_view field, Interrupt* interrupt = nullptr);

// Bounds for parts of about equal size: 0, then just past the first `delimiter` found from
// each k * floor(n / parts) on that the left-to-right split of the whole text takes (one
// that no occurrence after the previous bound overlaps from the left; k = 1 .. parts - 1,
// stopping at the first k that finds none), then n; consecutive duplicates removed.
std::vector<size_t> part_bounds(std::string_view text, std::string_view delimiter, size_t parts);

// "{:?}" of a duration: 2s, 1.5s, 12.345678ms, 950µs, 80ns.
std::string format_duration(uint64_t nanoseconds);

}  // namespace quorvel
