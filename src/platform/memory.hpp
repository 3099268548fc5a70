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

}  // namespace quorvel
