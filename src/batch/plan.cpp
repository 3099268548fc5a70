#include "batch/plan.hpp"

#include <algorithm>
#include <cstdlib>

#include "platform/options.hpp"
#include "platform/thread_pool.hpp"
#include "util/capacity.hpp"
#include "util/internal_error.hpp"
#include "util/utf8.hpp"

namespace quorvel {

uint64_t chunk_target(uint64_t total, uint64_t threads, uint64_t floor) {
  const uint64_t t = total / checked_mul(16, std::max<uint64_t>(threads, 1));
  return t <= floor ? floor : t;
}

ChunkSizing chunk_sizing(uint64_t total, uint64_t threads, bool lpt) {
  constexpr uint64_t floor = MIN_BATCH_CHUNK_BYTES;
  ChunkSizing s;
  s.target = chunk_target(total, threads, floor);
  if (lpt) {
    s.head_limit = total - total / 5;
    s.head_target = checked_mul(s.target, 2);
    s.tail_target = s.target / 4 <= floor ? floor : s.target / 4;
  } else {
    s.head_limit = 0;
    s.head_target = s.target;
    s.tail_target = s.target;
  }
  return s;
}

bool lpt_enabled() { return runtime_options().lpt; }

bool utf8_valid_parallel(const uint8_t* text, uint64_t len) {
  // Below this one thread validates faster than the pool starts.
  constexpr uint64_t PIECE = uint64_t{4} << 20;
  if (len <= PIECE) return validate_utf8(text, len).valid;
  const uint64_t pieces = (len + PIECE - 1) / PIECE;
  // Piece k starts at the first byte at or after k * PIECE that is not a continuation
  // byte (looking at most 3 bytes on). Valid UTF-8 cut there gives valid pieces, and
  // valid pieces joined at such bytes are valid UTF-8, so the pieces decide together.
  auto piece_start = [&](uint64_t k) -> uint64_t {
    if (k == 0) return 0;
    if (k >= pieces) return len;
    uint64_t p = k * PIECE;
    for (int i = 0; i < 3 && p < len && (text[p] & 0xC0) == 0x80; ++i) ++p;
    return p;
  };
  return pool_parallel_reduce(
      0, pieces, 1, true,
      [&](size_t b, size_t e, bool acc) {
        for (size_t k = b; k < e && acc; ++k) {
          const uint64_t s = piece_start(k), end = piece_start(k + 1);
          acc = validate_utf8(text + s, end - s).valid;
        }
        return acc;
      },
      [](bool a, bool b) { return a && b; });
}

namespace {

using Pieces = std::vector<std::pair<uint64_t, uint64_t>>;

void check_pieces(const Pieces& pieces, uint64_t len) {
  // The encoder must see every byte exactly once, in order.
  uint64_t at = 0;
  for (const auto& [start, end] : pieces) {
    if (start != at || start > end || end > len) internal_error("split points outside their text");
    at = end;
  }
  if (at != len || pieces.empty()) internal_error("split points outside their text");
}

class Planner {
 public:
  Planner(std::span<const std::string_view> docs, const PlanSettings& st) : docs_(docs), st_(st) {
    uint64_t total = 0;
    for (std::string_view d : docs) total = checked_add(total, d.size());
    sz_ = chunk_sizing(total, st.threads, st.lpt);
    long_threshold_ = checked_mul(sz_.target, 2);
  }

  std::vector<ChunkDescriptor> run() {
    for (size_t i = 0; i < docs_.size(); ++i) {
      const uint64_t len = docs_[i].size();
      if (len <= long_threshold_) {
        group_sum_ += len;
        const uint64_t limit = emitted_ < sz_.head_limit ? sz_.head_target : sz_.tail_target;
        if (group_sum_ >= limit) emit_group(i + 1);
      } else {
        emit_group(i);
        cut_document(i);
        group_first_ = i + 1;
        emitted_ += len;
      }
    }
    emit_group(docs_.size());
    return std::move(out_);
  }

 private:
  // Emits documents [group_first_, end) when there are any.
  void emit_group(size_t end) {
    if (end > group_first_) {
      ChunkDescriptor c;
      c.tag = ChunkTag::Documents;
      c.documents = docs_.subspan(group_first_, end - group_first_);
      out_.push_back(c);
      emitted_ += group_sum_;
    }
    group_first_ = end;
    group_sum_ = 0;
  }

  void fragment(std::string_view piece) {
    ChunkDescriptor c;
    c.tag = ChunkTag::Fragment;
    c.starts_document = first_fragment_ ? 1 : 0;
    c.slice = piece;
    c.file = document_;
    out_.push_back(c);
    first_fragment_ = false;
  }

  void cut_document(size_t i) {
    const std::string_view d = docs_[i];
    const auto* text = reinterpret_cast<const uint8_t*>(d.data());
    first_fragment_ = true;
    document_ = i;
    if (st_.split_points == nullptr || !utf8_valid_parallel(text, d.size())) {
      fragment(d);
      return;
    }
    // Pieces that start before the head boundary stay large; later ones are cut again to
    // the tail size so the last chunks of the batch are small.
    const uint64_t head_boundary =
        !st_.lpt ? ~uint64_t{0} : (sz_.head_limit >= emitted_ ? sz_.head_limit - emitted_ : 0);
    const Pieces pieces = st_.split_points(text, d.size(), sz_.head_target, st_.added_tokens);
    check_pieces(pieces, d.size());
    for (const auto& [start, end] : pieces) {
      const uint64_t plen = end - start;
      if (start < head_boundary || plen <= sz_.tail_target) {
        fragment(d.substr(start, plen));
        continue;
      }
      const Pieces sub = st_.split_points(text + start, plen, sz_.tail_target, st_.added_tokens);
      check_pieces(sub, plen);
      for (const auto& [s, e] : sub) fragment(d.substr(start + s, e - s));
    }
  }

  std::span<const std::string_view> docs_;
  const PlanSettings& st_;
  ChunkSizing sz_;
  uint64_t long_threshold_ = 0;
  std::vector<ChunkDescriptor> out_;
  size_t group_first_ = 0;
  uint64_t group_sum_ = 0;
  uint64_t emitted_ = 0;
  bool first_fragment_ = false;
  uint64_t document_ = 0;  // of the fragments being cut
};

}  // namespace

std::vector<ChunkDescriptor> plan_chunks(std::span<const std::string_view> documents, const PlanSettings& settings) {
  return Planner(documents, settings).run();
}

}  // namespace quorvel
