#include "util/aho_corasick.hpp"

#include <emmintrin.h>

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

namespace quorvel {

namespace {

// Dense tables above this many entries (16 MiB of u32) switch to the sparse form. Real
// added-token sets stay far below: whisper's 1,609 tokens give 5,266 states x 64 classes.
constexpr size_t DENSE_LIMIT_ENTRIES = size_t{1} << 22;

// Edges of more than this many bytes are binary-searched in the sparse form.
constexpr uint32_t LINEAR_EDGE_SEARCH = 8;

uint64_t edge_key(uint32_t node, uint8_t byte) { return (uint64_t{node} << 8) | byte; }

// First offset in [pos, len) holding one of `count` (2 or 3) bytes, or len.
size_t find_any_of(const uint8_t* p, size_t pos, size_t len, const uint8_t* bytes, int count) {
  const __m128i b0 = _mm_set1_epi8(static_cast<char>(bytes[0]));
  const __m128i b1 = _mm_set1_epi8(static_cast<char>(bytes[1]));
  const __m128i b2 = _mm_set1_epi8(static_cast<char>(bytes[count == 3 ? 2 : 1]));
  while (len - pos >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos));
    const __m128i eq = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, b0), _mm_cmpeq_epi8(v, b1)), _mm_cmpeq_epi8(v, b2));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(eq));
    if (mask != 0) return pos + static_cast<size_t>(__builtin_ctz(mask));
    pos += 16;
  }
  for (; pos < len; ++pos) {
    const uint8_t c = p[pos];
    if (c == bytes[0] || c == bytes[1] || c == bytes[count == 3 ? 2 : 1]) return pos;
  }
  return len;
}

}  // namespace

// The automaton under construction: the trie in creation numbering, its links and the
// renumbering, kept between the four steps of `build`.
struct AhoCorasick::Builder {
  static constexpr uint32_t ROOT = 0;
  struct Edge {
    uint32_t parent;
    uint8_t byte;
    uint32_t target;
  };

  // Nodes are numbered in creation order; node 0 is the root.
  std::vector<uint32_t> depth{0};
  absl::flat_hash_map<uint64_t, uint32_t> child;
  std::vector<Edge> edges;            // after the trie: sorted by (parent, byte)
  std::vector<uint32_t> terminal_of;  // pattern -> node where it ends
  bool byte_used[256] = {};
  uint32_t n_states = 0;
  std::vector<uint32_t> own_begin, own;  // own outputs per node (CSR)
  std::vector<uint32_t> kid_begin;       // children per node (CSR into edges)
  std::vector<uint32_t> bfs;             // nodes in breadth-first order
  std::vector<uint32_t> fail, dict;
  std::vector<uint32_t> order;   // new index -> old node
  std::vector<uint32_t> new_id;  // old node -> new index
  uint32_t n_match = 0;

  bool terminal(uint32_t v) const { return own_begin[v + 1] > own_begin[v]; }
  bool is_match(uint32_t v) const { return terminal(v) || dict[v] != NONE; }

  std::optional<ErrorReport> build_trie(std::span<const std::string_view> patterns);
  void link();
  void renumber(AhoCorasick& ac);
  std::optional<ErrorReport> write_transitions(AhoCorasick& ac, AcForm form);

 private:
  void index_trie(size_t pattern_count);
  void write_dense(AhoCorasick& ac, uint32_t shift);
  void write_sparse(AhoCorasick& ac);
};

// 1. Trie, own outputs, children and breadth-first order.
std::optional<ErrorReport> AhoCorasick::Builder::build_trie(std::span<const std::string_view> patterns) {
  terminal_of.resize(patterns.size());
  for (size_t pi = 0; pi < patterns.size(); ++pi) {
    uint32_t node = ROOT;
    for (unsigned char b : patterns[pi]) {
      byte_used[b] = true;
      auto [it, inserted] = child.try_emplace(edge_key(node, b), 0);
      if (inserted) {
        if (depth.size() >= NONE - 1) return report_from_message("too many states for the automaton");
        it->second = static_cast<uint32_t>(depth.size());
        edges.push_back(Edge{node, b, it->second});
        depth.push_back(depth[node] + 1);
      }
      node = it->second;
    }
    terminal_of[pi] = node;
  }
  n_states = static_cast<uint32_t>(depth.size());
  index_trie(patterns.size());
  return std::nullopt;
}

