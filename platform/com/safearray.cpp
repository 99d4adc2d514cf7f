/*
 * Creates, copies, locks and destroys SAFEARRAYs. Each array sits in a larger block that also
 * holds its element type and record description, and functions that get a SAFEARRAY pointer step
 * back to that block, so the pointer must come from a creation function here. Creation builds a
 * zeroed header, stores the bounds in reverse order and then allocates the data. The feature flags
 * set at that point decide later how elements are copied and released. Locks are counted in
 * cLocks, and a non-zero count makes SafeArrayDestroy refuse.
 */
#include "platform/com/safearray.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// The block behind every array: what the SAFEARRAY structure has no room
// for, then the structure with its bounds.
struct ArrayBlock {
  // A counted reference, released by FreeHeader; null for arrays whose elements are not records.
  IRecordInfo* recordInfo;
  VARTYPE vt;
  SAFEARRAY array;
};

// Steps back from the embedded structure to the start of its block. A SAFEARRAY that NewHeader did
// not allocate would give a pointer to foreign memory.
ArrayBlock* BlockOf(SAFEARRAY* psa) {
  return reinterpret_cast<ArrayBlock*>(reinterpret_cast<char*>(psa) - offsetof(ArrayBlock, array));
}

// Through a pointer, so that the bounds past the first one are reached
// without indexing the one-element array of the declaration.
SAFEARRAYBOUND* Bounds(SAFEARRAY* psa) { return psa->rgsabound; }

// Element size and feature flags of an element type; false for a type that
// arrays do not hold.
bool ElementType(VARTYPE vt, ULONG& size, USHORT& features) {
  features = 0;
  switch (vt) {
    case VT_I1: case VT_UI1: size = 1; return true;
    case VT_I2: case VT_UI2: case VT_BOOL: size = 2; return true;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: size = 4; return true;
    case VT_I8: case VT_UI8: case VT_R8: case VT_DATE: case VT_CY: size = 8; return true;
    case VT_BSTR: size = sizeof(BSTR); features = FADF_BSTR; return true;
    case VT_UNKNOWN: size = sizeof(IUnknown*); features = FADF_UNKNOWN; return true;
    case VT_DISPATCH: size = sizeof(IDispatch*); features = FADF_DISPATCH; return true;
    case VT_VARIANT: size = sizeof(VARIANT); features = FADF_VARIANT; return true;
    default: return false;
  }
}

// The number of elements; false when it overflows.
bool ElementCount(SAFEARRAY* psa, std::size_t& count) {
  count = 1;
  for (USHORT i = 0; i < psa->cDims; ++i) {
    const std::size_t n = Bounds(psa)[i].cElements;
    // The division tests for overflow before multiplying; `n != 0` keeps it from dividing by zero.
    // Bounds of 2 and 3 give 6, and one empty dimension makes the whole count 0.
    if (n != 0 && count > std::numeric_limits<std::size_t>::max() / n) return false;
    count *= n;
  }
  return true;
}

// An array header (no data yet) with the bounds in stored order.
SAFEARRAY* NewHeader(VARTYPE vt, USHORT cDims, ULONG cbElements, USHORT features, IRecordInfo* info) {
  // SAFEARRAY already declares one bound, so three dimensions need room for two more. cDims must
  // be at least 1.
  const std::size_t size = sizeof(ArrayBlock) + (cDims - 1) * sizeof(SAFEARRAYBOUND);
  // Zeroed memory starts the array with no data and no locks.
  auto* block = static_cast<ArrayBlock*>(std::calloc(1, size));
  if (block == nullptr) return nullptr;
  block->vt = vt;
  block->recordInfo = info;
  if (info != nullptr) info->AddRef();
  SAFEARRAY* psa = &block->array;
  psa->cDims = cDims;
  psa->fFeatures = static_cast<USHORT>(features | FADF_HAVEVARTYPE);
  psa->cbElements = cbElements;
  return psa;
}

void FreeHeader(SAFEARRAY* psa) {
  ArrayBlock* block = BlockOf(psa);
  if (block->recordInfo != nullptr) block->recordInfo->Release();
  std::free(block);
}

// Allocates the zeroed data; records are initialised by their description.
bool AllocateData(SAFEARRAY* psa) {
  std::size_t count = 0;
  // Create rejects an element size of 0, so the division is defined.
  if (!ElementCount(psa, count) || count > std::numeric_limits<std::size_t>::max() / psa->cbElements) return false;
  const std::size_t bytes = count * psa->cbElements;
  // An empty array is valid and keeps pvData null; other functions must allow for that.
  if (bytes == 0) return true;
  // Zero bytes are a valid empty state for the elements: null strings and interfaces, and VARIANTs
  // of type VT_EMPTY. Clearing a partly filled array relies on this.
  psa->pvData = std::calloc(1, bytes);
  if (psa->pvData == nullptr) return false;
  if (IRecordInfo* info = BlockOf(psa)->recordInfo) {
    for (std::size_t i = 0; i < count; ++i) info->RecordInit(static_cast<char*>(psa->pvData) + i * psa->cbElements);
  }
  return true;
}

