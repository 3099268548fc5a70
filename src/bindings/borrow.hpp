// The borrow flag of a mutable Python object: 0 free, n > 0 held by n shared borrows,
// -1 held by one exclusive borrow. A borrow is taken after argument binding and released
// on every exit path by its guard.
//
// The flag also carries the fork generation its borrows were taken in: in a forked child
// a borrow held by a thread of the parent (which the child does not have) counts as free,
// and releasing a borrow of an earlier generation changes nothing.
#pragma once
#include <atomic>
#include <cstdint>

#include "bindings/python.hpp"
#include "platform/fork.hpp"

namespace quorvel::py {

class BorrowFlag {
 public:
  BorrowFlag() = default;
  explicit BorrowFlag(int64_t) {}  // always starts free
  BorrowFlag(const BorrowFlag&) = delete;
  BorrowFlag& operator=(const BorrowFlag&) = delete;

 private:
  friend class SharedBorrow;
  friend class ExclusiveBorrow;
  static constexpr uint64_t COUNT = 0xFFFFFFFFu;
  static constexpr uint32_t EXCLUSIVE = 0xFFFFFFFFu;

  static uint64_t current() { return static_cast<uint64_t>(fork_generation()) << 32; }
  // The count as seen from generation `g`: a word of another generation is free.
  static uint32_t count(uint64_t word, uint64_t g) {
    return (word & ~COUNT) == g ? static_cast<uint32_t>(word & COUNT) : 0;
  }
  // The generation in the upper half, the count (EXCLUSIVE for -1) in the lower.
  std::atomic<uint64_t> word_{0};
};

class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& flag) : flag_(flag), generation_(BorrowFlag::current()) {
    uint64_t w = flag_.word_.load(std::memory_order_relaxed);
    for (;;) {
      const uint32_t n = BorrowFlag::count(w, generation_);
      if (n == BorrowFlag::EXCLUSIVE) raise(PyExc_RuntimeError, "Already mutably borrowed");
      if (flag_.word_.compare_exchange_weak(w, generation_ | (n + 1), std::memory_order_acquire,
                                            std::memory_order_relaxed))
        return;
    }
  }
  ~SharedBorrow() {
    uint64_t w = flag_.word_.load(std::memory_order_relaxed);
    while ((w & ~BorrowFlag::COUNT) == generation_ &&
           !flag_.word_.compare_exchange_weak(w, w - 1, std::memory_order_release, std::memory_order_relaxed)) {
    }
  }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  BorrowFlag& flag_;
  uint64_t generation_;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& flag) : flag_(flag), generation_(BorrowFlag::current()) {
    uint64_t w = flag_.word_.load(std::memory_order_relaxed);
    for (;;) {
      if (BorrowFlag::count(w, generation_) != 0) raise(PyExc_RuntimeError, "Already borrowed");
      if (flag_.word_.compare_exchange_weak(w, generation_ | BorrowFlag::EXCLUSIVE, std::memory_order_acquire,
                                            std::memory_order_relaxed))
        return;
    }
  }
  ~ExclusiveBorrow() {
    uint64_t held = generation_ | BorrowFlag::EXCLUSIVE;
    flag_.word_.compare_exchange_strong(held, generation_, std::memory_order_release, std::memory_order_relaxed);
  }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  BorrowFlag& flag_;
  uint64_t generation_;
};

}  // namespace quorvel::py
