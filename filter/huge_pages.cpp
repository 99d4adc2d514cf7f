#include "filter/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace filter {

namespace {

size_t WholePages(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

void* AllocateArray(size_t bytes) {
  if (bytes < kHugePage) return ::operator new(bytes);
  const size_t size = WholePages(bytes);
  // Mapped with a page of slack, then cut to the aligned part.
  void* mapped = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned != start) munmap(mapped, aligned - start);
  const std::uintptr_t end = start + size + kHugePage;
  if (end != aligned + size) munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
  // Only advice: without huge pages the memory is as good, only slower.
  madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void FreeArray(void* p, size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes < kHugePage) {
    ::operator delete(p);
    return;
  }
  munmap(p, WholePages(bytes));
}

size_t ArrayBytes(size_t bytes) noexcept { return bytes < kHugePage ? bytes : WholePages(bytes); }

}  // namespace filter
