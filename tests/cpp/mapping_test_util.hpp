// How a block lies in the address space, for tests of blocks that grow.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace quorvel {

// The mappings of this process that overlap [p, p + bytes): 1 for a block that realloc
// can move with mremap(2).
inline size_t mappings_over(const void* p, size_t bytes) {
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return 0;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(p);
  size_t n = 0;
  unsigned long from, to;
  char line[512];
  while (std::fgets(line, sizeof line, maps)) {
    if (std::sscanf(line, "%lx-%lx", &from, &to) == 2 && to > begin && from < begin + bytes) ++n;
  }
  std::fclose(maps);
  return n;
}

// Whether `p` lies in the allocator's heap (the brk area). malloc serves even a large block
// from there when a free chunk fits; such a block may span mappings that advice for other
// blocks split, and realloc never moves it with mremap(2).
inline bool in_allocator_heap(const void* p) {
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return false;
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  bool heap = false;
  unsigned long from, to;
  char line[512];
  while (std::fgets(line, sizeof line, maps)) {
    if (std::sscanf(line, "%lx-%lx", &from, &to) == 2 && from <= at && at < to) {
      heap = std::strstr(line, "[heap]") != nullptr;
      break;
    }
  }
  std::fclose(maps);
  return heap;
}

}  // namespace quorvel
