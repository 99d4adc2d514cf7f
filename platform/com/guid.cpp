/*
 * Converts GUIDs to and from text and makes random ones. Parsing goes through one helper, which
 * takes 36 bare characters or 38 with braces and checks them before MakeGuid computes the value,
 * because MakeGuid itself rejects nothing. The public parsers share that helper and differ in the
 * error they return. The allocating and std::u16string formatters both rely on StringFromGUID2 for
 * the text.
 */
#include "platform/com/guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/com/memory.h"

namespace {

bool ParseGuid(const char16_t* text, GUID* out) {
  if (text == nullptr) return false;
  // The count stops at 40, which is enough to tell an overlong text from the two accepted lengths.
  std::size_t n = 0;
  while (text[n] != 0 && n < 40) ++n;
  const char16_t* s = text;
  if (n == 38) {
    if (s[0] != u'{' || s[37] != u'}') return false;
    ++s;
  } else if (n != 36) {
    return false;
  }
  char narrow[37];
  for (int i = 0; i < 36; ++i) {
    // Tested before the cast: narrowing U+0130 would give 0x30, the digit '0', and let it pass.
    if (s[i] > 0x7F) return false;
    narrow[i] = static_cast<char>(s[i]);
  }
  narrow[36] = 0;
  for (int i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? narrow[i] != '-' : platform::com::internal::HexValue(narrow[i]) < 0) return false;
  }
  *out = MakeGuid(narrow);
  return true;
}

}  // namespace

int StringFromGUID2(REFGUID g, LPOLESTR buffer, int cch) {
  if (buffer == nullptr || cch < 39) return 0;
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  for (int i = 0; i < 39; ++i) buffer[i] = static_cast<char16_t>(text[i]);
  return 39;
}

HRESULT StringFromIID(REFIID iid, LPOLESTR* text) {
  if (text == nullptr) return E_INVALIDARG;
  *text = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(OLECHAR)));
  if (*text == nullptr) return E_OUTOFMEMORY;
  StringFromGUID2(iid, *text, 39);
  return S_OK;
}

HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text) { return StringFromIID(clsid, text); }

HRESULT CLSIDFromString(LPCOLESTR text, CLSID* out) {
  if (out == nullptr) return E_INVALIDARG;
  if (!ParseGuid(text, out)) {
    *out = GUID_NULL;
    return CO_E_CLASSSTRING;
  }
  return S_OK;
}

HRESULT IIDFromString(LPCOLESTR text, IID* out) {
  if (out == nullptr) return E_INVALIDARG;
  if (!ParseGuid(text, out)) {
    *out = GUID_NULL;
    return E_INVALIDARG;
  }
  return S_OK;
}

HRESULT CoCreateGuid(GUID* out) {
  if (out == nullptr) return E_INVALIDARG;
  BYTE bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      // A signal interrupted the call before it delivered bytes, so it is tried again; a short
      // read just advances `got`.
      if (errno == EINTR) continue;
      return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
    }
    got += static_cast<std::size_t>(n);
  }
  GUID g;
  std::memcpy(&g.Data1, bytes, 4);
  std::memcpy(&g.Data2, bytes + 4, 2);
  std::memcpy(&g.Data3, bytes + 6, 2);
  std::memcpy(g.Data4, bytes + 8, 8);
  // The top four bits are replaced: 0xABCD becomes 0x4BCD.
  g.Data3 = static_cast<WORD>((g.Data3 & 0x0FFF) | 0x4000);  // version 4
  // The top two bits become binary 10: 0xFF turns into 0xBF.
  g.Data4[0] = static_cast<BYTE>((g.Data4[0] & 0x3F) | 0x80);  // RFC 4122 variant
  *out = g;
  return S_OK;
}

namespace platform::com {

std::u16string GuidText(REFGUID g) {
  char16_t buffer[40];
  StringFromGUID2(g, buffer, 40);
  // 38 characters, without the terminator.
  return std::u16string(buffer, 38);
}

GUID GuidFromText(const std::u16string& text) {
  GUID g;
  return ParseGuid(text.c_str(), &g) ? g : GUID_NULL;
}

}  // namespace platform::com
