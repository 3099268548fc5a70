// Aligned blocks with transparent-huge-page advice, for large tables and whole files read into memory.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace quorvel {

// Aligned block of `bytes` (alignment a power of two, at least sizeof(void*)); throws
// std::bad_alloc on failure. The block is not zeroed.
void* aligned_block_alloc(size_t bytes, size_t alignment);
void aligned_block_free(void* p);

// Advises transparent huge pages for the whole 4 KiB pages inside [p, p + bytes); nothing
// for a range that holds no aligned huge page.
void advise_huge_pages(void* p, size_t bytes);

// Gives the whole 4 KiB pages strictly inside the malloc'd block [p, p + bytes) back to
// the system at once (they read as zeros afterwards). The first and last page stay, so
// the allocator's own words beside the block are never touched. Freeing a block inside
// the allocator's heap would keep its pages resident.
void drop_pages_inside(void* p, size_t bytes);

// Zeroed pages straight from the system, each taken only when first written: for tables
// that may stay mostly empty. Throws std::bad_alloc; free with zeroed_pages_free.
void* zeroed_pages_alloc(size_t bytes);
void zeroed_pages_free(void* p, size_t bytes);

inline constexpr size_t HUGE_PAGE_SIZE = size_t{2} << 20;
inline constexpr size_t LARGE_BLOCK_BYTES = size_t{1} << 20;

// A block of whole huge pages (2 MiB-aligned, huge pages advised) holding `bytes`; freed
// by aligned_block_free. Throws std::bad_alloc.
void* huge_block_alloc(size_t bytes);
size_t huge_block_bytes(size_t bytes);  // what such a block really takes

// Zeroed whole huge pages straight from the system (2 MiB-aligned, huge pages advised)
// holding `bytes`: unlike a block of the allocator, freed with zeroed_huge_pages_free they
// leave the process at once. Throws std::bad_alloc.
void* zeroed_huge_pages_alloc(size_t bytes);
void zeroed_huge_pages_free(void* p, size_t bytes);

// Blocks of at least LARGE_BLOCK_BYTES from huge_block_alloc, smaller ones from operator
// new. For tables read at random that grow past a few MiB: in 4 KiB pages their lookups
// miss the TLB as well as the data caches.
template <class T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    if (n * sizeof(T) < LARGE_BLOCK_BYTES) return std::allocator<T>().allocate(n);
    return static_cast<T*>(huge_block_alloc(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n * sizeof(T) < LARGE_BLOCK_BYTES) {
      std::allocator<T>().deallocate(p, n);
    } else {
      aligned_block_free(p);
    }
  }
  friend bool operator==(const HugePageAllocator&, const HugePageAllocator&) { return true; }
};

}  // namespace quorvel
