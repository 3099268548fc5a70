// Parts of one deflate stream decoded on their own against the stream decoded whole: block
// starts found from their headers, part streams at every bit offset, marked window bytes
// replaced.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "input/deflate_split.hpp"

namespace quorvel::deflate_split {
namespace {

// Text with words from a large vocabulary, runs of incompressible bytes (stored blocks),
// lines repeated from near the far end of the window, and short flushed pieces (fixed
// blocks and empty stored blocks): the stream, its decoded bytes, and where each block
// starts (bit offset, decoded bytes before it).
struct Stream {
  std::string raw;
  std::string text;
  std::vector<std::pair<uint64_t, uint64_t>> blocks;
};

Stream make_stream() {
  std::mt19937_64 rng(7);
  std::vector<std::string> words;
  for (int i = 0; i < 3000; ++i) {
    std::string w;
    for (int k = 0, n = 2 + static_cast<int>(rng() % 9); k < n; ++k) w.push_back(static_cast<char>('a' + rng() % 26));
    words.push_back(w + (rng() % 7 == 0 ? "\n" : " "));
  }
  Stream s;
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  auto feed = [&](const std::string& piece, int flush) {
    s.text += piece;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    zs.avail_in = static_cast<uInt>(piece.size());
    char buf[1 << 16];
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      deflate(&zs, flush);
      s.raw.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
  };
  // deflateParams ends the block so far, into the output buffer it is given.
  auto strategy = [&](int st) {
    feed("", Z_BLOCK);
    char buf[1 << 16];
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    EXPECT_EQ(deflateParams(&zs, 6, st), Z_OK);
    s.raw.append(buf, sizeof buf - zs.avail_out);
  };
  for (int round = 0; round < 40; ++round) {
    std::string piece;
    while (piece.size() < 60000) piece += words[rng() % words.size()];
    feed(piece, Z_NO_FLUSH);
    if (round % 5 == 1) {  // incompressible: stored blocks
      std::string bytes;
      for (int i = 0; i < 70000; ++i) bytes.push_back(static_cast<char>(rng()));
      feed(bytes, Z_NO_FLUSH);
    }
    if (round % 3 == 0 && s.text.size() > 40000) {  // copies from up to 32 KiB back
      feed(s.text.substr(s.text.size() - 32700, 200), Z_NO_FLUSH);
    }
    if (round % 4 == 2) feed(words[round], Z_SYNC_FLUSH);
    if (round % 6 == 3) {  // fixed Huffman codes
      strategy(Z_FIXED);
      feed(piece.substr(0, 3000), Z_NO_FLUSH);
      strategy(Z_DEFAULT_STRATEGY);
    }
  }
  feed("", Z_FINISH);
  deflateEnd(&zs);

  // Block starts as zlib reports them while decoding.
  z_stream in{};
  EXPECT_EQ(inflateInit2(&in, -15), Z_OK);
  in.next_in = reinterpret_cast<Bytef*>(s.raw.data());
  in.avail_in = static_cast<uInt>(s.raw.size());
  std::string out(s.text.size(), '\0');
  in.next_out = reinterpret_cast<Bytef*>(out.data());
  in.avail_out = static_cast<uInt>(out.size());
  s.blocks.push_back({0, 0});
  for (;;) {
    const int rc = inflate(&in, Z_BLOCK);
    if (rc == Z_STREAM_END) break;
    EXPECT_EQ(rc, Z_OK);
    if (rc != Z_OK) break;
    const uint64_t bit = in.total_in * 8 - (in.data_type & 7);
    if ((in.data_type & 128) && !(in.data_type & 64) && bit > s.blocks.back().first)
      s.blocks.push_back({bit, in.total_out});
  }
  inflateEnd(&in);
  EXPECT_TRUE(out == s.text);
  return s;
}

const Stream& stream() {
  static const Stream s = make_stream();
  return s;
}

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Bits 1-2 of a block header: its type (2: dynamic Huffman codes).
unsigned block_type(const Stream& s, uint64_t bit) {
  unsigned t = 0;
  for (int k = 1; k <= 2; ++k) t |= ((static_cast<uint8_t>(s.raw[(bit + k) >> 3]) >> ((bit + k) & 7)) & 1u) << (k - 1);
  return t;
}

struct Decoded {
  libdeflate_result result;
  size_t in_used = 0;
  std::string out;
};

Decoded decode(const PartStream& p, size_t room) {
  std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> d(libdeflate_alloc_decompressor(),
                                                                                          libdeflate_free_decompressor);
  Decoded r;
  r.out.resize(room);
  size_t produced = 0;
  r.result = libdeflate_deflate_decompress_ex(d.get(), p.bytes.data(), p.bytes.size(), r.out.data(), r.out.size(),
                                              &r.in_used, &produced);
  r.out.resize(produced);
  return r;
}

TEST(DeflateSplit, FixtureHoldsEveryKindOfBlockAndOffset) {
  const Stream& s = stream();
  unsigned kinds = 0, offsets = 0;
  for (const auto& [bit, out] : s.blocks) {
    kinds |= 1u << block_type(s, bit);
    if (block_type(s, bit) == 2) offsets |= 1u << (bit & 7);
  }
  EXPECT_EQ(kinds, 0b111u);       // stored, fixed and dynamic blocks
  EXPECT_EQ(offsets, 0xFFu);      // dynamic blocks at every bit offset within a byte
  EXPECT_GT(s.blocks.size(), 50u);
}

TEST(DeflateSplit, FindsEveryDynamicBlockStart) {
  const Stream& s = stream();
  const uint8_t* p = bytes(s.raw);
  for (size_t b = 1; b + 1 < s.blocks.size(); ++b) {
    const uint64_t bit = s.blocks[b].first;
    const auto found = find_block_start(p, s.raw.size(), bit, bit + 1);
    EXPECT_EQ(found.has_value(), block_type(s, bit) == 2) << b;
  }
  // The last block is final: never a start.
  const uint64_t last = s.blocks.back().first;
  EXPECT_FALSE(find_block_start(p, s.raw.size(), last, last + 1));
  // The search ends at the end of the data.
  EXPECT_FALSE(find_block_start(p, s.raw.size(), s.raw.size() * 8 - 3, UINT64_MAX));
  // Over a range, the first position that a search of that one position finds, whatever
  // the range's bit offsets.
  size_t ranges = 0;
  for (size_t b = 1; b + 1 < s.blocks.size() && ranges < 400; ++b) {
    const uint64_t bit = s.blocks[b].first;
    if (block_type(s, bit) != 2 || bit < 200) continue;
    for (uint64_t back : {1, 7, 8, 55, 56, 57, 63, 64, 65, 130, 199}) {
      for (uint64_t ahead : {0, 1, 9, 60}) {
        ++ranges;
        std::optional<uint64_t> expect;
        for (uint64_t at = bit - back; at <= bit + ahead && !expect; ++at)
          if (find_block_start(p, s.raw.size(), at, at + 1)) expect = at;
        EXPECT_EQ(find_block_start(p, s.raw.size(), bit - back, bit + ahead + 1), expect) << b << " " << back;
      }
      // Nothing before the range counts, nor anything at its end.
      const auto after = find_block_start(p, s.raw.size(), bit + 1, bit + back + 1);
      EXPECT_TRUE(!after || (*after > bit && *after <= bit + back)) << b << " " << back;
      const auto before = find_block_start(p, s.raw.size(), bit - back, bit);
      EXPECT_TRUE(!before || *before < bit) << b << " " << back;
    }
  }
  EXPECT_GE(ranges, 400u);
}

TEST(DeflateSplit, PartsDecodeAloneToTheWholeStreamsBytes) {
  const Stream& s = stream();
  const uint8_t* p = bytes(s.raw);
  std::vector<size_t> dynamic;
  for (size_t b = 1; b + 1 < s.blocks.size(); ++b)
    if (block_type(s, s.blocks[b].first) == 2 && s.blocks[b].second >= WINDOW) dynamic.push_back(b);
  ASSERT_GT(dynamic.size(), 20u);
  unsigned offsets = 0;
  bool window_used = false;
  // Parts from one dynamic block to another (several blocks of every kind between) or to
  // the end, each starting at some bit offset.
  for (size_t i = 0; i < dynamic.size(); ++i) {
    const auto [start, out_start] = s.blocks[dynamic[i]];
    offsets |= 1u << (start & 7);
    const bool to_end = i + 5 >= dynamic.size();
    const uint64_t end = to_end ? UNTIL_END : s.blocks[dynamic[i + 5]].first;
    const uint64_t out_end = to_end ? s.text.size() : s.blocks[dynamic[i + 5]].second;
    const std::string expect = s.text.substr(out_start, out_end - out_start);
    std::string marked[2];
    for (int m = 0; m < 2; ++m) {
      const PartStream part = part_stream(p, s.raw.size(), start, end, m == 0 ? Marking::First : Marking::Second);
      const Decoded d = decode(part, s.text.size() + 2 * WINDOW);
      ASSERT_EQ(d.result, LIBDEFLATE_SUCCESS) << i;
      if (to_end) {
        EXPECT_EQ((start >> 3) + d.in_used - part.first_copied, s.raw.size()) << i;
      } else {
        EXPECT_EQ(d.in_used, part.bytes.size()) << i;  // ends exactly on the next part's start
      }
      ASSERT_EQ(d.out.size() - part.marked_prefix, expect.size()) << i;
      marked[m] = d.out.substr(part.marked_prefix);
    }
    window_used |= marked[0] != expect;
    ASSERT_TRUE(resolve_marks(reinterpret_cast<uint8_t*>(marked[0].data()), bytes(marked[1]), expect.size(),
                              bytes(s.text) + out_start - WINDOW)
                    .has_value());
    EXPECT_TRUE(marked[0] == expect) << i;
  }
  EXPECT_EQ(offsets, 0xFFu);
  EXPECT_TRUE(window_used);
  // The first part, from the stream's start, needs no window.
  const auto [end, out_end] = s.blocks[dynamic[4]];
  const PartStream first = part_stream(p, s.raw.size(), 0, end, Marking::None);
  EXPECT_EQ(first.marked_prefix, 0u);
  const Decoded d = decode(first, s.text.size());
  ASSERT_EQ(d.result, LIBDEFLATE_SUCCESS);
  EXPECT_EQ(d.in_used, first.bytes.size());
  EXPECT_TRUE(d.out == s.text.substr(0, out_end));
}

TEST(DeflateSplit, AStartThatIsNoBlockStartFailsItsCheck) {
  // Started one bit late, or ended one bit early, a part's decode fails or ends elsewhere.
  const Stream& s = stream();
  const uint8_t* p = bytes(s.raw);
  size_t checked = 0;
  for (size_t b = 2; b + 3 < s.blocks.size() && checked < 10; ++b) {
    if (block_type(s, s.blocks[b].first) != 2 || block_type(s, s.blocks[b + 2].first) != 2) continue;
    ++checked;
    const uint64_t start = s.blocks[b].first, end = s.blocks[b + 2].first;
    for (const auto& [from, to] : {std::pair{start + 1, end}, std::pair{start, end - 1}, std::pair{start, end + 1}}) {
      const PartStream part = part_stream(p, s.raw.size(), from, to, Marking::First);
      const Decoded d = decode(part, s.text.size() + 2 * WINDOW);
      EXPECT_FALSE(d.result == LIBDEFLATE_SUCCESS && d.in_used == part.bytes.size()) << b;
    }
  }
  EXPECT_EQ(checked, 10u);
}

TEST(DeflateSplit, MarkedBytesThatNoDecodeGivesAreRefused) {
  const std::string window(WINDOW, 'w');
  // Equal bytes stay; a pair of markings names its window byte; a pair no marking gives fails.
  uint8_t first[3] = {'a', 0x34, 0x10};
  const uint8_t second[3] = {'a', static_cast<uint8_t>(0x34 ^ (1 + 0x12)), 0x10};
  std::string named = window;
  named[0x1234] = 'N';
  EXPECT_EQ(resolve_marks(first, second, 3, bytes(named)), std::optional<size_t>(2));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(first), 3), "aN\x10");
  uint8_t bad[1] = {0x00};
  const uint8_t other[1] = {0x81};  // differs by more than 128
  EXPECT_FALSE(resolve_marks(bad, other, 1, bytes(window)).has_value());
}

TEST(DeflateSplit, ResolvingMarksTellsWhereTheLastOneWas) {
  // One past the last byte that differed, in the 64-byte blocks and in the bytes after them.
  const std::string window(WINDOW, 'w');
  for (const auto& [len, marked, end] : {std::tuple<size_t, std::vector<size_t>, size_t>{100, {}, 0},
                                         {100, {5}, 6},
                                         {100, {5, 63}, 64},
                                         {100, {5, 64}, 65},
                                         {100, {0, 99}, 100},
                                         {130, {70, 127}, 128},
                                         {10, {3, 9}, 10}}) {
    std::vector<uint8_t> first(len, 'x'), second(len, 'x');
    for (size_t at : marked) second[at] = 'x' ^ 1;
    EXPECT_EQ(resolve_marks(first.data(), second.data(), len, bytes(window)), std::optional<size_t>(end)) << len;
    for (size_t at : marked) EXPECT_EQ(first[at], 'w') << at;
  }
}

}  // namespace
}  // namespace quorvel::deflate_split