// Releases what the elements own but leaves string and interface pointers in place, so the data
// must be freed or overwritten afterwards.
void ClearElements(SAFEARRAY* psa) {
  if (psa->pvData == nullptr) return;
  std::size_t count = 0;
  // The result can be ignored, as AllocateData has already found that this count does not
  // overflow.
  ElementCount(psa, count);
  char* data = static_cast<char*>(psa->pvData);
  IRecordInfo* info = BlockOf(psa)->recordInfo;
  for (std::size_t i = 0; i < count; ++i) {
    void* element = data + i * psa->cbElements;
    if (psa->fFeatures & FADF_BSTR) {
      SysFreeString(*static_cast<BSTR*>(element));
    } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
      if (IUnknown* p = *static_cast<IUnknown**>(element)) p->Release();
    } else if (psa->fFeatures & FADF_VARIANT) {
      VariantClear(static_cast<VARIANT*>(element));
    } else if (info != nullptr) {
      info->RecordClear(element);
    }
  }
}

// The header goes last: clearing records needs the description it holds, and pvData is read from
// it.
void DestroyArray(SAFEARRAY* psa) {
  ClearElements(psa);
  std::free(psa->pvData);
  FreeHeader(psa);
}

// Common path of the creation functions. Returns null for bad arguments, unsupported types and
// lack of memory alike.
SAFEARRAY* Create(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* rgsabound, IRecordInfo* info) {
  if (cDims == 0 || cDims > 0xFFFF || rgsabound == nullptr) return nullptr;
  ULONG size = 0;
  USHORT features = 0;
  if (vt == VT_RECORD) {
    if (info == nullptr || FAILED(info->GetSize(&size)) || size == 0) return nullptr;
    features = FADF_RECORD;
  } else if (!ElementType(vt, size, features)) {
    return nullptr;
  } else {
    // A description passed with another element type is dropped, so recordInfo is set for record
    // arrays alone.
    info = nullptr;
  }
  SAFEARRAY* psa = NewHeader(vt, static_cast<USHORT>(cDims), size, features, info);
  if (psa == nullptr) return nullptr;
  // The caller lists dimensions from left to right and the array stores them reversed: bounds {2,
  // 3} are kept as {3, 2}.
  for (UINT i = 0; i < cDims; ++i) Bounds(psa)[cDims - 1 - i] = rgsabound[i];
  if (!AllocateData(psa)) {
    std::free(psa->pvData);
    FreeHeader(psa);
    return nullptr;
  }
  return psa;
}

// Copies one element deeply. `to` must hold a zeroed or initialised element: a null string is
// skipped, not written, and VariantCopy and RecordCopy clear their target first.
HRESULT CopyElement(SAFEARRAY* psa, const void* from, void* to) {
  if (psa->fFeatures & FADF_BSTR) {
    BSTR source = *static_cast<const BSTR*>(from);
    if (source == nullptr) return S_OK;
    BSTR copy = SysAllocStringLen(source, SysStringLen(source));
    if (copy == nullptr) return E_OUTOFMEMORY;
    *static_cast<BSTR*>(to) = copy;
  } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
    IUnknown* p = *static_cast<IUnknown* const*>(from);
    if (p != nullptr) p->AddRef();
    *static_cast<IUnknown**>(to) = p;
  } else if (psa->fFeatures & FADF_VARIANT) {
    return VariantCopy(static_cast<VARIANT*>(to), static_cast<const VARIANT*>(from));
  } else if (IRecordInfo* info = BlockOf(psa)->recordInfo) {
    return info->RecordCopy(const_cast<void*>(from), to);
  } else {
    std::memcpy(to, from, psa->cbElements);
  }
  return S_OK;
}

}  // namespace

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound) {
  // Records need a description, which this function has no parameter for; SafeArrayCreateEx takes
  // it.
  if (vt == VT_RECORD) return nullptr;
  return Create(vt, cDims, rgsabound, nullptr);
}

SAFEARRAY* SafeArrayCreateEx(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound, PVOID pvExtra) {
  return Create(vt, cDims, rgsabound, static_cast<IRecordInfo*>(pvExtra));
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
  SAFEARRAYBOUND bound{cElements, lLbound};
  return SafeArrayCreate(vt, 1, &bound);
}

