/*
 * Manages what a VARIANT owns and converts it between types. The type tag decides what
 * VariantClear gives up and what VariantCopy duplicates; VT_BYREF values are borrowed, so they are
 * neither freed nor duplicated. Scalar conversions go through one double: the source is read or
 * parsed into it, then rounded, range-checked or formatted for the target. Copy and conversion
 * build their result in a local VARIANT and clear the destination last.
 */
#include "platform/com/variant.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "platform/com/dispatch.h"
#include "platform/com/record_info.h"
#include "platform/com/safearray.h"
#include "platform/com/unicode.h"

// Overwrites without freeing, so it suits raw memory or a value whose contents are already
// released; a live value needs VariantClear.
void VariantInit(VARIANT* v) {
  v->vt = VT_EMPTY;
  v->wReserved1 = v->wReserved2 = v->wReserved3 = 0;
  v->llVal = 0;
}

HRESULT VariantClear(VARIANT* v) {
  if (v == nullptr) return E_INVALIDARG;
  if ((v->vt & VT_BYREF) == 0) {
    switch (v->vt) {
      case VT_BSTR:
        SysFreeString(v->bstrVal);
        break;
      case VT_UNKNOWN:
      case VT_DISPATCH:
        if (v->punkVal != nullptr) v->punkVal->Release();
        break;
      case VT_RECORD:
        if (v->pRecInfo != nullptr) {
          // The record is destroyed through its description, so the reference on the description
          // has to be released second.
          v->pRecInfo->RecordDestroy(v->pvRecord);
          v->pRecInfo->Release();
        }
        break;
      default:
        // Array tags combine VT_ARRAY with an element type and so match no case above. If the
        // array is locked, the destroy fails and the variant keeps its tag and pointer, ready to
        // be cleared after unlocking.
        if ((v->vt & VT_ARRAY) != 0) {
          if (const HRESULT hr = SafeArrayDestroy(v->parray); FAILED(hr)) return hr;
        }
        break;
    }
  }
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* source) {
  if (dest == nullptr || source == nullptr) return E_INVALIDARG;
  if (dest == source) return S_OK;
  // This bitwise copy is enough for scalars and borrowed values. The branches below duplicate
  // owned data or add a reference; null pointers are carried over as they are.
  VARIANT copy = *source;
  if ((source->vt & VT_BYREF) == 0) {
    if (source->vt == VT_BSTR && source->bstrVal != nullptr) {
      // The length comes from the BSTR itself, so embedded zero characters are copied too.
      copy.bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
      if (copy.bstrVal == nullptr) return E_OUTOFMEMORY;
    } else if ((source->vt == VT_UNKNOWN || source->vt == VT_DISPATCH) && source->punkVal != nullptr) {
      source->punkVal->AddRef();
    } else if ((source->vt & VT_ARRAY) != 0 && source->parray != nullptr) {
      if (const HRESULT hr = SafeArrayCopy(source->parray, &copy.parray); FAILED(hr)) return hr;
    } else if (source->vt == VT_RECORD && source->pRecInfo != nullptr && source->pvRecord != nullptr) {
      copy.pvRecord = source->pRecInfo->RecordCreate();
      if (copy.pvRecord == nullptr) return E_OUTOFMEMORY;
      if (const HRESULT hr = source->pRecInfo->RecordCopy(source->pvRecord, copy.pvRecord); FAILED(hr)) {
        // No variant owns the new record yet, so it would leak if it were not destroyed here.
        source->pRecInfo->RecordDestroy(copy.pvRecord);
        return hr;
      }
      source->pRecInfo->AddRef();
    } else if (source->vt == VT_RECORD && source->pRecInfo != nullptr) {
      source->pRecInfo->AddRef();
    }
  }
  // Source is not read after this point, so it may lie inside something dest owns, such as an
  // element of its array.
  VariantClear(dest);
  *dest = copy;
  return S_OK;
}

