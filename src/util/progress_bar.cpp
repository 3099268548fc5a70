/*
 * Expands a text template into one progress line and repaints it in place on standard error. An
 * update goes from set_position through draw, which renders the line and notes the time that
 * throttles the next repaint. The terminal check is made once, at construction; without a terminal
 * the position is still stored but nothing is written.
 */
#include "util/progress_bar.hpp"

#include <unistd.h>

#include <cstdio>

namespace quorvel {

namespace {

std::string two(uint64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); }

std::string human(uint64_t secs) {
  if (secs < 60) return std::to_string(secs) + "s";
  if (secs < 3600) return std::to_string(secs / 60) + "m";
  if (secs < 86400) return std::to_string(secs / 3600) + "h";
  return std::to_string(secs / 86400) + "d";
}

}  // namespace

ProgressBar::ProgressBar(uint64_t length, std::string template_text)
    : length_(length), template_(std::move(template_text)), enabled_(isatty(STDERR_FILENO) == 1) {
  started_ = std::chrono::steady_clock::now();
  // Dated one second back so that the first set_position is past the 100 ms limit and draws at
  // once.
  last_draw_ = started_ - std::chrono::seconds(1);
}

std::string ProgressBar::render() const {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  const uint64_t elapsed = static_cast<uint64_t>(duration_cast<seconds>(now - started_).count());
  // Only the bar and the eta use this clamped value; {pos} prints pos_ as it was set.
  const uint64_t pos = pos_ < length_ ? pos_ : length_;
  std::string out;
  size_t i = 0;
  while (i < template_.size()) {
    if (template_[i] != '{') {
      out.push_back(template_[i++]);
      continue;
    }
    const size_t close = template_.find('}', i);
    if (close == std::string::npos) {
      out.append(template_, i, std::string::npos);
      break;
    }
    const std::string key = template_.substr(i + 1, close - i - 1);
    if (key == "elapsed_precise") {
      out += two(elapsed / 3600) + ":" + two(elapsed / 60 % 60) + ":" + two(elapsed % 60);
    } else if (key == "bar") {
      constexpr uint64_t WIDTH = 40;
      // Rounds down, so 3 of 7 fills 17 cells; a zero length shows a full bar instead of dividing
      // by zero.
      const uint64_t filled = length_ ? pos * WIDTH / length_ : WIDTH;
      for (uint64_t k = 0; k < WIDTH; ++k) out += k < filled ? "\xE2\x96\x88" : "\xE2\x96\x91";
    } else if (key == "pos") {
      out += std::to_string(pos_);
    } else if (key == "len") {
      out += std::to_string(length_);
    } else if (key == "eta") {
      const double secs = duration<double>(now - started_).count();
      // Assumes the average pace so far holds: 25 of 100 done in 10 s leaves 30 s.
      const uint64_t eta =
          pos > 0 && pos < length_ ? static_cast<uint64_t>(secs * double(length_ - pos) / double(pos)) : 0;
      out += human(eta);
    } else {
      out.append(template_, i, close - i + 1);
    }
    i = close + 1;
  }
  return out;
}

void ProgressBar::draw() {
  // The carriage return goes back to the line start, and the escape erases what a longer earlier
  // line left behind.
  const std::string line = "\r" + render() + "\x1b[K";
  std::fwrite(line.data(), 1, line.size(), stderr);
  last_draw_ = std::chrono::steady_clock::now();
}

void ProgressBar::set_position(uint64_t pos) {
  pos_ = pos;
  if (!enabled_) return;
  if (std::chrono::steady_clock::now() - last_draw_ >= std::chrono::milliseconds(100)) draw();
}

void ProgressBar::finish() {
  if (finished_) return;
  finished_ = true;
  pos_ = length_;
  if (!enabled_) return;
  draw();
  std::fputc('\n', stderr);
}

}  // namespace quorvel
