// An interrupt that has been asked to stop, for the engine's checks: every check of it
// throws Interrupted, on any thread.
#pragma once
#include <thread>

#include "platform/interrupt.hpp"

namespace quorvel::test {

class StoppedInterrupt {
 public:
  StoppedInterrupt() {
    std::this_thread::sleep_for(Interrupt::POLL_INTERVAL);  // the first poll is due
    (void)interrupt_.should_stop();
  }
  Interrupt* get() { return &interrupt_; }

 private:
  static bool yes() { return true; }
  bool (*poll_)() = yes;
  Interrupt interrupt_{poll_};
};

}  // namespace quorvel::test