namespace {

// The value of a numeric or boolean variant as a double; false for others.
bool NumericValue(const VARIANT& v, double& out) {
  switch (v.vt) {
    case VT_EMPTY: out = 0; return true;
    case VT_I1: out = v.cVal; return true;
    case VT_UI1: out = v.bVal; return true;
    case VT_I2: out = v.iVal; return true;
    case VT_UI2: out = v.uiVal; return true;
    case VT_I4: out = v.lVal; return true;
    case VT_UI4: out = v.ulVal; return true;
    case VT_INT: out = v.intVal; return true;
    case VT_UINT: out = v.uintVal; return true;
    case VT_I8: out = static_cast<double>(v.llVal); return true;
    case VT_UI8: out = static_cast<double>(v.ullVal); return true;
    case VT_R4: out = v.fltVal; return true;
    case VT_R8: out = v.dblVal; return true;
    case VT_DATE: out = v.date; return true;
    // Any nonzero boolVal counts as -1, the value of VARIANT_TRUE, so true converted to VT_I4 is
    // -1.
    case VT_BOOL: out = v.boolVal != 0 ? -1 : 0; return true;
    default: return false;
  }
}

HRESULT ParseNumber(BSTR text, double& out) {
  const std::string narrow = platform::com::Utf16ToUtf8(std::u16string_view(text == nullptr ? u"" : text, SysStringLen(text)));
  if (narrow.empty()) return DISP_E_TYPEMISMATCH;
  char* end = nullptr;
  errno = 0;
  out = std::strtod(narrow.c_str(), &end);
  while (end != nullptr && (*end == ' ' || *end == '\t')) ++end;
  // Trailing blanks and tabs are already skipped, so "12 " passes while "12x" is a mismatch.
  if (end == narrow.c_str() || *end != 0) return DISP_E_TYPEMISMATCH;
  // Well-formed text can still exceed a double: "1e999" is reported as an overflow, not as a
  // mismatch.
  if (errno == ERANGE) return DISP_E_OVERFLOW;
  return S_OK;
}

template <class T>
HRESULT ToInteger(double value, T& out) {
  const double rounded = std::nearbyint(value);  // banker's rounding, as OLE does
  // The range as [min, 2^digits): both ends are exact doubles, whereas the
  // maximum of a 64-bit type rounds up to 2^63 (2^64), which does not fit.
  const double end = std::ldexp(1.0, std::numeric_limits<T>::digits);
  // The negated form also refuses NaN, for which both comparisons are false. For VT_UI1 the end is
  // 2^8 = 256: 255.4 rounds to 255 and fits, 255.5 rounds to 256 and overflows.
  if (!(rounded >= static_cast<double>(std::numeric_limits<T>::min()) && rounded < end)) {
    return DISP_E_OVERFLOW;
  }
  out = static_cast<T>(rounded);
  return S_OK;
}

std::u16string NumberText(const VARIANT& v, double value) {
  char text[64];
  if (v.vt == VT_R4 || v.vt == VT_R8 || v.vt == VT_DATE) {
    // Fifteen significant digits hide the binary tail of a double: the sum of 0.1 and 0.2 prints
    // as 0.3.
    std::snprintf(text, sizeof text, "%.15g", value);
  } else if (v.vt == VT_I8) {
    // Printed from the integer member because a double is exact only up to 2^53: 9007199254740993
    // would come out as 9007199254740992.
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(v.llVal));
  } else if (v.vt == VT_UI8) {
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(v.ullVal));
  } else if (v.vt == VT_BOOL) {
    return v.boolVal != 0 ? u"True" : u"False";
  } else {
    std::snprintf(text, sizeof text, "%.0f", value);
  }
  return platform::com::Utf8ToUtf16(text);
}

}  // namespace

