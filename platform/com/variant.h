// VARIANT: the tagged value of automation calls, in the subset that the
// server's interfaces carry.
#pragma once

#include <utility>

#include "platform/com/bstr.h"
#include "platform/com/unknown.h"

struct IDispatch;
struct IRecordInfo;
struct SAFEARRAY;

using VARTYPE = USHORT;
enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_VOID = 24,
  VT_HRESULT = 25,
  VT_RECORD = 36,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_TYPEMASK = 0x0FFF,
};

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    LONG lVal;
    BYTE bVal;
    SHORT iVal;
    FLOAT fltVal;
    DOUBLE dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    DATE date;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    SAFEARRAY* parray;
    CHAR cVal;
    USHORT uiVal;
    ULONG ulVal;
    ULONGLONG ullVal;
    INT intVal;
    UINT uintVal;
    LONG* plVal;
    SHORT* piVal;
    DOUBLE* pdblVal;
    VARIANT_BOOL* pboolVal;
    BSTR* pbstrVal;
    VARIANT* pvarVal;
    PVOID byref;
    struct {
      PVOID pvRecord;
      IRecordInfo* pRecInfo;
    };
  };
};
using VARIANTARG = VARIANT;

void VariantInit(VARIANT* v);
// Frees what the variant owns (BSTR, interface reference, array, record)
// and makes it VT_EMPTY. A VT_RECORD variant owns its record, which its
// IRecordInfo created (RecordCreate) and destroys here. The array's error
// (DISP_E_ARRAYISLOCKED) leaves the variant as it was.
HRESULT VariantClear(VARIANT* v);
// Deep copy into `dest`, which is cleared first: arrays by SafeArrayCopy,
// records into a new record of the same IRecordInfo.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* source);
// Converts between the scalar types, BSTR and VT_BOOL, and between
// VT_UNKNOWN and VT_DISPATCH by QueryInterface (its error when the object
// lacks the interface). DISP_E_TYPEMISMATCH when the value has no such
// form, DISP_E_OVERFLOW when it does not fit.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* source, USHORT flags, VARTYPE vt);

// Owns one VARIANT, as ATL's CComVariant does.
class CComVariant : public VARIANT {
 public:
  CComVariant() { VariantInit(this); }
  CComVariant(const CComVariant& other) : CComVariant() { VariantCopy(this, &other); }
  CComVariant(const VARIANT& other) : CComVariant() { VariantCopy(this, &other); }  // NOLINT
  CComVariant(LONG value) : CComVariant() { vt = VT_I4, lVal = value; }             // NOLINT
  CComVariant(SHORT value) : CComVariant() { vt = VT_I2, iVal = value; }            // NOLINT
  CComVariant(double value) : CComVariant() { vt = VT_R8, dblVal = value; }         // NOLINT
  CComVariant(bool value) : CComVariant() {                                         // NOLINT
    vt = VT_BOOL, boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  }
  CComVariant(const OLECHAR* text) : CComVariant() {  // NOLINT
    vt = VT_BSTR, bstrVal = SysAllocString(text == nullptr ? u"" : text);
  }
  ~CComVariant() { VariantClear(this); }
  CComVariant& operator=(const CComVariant& other) {
    if (this != &other) VariantCopy(this, &other);
    return *this;
  }
  HRESULT ChangeType(VARTYPE type) { return VariantChangeType(this, this, 0, type); }
  void Clear() { VariantClear(this); }
};
