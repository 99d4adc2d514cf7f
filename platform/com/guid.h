// GUIDs and their braced text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
#pragma once

#include <string>

#include "platform/com/winerror.h"

struct GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];

  friend constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i) {
      if (a.Data4[i] != b.Data4[i]) return false;
    }
    return true;
  }
  friend constexpr bool operator<(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1) return a.Data1 < b.Data1;
    if (a.Data2 != b.Data2) return a.Data2 < b.Data2;
    if (a.Data3 != b.Data3) return a.Data3 < b.Data3;
    for (int i = 0; i < 8; ++i) {
      if (a.Data4[i] != b.Data4[i]) return a.Data4[i] < b.Data4[i];
    }
    return false;
  }
};

using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

namespace platform::com::internal {
constexpr int HexValue(char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}
constexpr std::uint32_t HexField(const char* s, int digits) {
  std::uint32_t v = 0;
  for (int i = 0; i < digits; ++i) v = v * 16 + static_cast<std::uint32_t>(HexValue(s[i]));
  return v;
}
}  // namespace platform::com::internal

// A GUID from its unbraced text "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", at
// compile time: for the interface, class and library identities.
constexpr GUID MakeGuid(const char (&t)[37]) {
  using platform::com::internal::HexField;
  GUID g{HexField(t, 8), static_cast<WORD>(HexField(t + 9, 4)),
         static_cast<WORD>(HexField(t + 14, 4)), {}};
  g.Data4[0] = static_cast<BYTE>(HexField(t + 19, 2));
  g.Data4[1] = static_cast<BYTE>(HexField(t + 21, 2));
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<BYTE>(HexField(t + 24 + 2 * i, 2));
  return g;
}

inline constexpr GUID GUID_NULL{};

inline bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
inline bool IsEqualIID(REFIID a, REFIID b) { return a == b; }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return a == b; }

// Writes the braced upper-case text of `g` into `buffer` (capacity `cch`
// characters). Returns the characters written including the terminator,
// 39, or 0 when the buffer is too small (nothing is written then).
int StringFromGUID2(REFGUID g, LPOLESTR buffer, int cch);
// Allocates the braced text with CoTaskMemAlloc; the caller frees it with
// CoTaskMemFree. E_OUTOFMEMORY when the allocation fails.
HRESULT StringFromIID(REFIID iid, LPOLESTR* text);
HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text);
// Parses a braced GUID text. Bad text gives CO_E_CLASSSTRING (IIDFromString:
// E_INVALIDARG) and sets *out to GUID_NULL.
HRESULT CLSIDFromString(LPCOLESTR text, CLSID* out);
HRESULT IIDFromString(LPCOLESTR text, IID* out);
// A new random GUID (version 4) from the kernel's random source.
HRESULT CoCreateGuid(GUID* out);

namespace platform::com {
// The braced text of a GUID.
std::u16string GuidText(REFGUID g);
// Parses braced text (unbraced is accepted too); GUID_NULL when it is bad.
GUID GuidFromText(const std::u16string& text);
}  // namespace platform::com