HRESULT VariantChangeType(VARIANT* dest, const VARIANT* source, USHORT /*flags*/, VARTYPE vt) {
  if (dest == nullptr || source == nullptr) return E_INVALIDARG;
  // Tested before the refusal below, so arrays and by-reference values can still be copied under
  // their own type.
  if (source->vt == vt) return VariantCopy(dest, source);
  if ((source->vt & (VT_BYREF | VT_ARRAY)) != 0) return DISP_E_TYPEMISMATCH;
  if ((source->vt == VT_UNKNOWN || source->vt == VT_DISPATCH) && (vt == VT_UNKNOWN || vt == VT_DISPATCH)) {
    // Between the two interface types by QueryInterface; a null pointer
    // stays null.
    VARIANT result;
    VariantInit(&result);
    result.vt = vt;
    if (source->punkVal != nullptr) {
      void* itf = nullptr;
      const HRESULT hr = source->punkVal->QueryInterface(vt == VT_DISPATCH ? uuidof<IDispatch>() : IID_IUnknown, &itf);
      if (FAILED(hr)) return hr;
      // QueryInterface has already added the reference that result now holds, so no AddRef
      // follows.
      result.punkVal = static_cast<IUnknown*>(itf);
    }
    VariantClear(dest);
    *dest = result;
    return S_OK;
  }
  VARIANT result;
  VariantInit(&result);
  result.vt = vt;
  double value = 0;
  if (source->vt == VT_BSTR) {
    if (vt == VT_BOOL) {
      const std::u16string_view t(source->bstrVal == nullptr ? u"" : source->bstrVal, SysStringLen(source->bstrVal));
      // Only these exact spellings count as words. Other text must be a number: "5" gives true,
      // "0" gives false and "yes" is a mismatch.
      if (t == u"True" || t == u"true" || t == u"#TRUE#") {
        value = -1;
      } else if (t == u"False" || t == u"false" || t == u"#FALSE#") {
        value = 0;
      } else if (const HRESULT hr = ParseNumber(source->bstrVal, value); FAILED(hr)) {
        return hr;
      }
    } else if (vt != VT_BSTR) {
      if (const HRESULT hr = ParseNumber(source->bstrVal, value); FAILED(hr)) return hr;
    }
  } else if (source->vt == VT_NULL) {
    return DISP_E_TYPEMISMATCH;
  } else if (!NumericValue(*source, value)) {
    return DISP_E_TYPEMISMATCH;
  }
  HRESULT hr = S_OK;
  switch (vt) {
    case VT_I1: hr = ToInteger(value, result.cVal); break;
    case VT_UI1: hr = ToInteger(value, result.bVal); break;
    case VT_I2: hr = ToInteger(value, result.iVal); break;
    case VT_UI2: hr = ToInteger(value, result.uiVal); break;
    case VT_I4: hr = ToInteger(value, result.lVal); break;
    case VT_UI4: hr = ToInteger(value, result.ulVal); break;
    case VT_INT: hr = ToInteger(value, result.intVal); break;
    case VT_UINT: hr = ToInteger(value, result.uintVal); break;
    case VT_I8: hr = ToInteger(value, result.llVal); break;
    case VT_R4: result.fltVal = static_cast<float>(value); break;
    case VT_R8: result.dblVal = value; break;
    case VT_DATE: result.date = value; break;
    case VT_BOOL: result.boolVal = value != 0 ? VARIANT_TRUE : VARIANT_FALSE; break;
    case VT_BSTR: {
      const std::u16string text = NumberText(*source, value);
      result.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
      if (result.bstrVal == nullptr) return E_OUTOFMEMORY;
      break;
    }
    default:
      // Result owns nothing yet, so it can be dropped without clearing.
      return DISP_E_TYPEMISMATCH;
  }
  if (FAILED(hr)) return hr;
  // The source is fully converted by now, so dest may be the same variant and change its type in
  // place.
  VariantClear(dest);
  *dest = result;
  return S_OK;
}
