// How a block lies in the address space, for tests of blocks that grow.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace quorvel {

// Calls visit(from, to, line) for each mapping of this process until it returns true.
template <class Visit>
void visit_mappings(Visit&& visit) {
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return;
  unsigned long from, to;
  char line[512];
  while (std::fgets(line, sizeof line, maps)) {
    if (std::sscanf(line, "%lx-%lx", &from, &to) == 2 && visit(uintptr_t{from}, uintptr_t{to}, line)) break;
  }
  std::fclose(maps);
}

// The mappings of this process that overlap [p, p + bytes): 1 for a block that realloc
// can move with mremap(2).
inline size_t mappings_over(const void* p, size_t bytes) {
  const uintptr_t begin = reinterpret_cast<uintptr_t>(p);
  size_t n = 0;
  visit_mappings([&](uintptr_t from, uintptr_t to, const char*) {
    if (to > begin && from < begin + bytes) ++n;
    return false;
  });
  return n;
}

// Whether `p` lies in the allocator's heap (the brk area). malloc serves even a large block
// from there when a free chunk fits; such a block may span mappings that advice for other
// blocks split, and realloc never moves it with mremap(2).
inline bool in_allocator_heap(const void* p) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  bool heap = false;
  visit_mappings([&](uintptr_t from, uintptr_t to, const char* line) {
    if (from > at || at >= to) return false;
    heap = std::strstr(line, "[heap]") != nullptr;
    return true;
  });
  return heap;
}

}  // namespace quorvel
