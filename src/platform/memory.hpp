// Aligned blocks with transparent-huge-page advice, for large tables and id buffers.
#pragma once
#include <cstddef>

namespace quorvel {

// Aligned block of `bytes` (alignment a power of two, at least sizeof(void*)); throws
// std::bad_alloc on failure. The block is not zeroed.
void* aligned_block_alloc(size_t bytes, size_t alignment);
void aligned_block_free(void* p);

// Advises transparent huge pages for the whole 4 KiB pages inside [p, p + bytes).
void advise_huge_pages(void* p, size_t bytes);

// Gives the whole 4 KiB pages strictly inside the malloc'd block [p, p + bytes) back to
// the system at once (they read as zeros afterwards). The first and last page stay, so
// the allocator's own words beside the block are never touched. Freeing a block inside
// the allocator's heap would keep its pages resident.
void drop_pages_inside(void* p, size_t bytes);

}  // namespace quorvel
