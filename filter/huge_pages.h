// Memory for large tables that are read at random: an array of 2 MiB or
// more is mapped on 2 MiB boundaries and offered to the kernel for
// transparent huge pages, so that random reads over tens of megabytes take
// far fewer address-translation misses. Smaller arrays come from the heap.
#pragma once

#include <cstddef>

namespace filter {

// The granule of the large arrays: a huge page.
inline constexpr size_t kHugePage = size_t{2} << 20;

// `bytes` of memory, aligned for any type; at least 2 MiB of it is mapped
// whole huge pages at a time. Throws std::bad_alloc.
void* AllocateArray(size_t bytes);
// Frees what AllocateArray(bytes) gave, with the same `bytes`.
void FreeArray(void* p, size_t bytes) noexcept;
// What an array of `bytes` really takes: its huge pages when it has them.
size_t ArrayBytes(size_t bytes) noexcept;

// A standard allocator over AllocateArray, for the index's tables.
template <class T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(AllocateArray(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { FreeArray(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const HugePageAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace filter
