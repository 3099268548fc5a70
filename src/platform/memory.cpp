/*
 * Hands out memory from two sources, each with its own way back: posix_memalign blocks return
 * through free, mappings through munmap. A mapping must be released with the byte count it was
 * requested with, because its real length is worked out again from that count. Refused huge-page
 * advice is ignored, since it affects speed and not contents.
 */
#include "platform/memory.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace quorvel {

void* aligned_block_alloc(size_t bytes, size_t alignment) {
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  void* p = nullptr;
  // posix_memalign may return null for zero bytes, so an empty request takes one alignment unit.
  if (posix_memalign(&p, alignment, bytes == 0 ? alignment : bytes) != 0) throw std::bad_alloc();
  return p;
}

void aligned_block_free(void* p) { std::free(p); }

void* zeroed_pages_alloc(size_t bytes) {
  // mmap rejects a length of zero; zeroed_pages_free makes the same substitution.
  void* p = mmap(nullptr, bytes == 0 ? 1 : bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void zeroed_pages_free(void* p, size_t bytes) {
  if (p != nullptr) munmap(p, bytes == 0 ? 1 : bytes);
}

size_t huge_block_bytes(size_t bytes) {
  // Without this check the rounding could wrap to a tiny size. 3 MiB becomes 4 MiB, and 0 stays 0.
  if (bytes > SIZE_MAX - HUGE_PAGE_SIZE) throw std::bad_alloc();
  return (bytes + HUGE_PAGE_SIZE - 1) & ~(HUGE_PAGE_SIZE - 1);
}

void* huge_block_alloc(size_t bytes) {
  const size_t whole = huge_block_bytes(bytes);
  void* p = aligned_block_alloc(whole, HUGE_PAGE_SIZE);
  advise_huge_pages(p, whole);
  return p;
}

void* zeroed_huge_pages_alloc(size_t bytes) {
  const size_t whole = huge_block_bytes(bytes == 0 ? 1 : bytes);
  // Mapped with a huge page to spare, then cut to the aligned part.
  const size_t span = whole + HUGE_PAGE_SIZE;
  if (span < whole) throw std::bad_alloc();
  void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t begin = reinterpret_cast<uintptr_t>(p);
  // For 3 MiB, whole is 4 MiB and span 6 MiB: mapped at 5 MiB, the kept part is 6 to 10 MiB, and 1
  // MiB is cut from each side.
  const uintptr_t from = (begin + HUGE_PAGE_SIZE - 1) & ~uintptr_t{HUGE_PAGE_SIZE - 1};
  const uintptr_t to = from + whole;
  if (from > begin) munmap(p, from - begin);
  if (begin + span > to) munmap(reinterpret_cast<void*>(to), begin + span - to);
  advise_huge_pages(reinterpret_cast<void*>(from), whole);
  return reinterpret_cast<void*>(from);
}

void zeroed_huge_pages_free(void* p, size_t bytes) {
  if (p != nullptr) munmap(p, huge_block_bytes(bytes == 0 ? 1 : bytes));
}

void advise_huge_pages(void* p, size_t bytes) {
  const uintptr_t begin = reinterpret_cast<uintptr_t>(p);
  const uintptr_t end = begin + bytes;
  // No huge page fits a range without an aligned 2 MiB inside it, and the advice would
  // still split the mapping under the address-space lock that other threads' faults wait on.
  if (((begin + HUGE_PAGE_SIZE - 1) & ~uintptr_t{HUGE_PAGE_SIZE - 1}) + HUGE_PAGE_SIZE > end) return;
  // madvise fails on a start that is not page-aligned.
  const uintptr_t start = (begin + 4095) & ~uintptr_t{4095};
  madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

void drop_pages_inside(void* p, size_t bytes) {
  const uintptr_t page = 4096;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(p);
  if (bytes < 3 * page) return;
  // Adding a full page skips the first page even when begin is aligned: 0x5000 bytes at 0x1010
  // drop 0x2000 to 0x5000.
  const uintptr_t from = (begin + page) & ~(page - 1);
  const uintptr_t to = (begin + bytes - page) & ~(page - 1);
  if (from < to) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

}  // namespace quorvel
