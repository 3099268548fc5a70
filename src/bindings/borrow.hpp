// The borrow flag of a mutable Python object: 0 free, n > 0 held by n shared borrows,
// -1 held by one exclusive borrow. A borrow is taken after argument binding and released
// on every exit path by its guard.
#pragma once
#include <atomic>
#include <cstdint>

#include "bindings/python.hpp"

namespace quorvel::py {

using BorrowFlag = std::atomic<int64_t>;

class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& flag) : flag_(flag) {
    int64_t n = flag_.load(std::memory_order_relaxed);
    do {
      if (n < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
    } while (!flag_.compare_exchange_weak(n, n + 1, std::memory_order_acquire,
                                          std::memory_order_relaxed));
  }
  ~SharedBorrow() { flag_.fetch_sub(1, std::memory_order_release); }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  BorrowFlag& flag_;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& flag) : flag_(flag) {
    int64_t expected = 0;
    if (!flag_.compare_exchange_strong(expected, -1, std::memory_order_acquire,
                                       std::memory_order_relaxed))
      raise(PyExc_RuntimeError, "Already borrowed");
  }
  ~ExclusiveBorrow() { flag_.store(0, std::memory_order_release); }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  BorrowFlag& flag_;
};

}  // namespace quorvel::py
