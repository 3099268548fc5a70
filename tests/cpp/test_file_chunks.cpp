// File chunk ranges: JSON Lines cut after line feeds, separated text cut at separators
// that a whole-file reader also cuts at.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "batch/file_chunks.hpp"
#include "batch/file_pipeline.hpp"

using namespace quorvel;

namespace {

std::string ranges_text(const std::vector<TextPiece>& r) {
  std::string s;
  for (const TextPiece& p : r) s += "(" + std::to_string(p.start) + "," + std::to_string(p.end) + ")";
  return s;
}

DocumentFormat jsonl() { return {DocumentFormat::Kind::Jsonl, "text"}; }
DocumentFormat separated(std::string_view sep) { return {DocumentFormat::Kind::Separated, sep}; }

// The non-empty pieces between left-to-right, non-overlapping occurrences.
std::vector<std::string> greedy_pieces(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    // The separator must not be empty: find would then return start itself and the loop would
    // never advance.
    const size_t o = text.find(sep, start);
    const size_t end = o == std::string_view::npos ? text.size() : o;
    if (end > start) out.emplace_back(text.substr(start, end - start));
    if (o == std::string_view::npos) return out;
    // Skipping the whole occurrence keeps matches from overlapping: "aaaaab" with "aa" matches at
    // 0 and 2, and leaves the one piece "ab".
    start = o + sep.size();
  }
}

}  // namespace

TEST(FileChunkRanges, Cases) {
  struct Case {
    const char* name;
    std::string bytes;
    DocumentFormat format;
    // A range starting at h may end only at a line feed or separator that begins at or after h +
    // target, so ranges can be longer than this. With target 3, "ab--cd--ef" passes over the
    // separator at 2 and is cut at the one at 6.
    uint64_t target;
    const char* want;
  };
  // JSON Lines ranges keep their line feed, so they touch; separated ranges leave the separator
  // out, so the next one starts after it. In "aaabaa" with "aa" and target 1, the occurrence at 1
  // overlaps the one at 0 and is no cut, but the one at 4 is.
  const Case cases[] = {
      {"empty JSON Lines file", "", jsonl(), 4, "(0,0)"},
      {"file of at most t bytes", "abc\n", jsonl(), 4, "(0,4)"},
      {"no line feed after t", "abcdef\nghijkl", jsonl(), 8, "(0,13)"},
      {"line feed after t is the last byte", "abc\ndefg\n", jsonl(), 5, "(0,9)"},
      {"ranges end after line feeds", "aaaa\nbb\ncccccc\nd", jsonl(), 3, "(0,5)(5,15)(15,16)"},
      {"line feed exactly at h + t", "ab\ncd\nef", jsonl(), 2, "(0,3)(3,6)(6,8)"},
      {"empty separated file", "", separated("--"), 1, "(0,0)"},
      {"separator bytes belong to no range", "a--b--c", separated("--"), 1, "(0,1)(3,4)(6,7)"},
      {"separator starting before h + t is not a cut", "ab--cd--ef", separated("--"), 3, "(0,6)(8,10)"},
      {"file ends with a cut separator", "ab--", separated("--"), 2, "(0,2)"},
      {"fewer than k bytes after h + t", "abcd-", separated("--"), 4, "(0,5)"},
      {"range ending inside an occurrence", "xy-", separated("--"), 1, "(0,3)"},
      {"self-overlapping run has no clean cut", "aaaaab", separated("aa"), 1, "(0,6)"},
      {"cut after a run ends", "aaabaa", separated("aa"), 1, "(0,4)"},
      {"whole files are one range", "a--b", DocumentFormat{}, 1, "(0,4)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ranges_text(split_chunk_ranges(c.bytes, c.format, c.target)), c.want) << c.name;
  }
}

TEST(FileChunkRanges, SeparatedRangesReadLikeTheWholeFile) {
  std::mt19937 rng(11);
  // Four of these can overlap themselves (all but "a" and "ab"), where a cut at the wrong
  // occurrence would shift every later match in the run.
  const char* seps[] = {"a", "aa", "aba", "ab", "aaa", "abab"};
  for (int round = 0; round < 4000; ++round) {
    std::string text(rng() % 60, 'a');
    for (char& ch : text) ch = rng() % 3 ? 'a' : 'b';
    const std::string sep = seps[rng() % 6];
    const uint64_t target = 1 + rng() % 12;
    std::vector<std::string> chunked;
    uint64_t covered = 0;
    for (const TextPiece& r : split_chunk_ranges(text, separated(sep), target)) {
      // Gaps between ranges are allowed, since separators belong to none, but overlaps are not;
      // text lost in a gap shows up in the comparison after the loop.
      ASSERT_LE(covered, r.start);
      covered = r.end;
      for (auto& p : greedy_pieces(std::string_view(text).substr(r.start, r.end - r.start), sep)) chunked.push_back(p);
    }
    ASSERT_EQ(chunked, greedy_pieces(text, sep)) << text << " / " << sep << " / t=" << target;
  }
}

TEST(FileChunkRanges, JsonlRangesStartAtLines) {
  std::mt19937 rng(5);
  std::string text;
  for (int i = 0; i < 500; ++i) text += std::string(rng() % 40, 'x') + "\n";
  for (uint64_t t : {1, 7, 64, 1000}) {
    const auto ranges = split_chunk_ranges(text, jsonl(), t);
    uint64_t at = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
      EXPECT_EQ(ranges[i].start, at);
      EXPECT_TRUE(ranges[i].start == 0 || text[ranges[i].start - 1] == '\n');
      if (i + 1 < ranges.size()) {
        // The closing line feed sits at start + t or later and is part of the range, hence the
        // extra byte: with t = 7 a range that isn't the last has at least 8 bytes.
        EXPECT_GE(ranges[i].end - ranges[i].start, t + 1);
      }
      at = ranges[i].end;
    }
    EXPECT_EQ(at, text.size());
  }
}

