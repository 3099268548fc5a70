// How a block lies in the address space, for tests of blocks that grow.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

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

}  // namespace quorvel