void AhoCorasick::Builder::index_trie(size_t pattern_count) {
  // Own outputs per node (CSR, pattern indices ascending because patterns are visited in order).
  own_begin.assign(n_states + 1, 0);
  for (uint32_t node : terminal_of) ++own_begin[node + 1];
  for (uint32_t i = 0; i < n_states; ++i) own_begin[i + 1] += own_begin[i];
  own.resize(pattern_count);
  {
    std::vector<uint32_t> fill(own_begin.begin(), own_begin.end() - 1);
    for (uint32_t pi = 0; pi < pattern_count; ++pi) own[fill[terminal_of[pi]]++] = pi;
  }

  // Children per node (CSR, sorted by byte) and breadth-first order.
  std::sort(edges.begin(), edges.end(),
            [](const Edge& a, const Edge& b) { return a.parent != b.parent ? a.parent < b.parent : a.byte < b.byte; });
  kid_begin.assign(n_states + 1, 0);
  for (const Edge& e : edges) ++kid_begin[e.parent + 1];
  for (uint32_t i = 0; i < n_states; ++i) kid_begin[i + 1] += kid_begin[i];
  bfs.reserve(n_states);
  bfs.push_back(ROOT);
  for (size_t head = 0; head < bfs.size(); ++head) {
    const uint32_t u = bfs[head];
    for (uint32_t k = kid_begin[u]; k < kid_begin[u + 1]; ++k) bfs.push_back(edges[k].target);
  }
}

// 2. Failure and dictionary links.
void AhoCorasick::Builder::link() {
  fail.assign(n_states, ROOT);
  dict.assign(n_states, NONE);
  for (uint32_t u : bfs) {
    for (uint32_t k = kid_begin[u]; k < kid_begin[u + 1]; ++k) {
      const uint8_t b = edges[k].byte;
      const uint32_t v = edges[k].target;
      uint32_t f = ROOT;
      if (u != ROOT) {
        for (uint32_t g = fail[u];; g = fail[g]) {
          auto it = child.find(edge_key(g, b));
          if (it != child.end()) {
            f = it->second;
            break;
          }
          if (g == ROOT) break;
        }
      }
      fail[v] = f;
      dict[v] = terminal(f) ? f : dict[f];
    }
  }
  child = {};
}

// 3. Renumber: match states first, then (when it is no match) the root, then the rest,
// each group in breadth-first order, so one comparison tells "special" states apart.
// Fills the per-state data in the new numbering and the prefilter.
void AhoCorasick::Builder::renumber(AhoCorasick& ac) {
  order.reserve(n_states);
  for (uint32_t v : bfs)
    if (is_match(v)) order.push_back(v);
  n_match = static_cast<uint32_t>(order.size());
  const bool root_is_match = is_match(ROOT);
  if (!root_is_match) order.push_back(ROOT);
  for (uint32_t v : bfs)
    if (v != ROOT && !is_match(v)) order.push_back(v);
  new_id.resize(n_states);
  for (uint32_t i = 0; i < n_states; ++i) new_id[order[i]] = i;

  ac.depth_.resize(n_states);
  ac.longest_len_.assign(n_states, 0);
  ac.longest_pat_.assign(n_states, NONE);
  ac.out_begin_.resize(n_states + 1);
  ac.outputs_.reserve(own.size());
  ac.dict_link_.resize(n_states);
  for (uint32_t i = 0; i < n_states; ++i) {
    const uint32_t v = order[i];
    ac.depth_[i] = depth[v];
    ac.out_begin_[i] = static_cast<uint32_t>(ac.outputs_.size());
    ac.outputs_.insert(ac.outputs_.end(), own.begin() + own_begin[v], own.begin() + own_begin[v + 1]);
    ac.dict_link_[i] = dict[v] == NONE ? NONE : new_id[dict[v]];
    const uint32_t longest = terminal(v) ? v : dict[v];
    if (longest != NONE) {
      ac.longest_len_[i] = depth[longest];
      ac.longest_pat_[i] = own[own_begin[longest]];
    }
  }
  ac.out_begin_[n_states] = static_cast<uint32_t>(ac.outputs_.size());

  // Prefilter bytes: those that leave the root.
  if (!root_is_match) {
    const uint32_t count = kid_begin[ROOT + 1] - kid_begin[ROOT];
    if (count <= 3) {
      ac.start_byte_count_ = static_cast<uint8_t>(count);
      for (uint32_t k = 0; k < count; ++k) ac.start_bytes_[k] = edges[kid_begin[ROOT] + k].byte;
      ac.use_prefilter_ = true;
    }
  }
}

