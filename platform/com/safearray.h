// SAFEARRAY: the self-describing arrays of automation calls, of scalars,
// BSTRs, interfaces, VARIANTs and records (with their IRecordInfo).
//
// The array owns its elements: destroying it frees every BSTR, releases every
// interface, clears every VARIANT and clears every record. Bounds are stored
// as Windows stores them, the rightmost dimension first in rgsabound;
// dimension numbers of the functions count from 1, leftmost first.
#pragma once

#include "platform/com/record_info.h"
#include "platform/com/variant.h"

struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};

struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  PVOID pvData;
  SAFEARRAYBOUND rgsabound[1];
};
using LPSAFEARRAY = SAFEARRAY*;

inline constexpr USHORT FADF_RECORD = 0x0020;
inline constexpr USHORT FADF_HAVEVARTYPE = 0x0080;
inline constexpr USHORT FADF_BSTR = 0x0100;
inline constexpr USHORT FADF_UNKNOWN = 0x0200;
inline constexpr USHORT FADF_DISPATCH = 0x0400;
inline constexpr USHORT FADF_VARIANT = 0x0800;

// A new array of `cDims` dimensions (rgsabound leftmost first) with zeroed
// elements. Null for no dimensions, an element type it does not hold, sizes
// that overflow, or no memory. VT_RECORD needs SafeArrayCreateEx.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound);
// As SafeArrayCreate; for VT_RECORD `pvExtra` is the IRecordInfo of the
// elements (the array holds a reference; null is refused), and each element
// is initialised by it. `pvExtra` is ignored for other types.
SAFEARRAY* SafeArrayCreateEx(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound, PVOID pvExtra);
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
SAFEARRAY* SafeArrayCreateVectorEx(VARTYPE vt, LONG lLbound, ULONG cElements, PVOID pvExtra);
// Frees the elements and the array; S_OK for null. DISP_E_ARRAYISLOCKED
// while the data is locked (nothing is freed then).
HRESULT SafeArrayDestroy(SAFEARRAY* psa);
// A deep copy into *ppsaOut (null on failure). E_INVALIDARG for null
// arguments, E_OUTOFMEMORY.
HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);
// Locks the array and hands out its data; every successful call needs one
// SafeArrayUnaccessData. E_INVALIDARG for null arguments; E_UNEXPECTED when
// the data is not locked (Unaccess) or locked too often.
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
HRESULT SafeArrayLock(SAFEARRAY* psa);
HRESULT SafeArrayUnlock(SAFEARRAY* psa);
// Bounds of dimension nDim (1 = leftmost). E_INVALIDARG for null arguments,
// DISP_E_BADINDEX for a dimension the array does not have. An empty
// dimension has an upper bound one below its lower bound.
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
UINT SafeArrayGetDim(SAFEARRAY* psa);
UINT SafeArrayGetElemsize(SAFEARRAY* psa);
HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);
// The record description of a VT_RECORD array (a new reference).
// E_INVALIDARG for null arguments or an array of another type.
HRESULT SafeArrayGetRecordInfo(SAFEARRAY* psa, IRecordInfo** prinfo);
