#include "batch/pretoken_counts.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "pretokenize/pretoken_record.hpp"
#include "input/jsonl.hpp"
#include "input/separator_pieces.hpp"
#include "platform/thread_pool.hpp"
#include "pretokenize/fast/r50k.hpp"
#include "pretokenize/pretokenize.hpp"
#include "util/substring_finder.hpp"

namespace quorvel {

namespace {

uint64_t mix(uint64_t h) {
  // murmur3's finaliser: the low control bits and the high slot bits both vary.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

}  // namespace

PretokenKey PretokenKey::of(const char* p, size_t n, const char* readable_end) {
  if (n >= 16) return {n, LONG, p};
  uint64_t lo, hi;
  if (readable_end - p >= 16) {
    std::memcpy(&lo, p, 8);
    std::memcpy(&hi, p + 8, 8);
    // Keep exactly n bytes: bytes past the key are cleared.
    if (n < 8) {
      lo &= (uint64_t{1} << (8 * n)) - 1;
      hi = 0;
    } else {
      hi &= (uint64_t{1} << (8 * (n - 8))) - 1;
    }
  } else {
    const PackedKey k = pack_key(reinterpret_cast<const uint8_t*>(p), n);
    lo = k.lo;
    hi = k.hi & 0x00FFFFFFFFFFFFFFull;
  }
  return {lo, hi | (static_cast<uint64_t>(n) << 56), p};
}

size_t PretokenKeyHash::operator()(const PretokenKey& key) const noexcept {
  constexpr uint64_t K = 0x9E3779B97F4A7C15ull;
  if (key.hi != PretokenKey::LONG) return mix((key.lo ^ ((key.hi << 39) | (key.hi >> 25))) * K);
  const auto* p = reinterpret_cast<const uint8_t*>(key.ptr);
  size_t n = key.lo;
  uint64_t h = n * K;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (((h << 5) | (h >> 59)) ^ w) * K;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (((h << 5) | (h >> 59)) ^ w) * K;
  }
  return mix(h);
}

std::string_view KeyArena::copy(std::string_view bytes) {
  constexpr size_t BLOCK = 64 * 1024;
  const size_t n = bytes.size();
  if (n == 0) return {};
  if (n > BLOCK / 4) {
    // A long key gets a block of its own; the current block stays in use.
    auto block = std::make_unique<char[]>(n);
    std::memcpy(block.get(), bytes.data(), n);
    std::string_view v(block.get(), n);
    blocks_.push_back(std::move(block));
    return v;
  }
  if (n > left_) {
    blocks_.push_back(std::make_unique<char[]>(BLOCK));
    cursor_ = blocks_.back().get();
    left_ = BLOCK;
  }
  std::memcpy(cursor_, bytes.data(), n);
  std::string_view v(cursor_, n);
  cursor_ += n;
  left_ -= n;
  return v;
}

void KeyArena::adopt(KeyArena&& other) {
  // The other arena's blocks keep their addresses; our bump cursor stays where it is.
  blocks_.reserve(blocks_.size() + other.blocks_.size());
  for (auto& b : other.blocks_) blocks_.push_back(std::move(b));
  other.blocks_.clear();
  other.cursor_ = nullptr;
  other.left_ = 0;
}

namespace {

using CountMap = decltype(PretokenCounts::map);

// Whether one more key could make the table grow: it grows at 7/8 full.
bool full(const CountMap& map) { return map.size() >= map.capacity() - map.capacity() / 8; }

// The table at twice its size, its keys moved a few thousand at a time between checks of
// the interrupt: the table's own growth moves them all at once, and moving 3.7M keys (a
// join of random words) took 0.35-0.42 s, all of it deaf to Ctrl-C.
void grow(CountMap& map, Interrupt* interrupt) {
  CountMap bigger;
  bigger.reserve(2 * map.size());
  uint64_t step = 0;
  for (const auto& [key, count] : map) {
    check_interrupt_at(interrupt, step++);
    bigger.emplace(key, count);
  }
  map = std::move(bigger);
}

}  // namespace

PretokenCounts merge_pretoken_counts(PretokenCounts left, PretokenCounts right, Interrupt* interrupt) {
  if (left.map.empty()) return right;
  // The sums do not depend on the direction: fold the smaller map into the larger.
  if (right.map.size() > left.map.size()) std::swap(left, right);
  // Joining the maps of many distinct words is no small part of a count: the last join of
  // 100 MB of random words (eight parts) folded 3.5M keys into as many in 0.9-1.0 s.
  uint64_t step = 0;
  for (const auto& [key, count] : right.map) {
    check_interrupt_at(interrupt, step++);
    if (full(left.map)) grow(left.map, interrupt);
    left.map[key] += count;
  }
  left.arena.adopt(std::move(right.arena));
  return left;
}

PretokenCounts to_owned_counts(PretokenCounts borrowed) {
  PretokenCounts owned;
  owned.map.reserve(borrowed.map.size());
  for (const auto& [key, count] : borrowed.map) {
    PretokenKey copy = key;
    copy.ptr = owned.arena.copy(key.view()).data();
    owned.map.emplace(copy, count);
  }
  return owned;
}

namespace {

// Calls add(key) for each r50k pretoken of `text`. `end` bounds the loads of short keys:
// the end of the whole counted text. The interrupt is checked every INTERRUPT_STRIDE
// pretokens (a few hundred microseconds of counting): a text may be a whole file.
constexpr uint32_t INTERRUPT_STRIDE = 65536;
template <class Add>
void each_pretoken(std::string_view text, const char* end, Interrupt* interrupt, Add add) {
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  PretokenCursor cursor = make_cursor(data, text.size());
  for (uint32_t n = 1;; ++n) {
    const PretokenRange r = r50k_next_pretoken(cursor);
    if (!r.found) break;
    add(PretokenKey::of(text.data() + r.start, r.end - r.start, end));
    if (n % INTERRUPT_STRIDE == 0) check_interrupt(interrupt);
  }
}

void count_piece(PretokenCounts& counts, std::string_view piece, const char* end, Interrupt* interrupt) {
  each_pretoken(piece, end, interrupt, [&](const PretokenKey& key) { counts.add_borrowed(key); });
}

}  // namespace

PretokenCounts merge_all_pretoken_counts(std::vector<PretokenCounts> maps, Interrupt* interrupt) {
  if (maps.empty()) return {};
  while (maps.size() > 1) {
    const size_t pairs = maps.size() / 2;
    pool_run_jobs(
        pairs,
        [&](size_t k) {
          maps[2 * k] = merge_pretoken_counts(std::move(maps[2 * k]), std::move(maps[2 * k + 1]), interrupt);
        },
        interrupt);
    std::vector<PretokenCounts> next;
    next.reserve(maps.size() - pairs);
    for (size_t i = 0; i < maps.size(); i += 2) next.push_back(std::move(maps[i]));
    maps = std::move(next);
  }
  return std::move(maps[0]);
}

void count_document_pretokens(PretokenCounts& counts, std::string_view doc, Interrupt* interrupt) {
  each_pretoken(doc, doc.data() + doc.size(), interrupt, [&](const PretokenKey& key) { counts.add_owned(key); });
}

std::vector<size_t> part_bounds(std::string_view text, std::string_view delimiter, size_t parts) {
  const size_t n = text.size();
  const size_t m = delimiter.size();
  std::vector<size_t> bounds{0};
  if (parts > 1 && m > 0) {
    const SubstringFinder finder(delimiter);
    const size_t q = n / parts;
    // Each part is split on its own from its start, so a bound must fall where the split of
    // the whole text falls: past an occurrence that the left-to-right split takes.
    size_t floor = 0;
    for (size_t k = 1; k < parts; ++k) {
      const size_t d = std::max(k * q, floor);
      if (n - d < m) break;
      const size_t at = finder.find_unoverlapped(text, floor, d);
      if (at == std::string_view::npos) break;
      floor = at + m;
      bounds.push_back(floor);
    }
  }
  bounds.push_back(n);
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  return bounds;
}

PretokenCounts count_pretokens_parts(std::string_view text, std::string_view separator,
                                     const std::vector<SeparatorPart>& parts, Interrupt* interrupt) {
  std::vector<PretokenCounts> maps(parts.size());
  pool_run_jobs(
      parts.size(),
      [&](size_t i) {
        SeparatorPieces pieces(text, separator, parts[i].begin, parts[i].end);
        while (auto piece = pieces.next()) {
          check_interrupt(interrupt);
          count_piece(maps[i], *piece, text.data() + text.size(), interrupt);
        }
      },
      interrupt);
  return merge_all_pretoken_counts(std::move(maps), interrupt);
}

PretokenCounts count_pretokens_parallel(std::string_view text, std::string_view separator, Interrupt* interrupt) {
  const auto started = std::chrono::steady_clock::now();
  const size_t threads = pool_thread_count();
  std::fprintf(stderr, "Using %zu threads for pretokenization\n", threads);
  std::vector<SeparatorPart> parts;
  if (!separator.empty() && !text.empty() && threads > 1) {
    const std::vector<size_t> bounds = part_bounds(text, separator, threads);
    for (size_t i = 0; i + 1 < bounds.size(); ++i) parts.push_back({bounds[i], bounds[i + 1]});
  } else {
    parts.push_back({0, text.size()});
  }
  PretokenCounts counts = count_pretokens_parts(text, separator, parts, interrupt);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  std::fprintf(stderr, "Pretokenization took %s\n", format_duration(ns > 0 ? static_cast<uint64_t>(ns) : 0).c_str());
  return counts;
}

Result<PretokenCounts, JsonlLineFault> count_jsonl_parts(std::string_view text, const std::vector<size_t>& bounds,
                                                         std::string_view field, Interrupt* interrupt) {
  const size_t n_parts = bounds.size() < 2 ? 0 : bounds.size() - 1;
  std::vector<PretokenCounts> maps(n_parts);
  std::vector<std::optional<JsonlLineFault>> faults(n_parts);
  pool_run_jobs(
      n_parts,
      [&](size_t i) {
        JsonlDocuments docs(text.substr(bounds[i], bounds[i + 1] - bounds[i]), field);
        std::string_view doc;
        for (;;) {
          const JsonlDocuments::Step step = docs.next(doc);
          if (step == JsonlDocuments::Step::End) return;
          if (step == JsonlDocuments::Step::Error) {
            faults[i] = JsonlLineFault{bounds[i] + docs.line_offset(), docs.reason()};
            return;
          }
          check_interrupt(interrupt);
          count_document_pretokens(maps[i], doc, interrupt);
        }
      },
      interrupt);
  for (auto& fault : faults) {
    if (fault) return std::move(*fault);
  }
  return merge_all_pretoken_counts(std::move(maps), interrupt);
}

std::string format_duration(uint64_t ns) {
  uint64_t unit;
  const char* name;
  int digits;
  if (ns >= 1000000000ull) {
    unit = 1000000000ull, name = "s", digits = 9;
  } else if (ns >= 1000000ull) {
    unit = 1000000ull, name = "ms", digits = 6;
  } else if (ns >= 1000ull) {
    unit = 1000ull, name = "\xC2\xB5s", digits = 3;
  } else {
    return std::to_string(ns) + "ns";
  }
  std::string out = std::to_string(ns / unit);
  uint64_t frac = ns % unit;
  if (frac != 0) {
    std::string f(static_cast<size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, frac /= 10) f[static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
    while (f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  return out + name;
}

}  // namespace quorvel
