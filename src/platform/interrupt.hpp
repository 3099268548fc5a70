// Stopping a long call early when its caller asks (Ctrl-C in Python). The caller's poll
// runs on the thread that made the call, at most every POLL_INTERVAL, where a document,
// chunk, piece or merge has just been finished, so every worker state is whole there.
// Once a poll asks to stop, each thread of the call leaves at its next such point by
// throwing Interrupted, which unwinds like a failure: no output survives, but the
// workers' states stay in use (nothing in them is half-changed).
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "util/function_ref.hpp"

namespace quorvel {

struct Interrupted {};

namespace interrupt_detail {
inline constexpr auto never = [] { return false; };
}  // namespace interrupt_detail

class Interrupt {
 public:
  // A stop is seen within this and one document's (or merge's) time: a call stops within
  // about 0.1 s. A poll costs the caller a few microseconds (it takes the interpreter
  // lock), so polling every 50 ms costs nothing measurable. Waits (for a pipe, for the
  // other jobs of a call) wake this often to look.
  static constexpr std::chrono::milliseconds POLL_INTERVAL{50};

  // `poll` (true: stop) runs only on the constructing thread; it must outlive the call.
  explicit Interrupt(FunctionRef<bool()> poll)
      : poll_(poll), caller_(std::this_thread::get_id()), next_(Clock::now() + POLL_INTERVAL) {}
  // A part of a call (one of its files) that stops as `parent` (if any) does, and also once
  // cancel() is called, when the call no longer wants it (an earlier file failed): its
  // checks then throw Interrupted too, which its owner tells apart by requested().
  explicit Interrupt(Interrupt* parent) : poll_(interrupt_detail::never), parent_(parent), part_(true) {}
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  // Polls when due (on the calling thread); whether the call is to stop.
  bool should_stop() {
    if (stop_.load(std::memory_order_relaxed)) return true;
    if (part_) return parent_ && parent_->should_stop();
    if (std::this_thread::get_id() != caller_) return false;
    const Clock::time_point now = Clock::now();
    if (now < next_) return false;
    next_ = now + POLL_INTERVAL;
    if (!poll_()) return false;
    stop_.store(true, std::memory_order_relaxed);
    return true;
  }
  void check() {
    if (should_stop()) throw Interrupted{};
  }

  // Stops this part of a call (see the constructor).
  void cancel() { stop_.store(true, std::memory_order_relaxed); }
  // Whether the caller asked the call to stop (not merely a part cancelled).
  bool requested() const {
    if (part_) return parent_ && parent_->requested();
    return stop_.load(std::memory_order_relaxed);
  }

 private:
  using Clock = std::chrono::steady_clock;
  FunctionRef<bool()> poll_;
  Interrupt* parent_ = nullptr;
  bool part_ = false;
  std::thread::id caller_;
  Clock::time_point next_;  // the calling thread's alone
  std::atomic<bool> stop_{false};
};

// The check of a call that may have no interrupt.
inline void check_interrupt(Interrupt* interrupt) {
  if (interrupt) interrupt->check();
}

// Loops of short steps (a key joined, a word listed, a token read) check at every
// CHECK_STRIDE-th step: a check on the calling thread reads the clock (20 ns), a step
// takes 0.1-0.8 microseconds, and 4,096 steps are then 0.5-3 ms apart.
inline constexpr uint64_t CHECK_STRIDE = 4096;
inline void check_interrupt_at(Interrupt* interrupt, uint64_t step) {
  if (step % CHECK_STRIDE == 0) check_interrupt(interrupt);
}

}  // namespace quorvel