// 4. Transitions.
// Class 0 holds the bytes that occur in no pattern; each used byte has its own class.
// When every byte is used, class 0 is empty and dropped.
std::optional<ErrorReport> AhoCorasick::Builder::write_transitions(AhoCorasick& ac, AcForm form) {
  uint32_t n_used = 0;
  for (int b = 0; b < 256; ++b) n_used += byte_used[b];
  const uint32_t first_class = n_used == 256 ? 0 : 1;
  uint32_t n_classes = first_class;
  for (int b = 0; b < 256; ++b)
    if (byte_used[b]) ac.classes_[b] = static_cast<uint8_t>(n_classes++);
  uint32_t shift = 0;
  while ((uint32_t{1} << shift) < n_classes) ++shift;
  const uint64_t entries = uint64_t{n_states} << shift;
  bool dense = form == AcForm::Dense || (form == AcForm::Auto && entries <= DENSE_LIMIT_ENTRIES);
  if (dense && entries >= NONE) {
    if (form == AcForm::Dense) return report_from_message("too many states for a dense automaton");
    dense = false;
  }
  ac.dense_ = dense;
  if (dense) write_dense(ac, shift);
  else write_sparse(ac);
  return std::nullopt;
}

void AhoCorasick::Builder::write_dense(AhoCorasick& ac, uint32_t shift) {
  const uint32_t root_new = new_id[ROOT];
  ac.stride_shift_ = shift;
  ac.root_ = root_new << shift;
  ac.match_limit_ = n_match << shift;
  ac.special_limit_ = ac.use_prefilter_ ? ac.root_ + 1 : ac.match_limit_;
  ac.trans_.assign(static_cast<size_t>(uint64_t{n_states} << shift), 0);
  uint32_t* t = ac.trans_.data();
  const uint32_t stride = uint32_t{1} << shift;
  for (uint32_t v : bfs) {
    uint32_t* row = t + (size_t{new_id[v]} << shift);
    if (v == ROOT) std::fill(row, row + stride, ac.root_);
    else std::memcpy(row, t + (size_t{new_id[fail[v]]} << shift), stride * sizeof(uint32_t));
    for (uint32_t k = kid_begin[v]; k < kid_begin[v + 1]; ++k)
      row[ac.classes_[edges[k].byte]] = new_id[edges[k].target] << shift;
  }
  ac.root_row_.resize(256);
  for (int b = 0; b < 256; ++b) ac.root_row_[b] = t[ac.root_ + ac.classes_[b]];
}

void AhoCorasick::Builder::write_sparse(AhoCorasick& ac) {
  const uint32_t root_new = new_id[ROOT];
  ac.stride_shift_ = 0;
  ac.root_ = root_new;
  ac.match_limit_ = n_match;
  ac.special_limit_ = ac.use_prefilter_ ? ac.root_ + 1 : ac.match_limit_;
  ac.root_row_.assign(256, root_new);
  for (uint32_t k = kid_begin[ROOT]; k < kid_begin[ROOT + 1]; ++k)
    ac.root_row_[edges[k].byte] = new_id[edges[k].target];
  ac.edge_begin_.resize(n_states + 1);
  ac.edge_bytes_.reserve(edges.size());
  ac.edge_targets_.reserve(edges.size());
  ac.fail_.resize(n_states);
  for (uint32_t i = 0; i < n_states; ++i) {
    const uint32_t v = order[i];
    ac.edge_begin_[i] = static_cast<uint32_t>(ac.edge_bytes_.size());
    for (uint32_t k = kid_begin[v]; k < kid_begin[v + 1]; ++k) {
      ac.edge_bytes_.push_back(edges[k].byte);
      ac.edge_targets_.push_back(new_id[edges[k].target]);
    }
    ac.fail_[i] = new_id[fail[v]];
  }
  ac.edge_begin_[n_states] = static_cast<uint32_t>(ac.edge_bytes_.size());
}