// A file read in pieces of random sizes and cut wherever the scanner says gives the
// documents of the whole file: separators that overlap themselves or straddle two reads,
// and documents longer than many reads.
TEST(BoundaryScanner, PiecesReadLikeTheWholeFile) {
  std::mt19937 rng(23);
  const char* seps[] = {"a", "aa", "aba", "ab", "aaa", "abab"};
  for (int round = 0; round < 4000; ++round) {
    std::string text(rng() % 80, 'a');
    for (char& ch : text) ch = rng() % 4 == 0 ? 'b' : rng() % 7 == 0 ? '\n' : 'a';
    const bool lines = round % 3 == 0;
    const std::string sep = seps[rng() % 6];
    const DocumentFormat format = lines ? jsonl() : separated(sep);
    // One scanner serves the whole text, because it is asked again about the same pending bytes as
    // they grow.
    BoundaryScanner scanner(format);
    std::string pending;
    std::vector<std::string> got;
    auto hand_out = [&](std::string_view piece, bool last) {
      if (lines) {
        // A failed ASSERT here leaves only this lambda, not the test. The last piece may be empty
        // or lack a line feed, so last is tested before back() is called.
        ASSERT_TRUE(last || piece.back() == '\n') << text;
        got.emplace_back(piece);
      } else {
        // A piece may still hold separators that the scanner did not cut at, so it is split again.
        for (auto& p : greedy_pieces(piece, sep)) got.push_back(p);
      }
    };
    for (size_t at = 0; at < text.size();) {
      // Reads of 1 to 9 bytes let separators of up to four bytes fall across two reads.
      const size_t n = std::min<size_t>(1 + rng() % 9, text.size() - at);
      pending += text.substr(at, n);
      at += n;
      const uint64_t c = scanner.cut(pending);
      // Zero means no boundary can be given yet, so the bytes stay pending and the next read is
      // added to them.
      if (c == 0) continue;
      ASSERT_LE(c, pending.size());
      // The cut is the offset just past the boundary: a line keeps its line feed, while a
      // separator is dropped. A cut of 3 in "aab" with "ab" hands out "a" and leaves nothing
      // pending.
      hand_out(std::string_view(pending).substr(0, lines ? c : c - sep.size()), false);
      pending.erase(0, c);
    }
    hand_out(pending, true);
    if (lines) {
      std::string joined;
      // Where lines end was checked as they were handed out; joining them shows that no byte was
      // lost, repeated or reordered.
      for (auto& p : got) joined += p;
      ASSERT_EQ(joined, text);
    } else {
      ASSERT_EQ(got, greedy_pieces(text, sep)) << text << " / " << sep;
    }
  }
}
