// Task and local memory allocators of the Windows API. Both are plain heap
// allocations here; what one allocates must be freed by the same family.
#pragma once

#include "platform/base/types.h"

void* CoTaskMemAlloc(SIZE_T size);
void* CoTaskMemRealloc(void* p, SIZE_T size);
void CoTaskMemFree(void* p);

using HLOCAL = void*;
inline constexpr UINT LMEM_FIXED = 0;
inline constexpr UINT LMEM_ZEROINIT = 0x40;
inline constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;
HLOCAL LocalAlloc(UINT flags, SIZE_T size);
// Returns null on success, as the Windows function does.
HLOCAL LocalFree(HLOCAL p);