Result<std::shared_ptr<const AhoCorasick>> AhoCorasick::build(std::span<const std::string_view> patterns, AcForm form) {
  if (patterns.size() >= NONE) return report_from_message("too many patterns for the automaton");
  std::shared_ptr<AhoCorasick> ac(new AhoCorasick());
  ac->pattern_count_ = patterns.size();
  Builder b;
  if (std::optional<ErrorReport> e = b.build_trie(patterns)) return std::move(*e);
  b.link();
  b.renumber(*ac);
  if (std::optional<ErrorReport> e = b.write_transitions(*ac, form)) return std::move(*e);
  return std::shared_ptr<const AhoCorasick>(std::move(ac));
}

// Texts spend most bytes at the root; its own row breaks the load-to-load dependency
// there (the branch is predicted, so the next load need not wait for the previous one).
template <>
inline uint32_t AhoCorasick::step<true>(uint32_t state, uint8_t byte) const {
  if (state == root_) return root_row_[byte];
  return trans_[state + classes_[byte]];
}

template <>
inline uint32_t AhoCorasick::step<false>(uint32_t state, uint8_t byte) const {
  for (;;) {
    if (state == root_) return root_row_[byte];
    const uint32_t b = edge_begin_[state], e = edge_begin_[state + 1];
    if (e - b <= LINEAR_EDGE_SEARCH) {
      for (uint32_t k = b; k < e; ++k)
        if (edge_bytes_[k] == byte) return edge_targets_[k];
    } else {
      const uint8_t* first = edge_bytes_.data() + b;
      const uint8_t* it = std::lower_bound(first, edge_bytes_.data() + e, byte);
      if (it != edge_bytes_.data() + e && *it == byte) return edge_targets_[b + (it - first)];
    }
    state = fail_[state];
  }
}

size_t AhoCorasick::skip_to_start_byte(const uint8_t* text, size_t pos, size_t len) const {
  switch (start_byte_count_) {
    case 0: return len;
    case 1: {
      const void* hit = std::memchr(text + pos, start_bytes_[0], len - pos);
      return hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - text) : len;
    }
    default: return find_any_of(text, pos, len, start_bytes_, start_byte_count_);
  }
}

template <bool Dense>
uint32_t AhoCorasick::scan_to_match(const uint8_t* text, size_t len, size_t* pos, uint32_t state) const {
  size_t i = *pos;
  if (use_prefilter_ && state == root_) i = skip_to_start_byte(text, i, len);
  for (;;) {
    while (i < len) {
      state = step<Dense>(state, text[i++]);
      if (state < special_limit_) goto special;
    }
    *pos = len;
    return NONE;
  special:
    if (state < match_limit_) {
      *pos = i;
      return state;
    }
    i = skip_to_start_byte(text, i, len);  // back at the root
  }
}

template <bool Dense>
std::optional<AcMatch> AhoCorasick::find_impl(std::string_view text, size_t from) const {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  if (from > n) return std::nullopt;
  size_t pos = from;
  uint32_t s = root_;
  if (!is_match_state<Dense>(s)) {
    s = scan_to_match<Dense>(p, n, &pos, s);
    if (s == NONE) return std::nullopt;
  }
  uint32_t i = index_of<Dense>(s);
  AcMatch best{longest_pat_[i], pos - longest_len_[i], pos};
  // Extend while a later match could still start at or before best.start: any match found
  // from here on starts at least pos - depth (the state is the longest trie-path suffix).
  while (pos < n && pos - best.start <= depth_[index_of<Dense>(s)]) {
    s = step<Dense>(s, p[pos++]);
    if (is_match_state<Dense>(s)) {
      i = index_of<Dense>(s);
      const size_t start = pos - longest_len_[i];
      if (start <= best.start) best = AcMatch{longest_pat_[i], start, pos};
    }
  }
  return best;
}

