#include "platform/com/dispatch.h"

#include <cstring>

#include "platform/com/errorinfo.h"

namespace platform::com {

namespace {

char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool SameName(const char16_t* a, const char16_t* b) {
  for (;; ++a, ++b) {
    if (Lower(*a) != Lower(*b)) return false;
    if (*a == 0) return true;
  }
}

// Bytes of the value behind a VT_BYREF pointer of base type `vt`; 0 for a
// type that arguments do not carry by reference.
std::size_t ByRefSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
    case VT_I8: case VT_UI8: case VT_R8: case VT_DATE: case VT_CY: return 8;
    case VT_BSTR: case VT_UNKNOWN: case VT_DISPATCH: return sizeof(void*);
    default: return 0;
  }
}

// A copy of a record argument of record `record` into `out`.
HRESULT CopyRecord(const VARIANT* source, REFGUID record, VARIANT* out) {
  if ((source->vt & ~VT_BYREF) != VT_RECORD || source->pRecInfo == nullptr || source->pvRecord == nullptr) {
    return DISP_E_TYPEMISMATCH;
  }
  GUID guid{};
  if (FAILED(source->pRecInfo->GetGuid(&guid)) || guid != record) return DISP_E_TYPEMISMATCH;
  VARIANT byValue = *source;
  byValue.vt = VT_RECORD;
  return VariantCopy(out, &byValue);
}

// Converts one argument to `vt` into `out` (which owns the result).
HRESULT ConvertArgument(const VARIANT* source, VARTYPE vt, REFGUID record, VARIANT* out) {
  // One level of VARIANT by reference, as automation defines it; a chain of
  // them (which may loop back on itself) is no argument.
  if (source->vt == (VT_BYREF | VT_VARIANT)) {
    source = source->pvarVal;
    if (source == nullptr || source->vt == (VT_BYREF | VT_VARIANT)) return DISP_E_TYPEMISMATCH;
  }
  if (vt == VT_RECORD) return CopyRecord(source, record, out);
  VARIANT byValue;
  if ((source->vt & VT_BYREF) != 0 && (source->vt & VT_ARRAY) == 0) {
    // A view of the referenced value; the conversion below copies it, so
    // the view itself owns nothing.
    const VARTYPE base = static_cast<VARTYPE>(source->vt & ~VT_BYREF);
    const std::size_t size = ByRefSize(base);
    if (size == 0 || source->byref == nullptr) return DISP_E_TYPEMISMATCH;
    VariantInit(&byValue);
    std::memcpy(&byValue.llVal, source->byref, size);
    byValue.vt = base;
    source = &byValue;
  }
  if (vt == VT_VARIANT) return VariantCopy(out, source);
  const HRESULT hr = VariantChangeType(out, source, 0, vt);
  if (SUCCEEDED(hr) || hr == E_OUTOFMEMORY || hr == DISP_E_OVERFLOW) return hr;
  return DISP_E_TYPEMISMATCH;
}

void FillException(EXCEPINFO* excep, HRESULT hr) {
  std::memset(excep, 0, sizeof *excep);
  excep->scode = hr;
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) == S_OK && info != nullptr) {
    info->GetSource(&excep->bstrSource);
    info->GetDescription(&excep->bstrDescription);
    info->GetHelpFile(&excep->bstrHelpFile);
    info->GetHelpContext(&excep->dwHelpContext);
    info->Release();
  }
}

}  // namespace

DispatchTable::DispatchTable(std::initializer_list<DispatchMember> members) {
  DISPID next = kFirstDispid;
  for (const DispatchMember& member : members) {
    DISPID id = next++;
    for (const Entry& earlier : m_entries) {
      if (earlier.member.kind != member.kind && SameName(earlier.member.name, member.name)) {
        id = earlier.id;
        break;
      }
    }
    m_entries.push_back(Entry{member, id});
  }
}

DISPID DispatchTable::IdOf(const char16_t* name) const {
  if (name == nullptr) return DISPID_UNKNOWN;
  for (const Entry& entry : m_entries) {
    if (SameName(entry.member.name, name)) return entry.id;
  }
  return DISPID_UNKNOWN;
}

HRESULT DispatchTable::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, DISPID* ids) const {
  if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  if (names == nullptr || ids == nullptr || count == 0) return E_INVALIDARG;
  for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  ids[0] = IdOf(names[0]);
  if (ids[0] == DISPID_UNKNOWN || count > 1) return DISP_E_UNKNOWNNAME;
  return S_OK;
}

HRESULT DispatchTable::Invoke(void* itf, DISPID id, REFIID riid, WORD flags, DISPPARAMS* params, VARIANT* result,
                              EXCEPINFO* excep, UINT* argErr) const {
  if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  if (params == nullptr || (params->cArgs > 0 && params->rgvarg == nullptr) ||
      (params->cNamedArgs > 0 && params->rgdispidNamedArgs == nullptr)) {
    return E_INVALIDARG;
  }
  // A method may be called as a property get, as scripting clients do; the
  // method is preferred when both match.
  const Entry* found = nullptr;
  for (const WORD kind : {DISPATCH_METHOD, DISPATCH_PROPERTYGET, DISPATCH_PROPERTYPUT}) {
    if ((flags & kind) == 0) continue;
    for (const Entry& entry : m_entries) {
      if (entry.id == id && entry.member.kind == kind) {
        found = &entry;
        break;
      }
    }
    if (found != nullptr) break;
  }
  if (found == nullptr) return DISP_E_MEMBERNOTFOUND;
  const DispatchMember& member = found->member;

  const bool putValue = member.kind == DISPATCH_PROPERTYPUT && params->cNamedArgs == 1 &&
                        params->rgdispidNamedArgs[0] == DISPID_PROPERTYPUT;
  if (params->cNamedArgs > 0 && !putValue) return DISP_E_NONAMEDARGS;
  if (params->cArgs != member.argTypes.size()) return DISP_E_BADPARAMCOUNT;

  // The members index the converted arguments as an array of VARIANT.
  static_assert(sizeof(CComVariant) == sizeof(VARIANT));
  std::vector<CComVariant> args(params->cArgs);
  for (UINT i = 0; i < params->cArgs; ++i) {
    const UINT position = params->cArgs - 1 - i;  // rgvarg holds the arguments right to left
    const HRESULT hr = ConvertArgument(&params->rgvarg[position], member.argTypes[i], member.argRecords[i], &args[i]);
    if (FAILED(hr)) {
      if (argErr != nullptr && hr != E_OUTOFMEMORY) *argErr = position;
      return hr;
    }
  }

  CComVariant value;
  const HRESULT hr = member.call(itf, args.data(), &value);
  if (FAILED(hr)) {
    if (excep == nullptr) return hr;
    FillException(excep, hr);
    return DISP_E_EXCEPTION;
  }
  if (member.resultType != VT_EMPTY && member.resultType != VT_VARIANT) value.vt = member.resultType;
  if (result != nullptr && member.resultType != VT_EMPTY) {
    *static_cast<VARIANT*>(result) = value;
    VariantInit(&value);
  }
  return S_OK;
}

}  // namespace platform::com