SAFEARRAY* SafeArrayCreateVectorEx(VARTYPE vt, LONG lLbound, ULONG cElements, PVOID pvExtra) {
  SAFEARRAYBOUND bound{cElements, lLbound};
  return SafeArrayCreateEx(vt, 1, &bound, pvExtra);
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
  if (psa == nullptr) return S_OK;
  if (std::atomic_ref<ULONG>(psa->cLocks).load() != 0) return DISP_E_ARRAYISLOCKED;
  DestroyArray(psa);
  return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
  if (ppsaOut == nullptr) return E_INVALIDARG;
  *ppsaOut = nullptr;
  if (psa == nullptr) return E_INVALIDARG;
  ArrayBlock* block = BlockOf(psa);
  SAFEARRAY* copy = NewHeader(block->vt, psa->cDims, psa->cbElements,
                              static_cast<USHORT>(psa->fFeatures & ~FADF_HAVEVARTYPE), block->recordInfo);
  if (copy == nullptr) return E_OUTOFMEMORY;
  // Both arrays use the stored order, so the bounds are copied without reversing.
  for (USHORT i = 0; i < psa->cDims; ++i) Bounds(copy)[i] = Bounds(psa)[i];
  if (!AllocateData(copy)) {
    // AllocateData fails with pvData still null, so there is just the header to free.
    FreeHeader(copy);
    return E_OUTOFMEMORY;
  }
  std::size_t count = 0;
  ElementCount(psa, count);
  for (std::size_t i = 0; i < count && psa->pvData != nullptr; ++i) {
    const std::size_t offset = i * psa->cbElements;
    if (const HRESULT hr = CopyElement(psa, static_cast<char*>(psa->pvData) + offset,
                                       static_cast<char*>(copy->pvData) + offset);
        FAILED(hr)) {
      // Elements not reached yet are still in their initial state, so the partial copy can be
      // destroyed like a full one.
      DestroyArray(copy);
      return hr;
    }
  }
  *ppsaOut = copy;
  return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* psa) {
  if (psa == nullptr) return E_INVALIDARG;
  std::atomic_ref<ULONG> locks(psa->cLocks);
  ULONG current = locks.load();
  do {
    // The count is capped at 65535 locks; one more is refused, not wrapped.
    if (current >= 0xFFFF) return E_UNEXPECTED;
  } while (!locks.compare_exchange_weak(current, current + 1));
  return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
  if (psa == nullptr) return E_INVALIDARG;
  std::atomic_ref<ULONG> locks(psa->cLocks);
  // A failed exchange below reloads `current`, so the zero test is repeated on the fresh value and
  // the count cannot drop below 0.
  ULONG current = locks.load();
  do {
    if (current == 0) return E_UNEXPECTED;
  } while (!locks.compare_exchange_weak(current, current - 1));
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
  if (psa == nullptr || ppvData == nullptr) return E_INVALIDARG;
  // The lock is kept on success and makes SafeArrayDestroy fail until SafeArrayUnaccessData is
  // called. For an empty array the pointer handed out is null.
  if (const HRESULT hr = SafeArrayLock(psa); FAILED(hr)) return hr;
  *ppvData = psa->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
  if (psa == nullptr || plUbound == nullptr) return E_INVALIDARG;
  if (nDim < 1 || nDim > psa->cDims) return DISP_E_BADINDEX;
  // Dimension 1 is the leftmost and is stored last: with three dimensions, nDim 1 reads index 2.
  // The sum below is done in 64 bits because cElements is unsigned. A lower bound of -2 with 5
  // elements gives 2, and an empty dimension gives one less than its lower bound.
  const SAFEARRAYBOUND& bound = Bounds(psa)[psa->cDims - nDim];
  *plUbound = static_cast<LONG>(static_cast<LONGLONG>(bound.lLbound) + bound.cElements - 1);
  return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
  if (psa == nullptr || plLbound == nullptr) return E_INVALIDARG;
  if (nDim < 1 || nDim > psa->cDims) return DISP_E_BADINDEX;
  *plLbound = Bounds(psa)[psa->cDims - nDim].lLbound;
  return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa == nullptr ? 0 : psa->cDims; }

UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa == nullptr ? 0 : psa->cbElements; }

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
  if (psa == nullptr || pvt == nullptr) return E_INVALIDARG;
  *pvt = BlockOf(psa)->vt;
  return S_OK;
}

HRESULT SafeArrayGetRecordInfo(SAFEARRAY* psa, IRecordInfo** prinfo) {
  if (prinfo == nullptr) return E_INVALIDARG;
  *prinfo = nullptr;
  if (psa == nullptr || (psa->fFeatures & FADF_RECORD) == 0) return E_INVALIDARG;
  // Not null here, since Create sets FADF_RECORD only along with a description and SafeArrayCopy
  // carries both over.
  IRecordInfo* info = BlockOf(psa)->recordInfo;
  // This reference is for the caller, who must release it; the array keeps its own.
  info->AddRef();
  *prinfo = info;
  return S_OK;
}