std::optional<AcMatch> AhoCorasick::find(std::string_view text, size_t from) const {
  return dense_ ? find_impl<true>(text, from) : find_impl<false>(text, from);
}

bool AhoCorasick::is_match(std::string_view text) const {
  if (root_ < match_limit_) return true;  // the empty pattern occurs everywhere
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  size_t pos = 0;
  const uint32_t s =
      dense_ ? scan_to_match<true>(p, text.size(), &pos, root_) : scan_to_match<false>(p, text.size(), &pos, root_);
  return s != NONE;
}

template <bool Dense>
void AhoCorasick::mark_present(std::string_view text, std::vector<uint8_t>& flags) const {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t seen = 0;
  // Flags the outputs of `state` and of its dictionary links. A pattern ends at one trie
  // node only, so a terminal state's first own pattern is flagged exactly when that state
  // was listed, and then its links were listed with it: the flags themselves tell which
  // states are done, with no per-state table to clear for every text. Dictionary links
  // always lead to terminal states. Returns whether every pattern has been seen.
  auto list = [&](uint32_t state) {
    uint32_t i = index_of<Dense>(state);
    if (out_begin_[i] == out_begin_[i + 1]) i = dict_link_[i];  // a match by its links only
    for (; i != NONE && !flags[outputs_[out_begin_[i]]]; i = dict_link_[i]) {
      for (uint32_t k = out_begin_[i]; k < out_begin_[i + 1]; ++k) flags[outputs_[k]] = 1;
      seen += out_begin_[i + 1] - out_begin_[i];
    }
    return seen == pattern_count_;
  };
  uint32_t s = root_;
  if (is_match_state<Dense>(s) && list(s)) return;  // the empty pattern occurs everywhere
  size_t pos = 0;
  while (pos < n) {
    s = scan_to_match<Dense>(p, n, &pos, s);
    if (s == NONE || list(s)) return;
  }
}

std::vector<uint8_t> AhoCorasick::presence(std::string_view text) const {
  std::vector<uint8_t> flags(pattern_count_, 0);
  if (pattern_count_ == 0) return flags;
  if (dense_) mark_present<true>(text, flags);
  else mark_present<false>(text, flags);
  return flags;
}

AhoCorasick::Overlapping::Overlapping(const AhoCorasick* ac, std::string_view text)
    : ac_(ac),
      text_(reinterpret_cast<const uint8_t*>(text.data())),
      len_(text.size()),
      state_(ac->root_),
      out_state_(NONE) {}

std::optional<AcMatch> AhoCorasick::Overlapping::next() {
  const AhoCorasick& ac = *ac_;
  auto list_outputs = [&](uint32_t index) {
    out_state_ = index;
    out_next_ = ac.out_begin_[index];
    out_end_ = ac.out_begin_[index + 1];
  };
  for (;;) {
    if (out_next_ < out_end_) {
      const uint32_t len = ac.depth_[out_state_];
      return AcMatch{ac.outputs_[out_next_++], pos_ - len, pos_};
    }
    if (out_state_ != NONE) {
      const uint32_t link = ac.dict_link_[out_state_];
      if (link != NONE) {
        list_outputs(link);
      } else {
        out_state_ = NONE;
      }
      continue;
    }
    if (!started_) {
      started_ = true;
      if (state_ < ac.match_limit_) {  // the root matches: an empty pattern at offset 0
        list_outputs(ac.dense_ ? state_ >> ac.stride_shift_ : state_);
        continue;
      }
    }
    if (pos_ >= len_) return std::nullopt;
    const uint32_t s = ac.dense_ ? ac.scan_to_match<true>(text_, len_, &pos_, state_)
                                 : ac.scan_to_match<false>(text_, len_, &pos_, state_);
    if (s == NONE) return std::nullopt;
    state_ = s;
    list_outputs(ac.dense_ ? s >> ac.stride_shift_ : s);
  }
}

}  // namespace quorvel
