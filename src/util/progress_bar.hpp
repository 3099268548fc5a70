// A terminal progress bar drawn from a text template on standard error. Keys:
// {elapsed_precise} (HH:MM:SS), {bar} (40 cells of "█" and "░"), {pos}, {len} and {eta}
// (a rough remaining time such as 12s or 3m). Like a terminal-aware bar should, it draws
// nothing when standard error is not a terminal, and redraws at most ten times a second.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace quorvel {

class ProgressBar {
 public:
  ProgressBar(uint64_t length, std::string template_text);
  void set_position(uint64_t pos);
  // Draws the full bar a last time and ends its line.
  void finish();
  std::string render() const;  // the current line, for tests

 private:
  void draw();
  uint64_t length_;
  uint64_t pos_ = 0;
  std::string template_;
  bool enabled_;
  bool finished_ = false;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point last_draw_;
};

}  // namespace quorvel
