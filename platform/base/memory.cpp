/*
 * Both families sit on the C heap and request at least one byte, so null means the allocation
 * failed.
 */
#include "platform/base/memory.h"

#include <cstdlib>
#include <cstring>

void* CoTaskMemAlloc(SIZE_T size) { return std::malloc(size == 0 ? 1 : size); }
// realloc with size zero may free the block, hence the minimum.
void* CoTaskMemRealloc(void* p, SIZE_T size) { return std::realloc(p, size == 0 ? 1 : size); }
void CoTaskMemFree(void* p) { std::free(p); }

HLOCAL LocalAlloc(UINT flags, SIZE_T size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr && (flags & LMEM_ZEROINIT) != 0) std::memset(p, 0, size);
  return p;
}

HLOCAL LocalFree(HLOCAL p) {
  std::free(p);
  return nullptr;
}
