// BSTR: length-prefixed UTF-16 text. The 32-bit byte length stands before
// the characters and a zero character after them. A null BSTR is the empty
// text to every function here.
#pragma once

#include <string>
#include <string_view>
#include <memory>
#include <utility>

#include "platform/com/winerror.h"

BSTR SysAllocString(const OLECHAR* text);
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);  // text may be null
BSTR SysAllocStringByteLen(LPCSTR bytes, UINT byteLength);
// Replaces *old with a copy of `text`; FALSE when the allocation fails.
BOOL SysReAllocString(BSTR* old, const OLECHAR* text);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);
UINT SysStringByteLen(BSTR text);

// Owns one BSTR, as ATL's CComBSTR does.
class CComBSTR {
 public:
  CComBSTR() = default;
  CComBSTR(const OLECHAR* text) : m_str(text == nullptr ? nullptr : SysAllocString(text)) {}  // NOLINT
  CComBSTR(std::u16string_view text)  // NOLINT
      : m_str(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
  CComBSTR(const CComBSTR& other) : m_str(other.Copy()) {}
  CComBSTR(CComBSTR&& other) noexcept : m_str(std::exchange(other.m_str, nullptr)) {}
  ~CComBSTR() { SysFreeString(m_str); }
  CComBSTR& operator=(const CComBSTR& other) {
    if (this != std::addressof(other)) Attach(other.Copy());
    return *this;
  }
  CComBSTR& operator=(CComBSTR&& other) noexcept {
    if (this != std::addressof(other)) Attach(std::exchange(other.m_str, nullptr));
    return *this;
  }
  CComBSTR& operator=(const OLECHAR* text) {
    Attach(text == nullptr ? nullptr : SysAllocString(text));
    return *this;
  }

  UINT Length() const { return SysStringLen(m_str); }
  BSTR Copy() const { return m_str == nullptr ? nullptr : SysAllocStringLen(m_str, Length()); }
  HRESULT CopyTo(BSTR* out) const {
    if (out == nullptr) return E_POINTER;
    *out = Copy();
    return (*out == nullptr && m_str != nullptr) ? E_OUTOFMEMORY : S_OK;
  }
  void Attach(BSTR other) {
    if (other != m_str) SysFreeString(m_str);
    m_str = other;
  }
  BSTR Detach() { return std::exchange(m_str, nullptr); }
  void Empty() { Attach(nullptr); }
  HRESULT Append(std::u16string_view text);
  // The address of the BSTR, for out arguments; the BSTR must be empty.
  BSTR* operator&() { return &m_str; }
  operator BSTR() const { return m_str; }  // NOLINT: implicit as in ATL
  std::u16string_view View() const { return {m_str == nullptr ? u"" : m_str, Length()}; }

  BSTR m_str = nullptr;
};

// The compiler-support BSTR wrapper. Copies are deep.
class _bstr_t {
 public:
  _bstr_t() = default;
  _bstr_t(const OLECHAR* text) : m_str(text) {}  // NOLINT
  // Takes `text` over when `copy` is false, as _bstr_t(BSTR, false) does.
  _bstr_t(BSTR text, bool copy) {
    if (copy) {
      m_str = text;
    } else {
      m_str.Attach(text);
    }
  }
  UINT length() const { return m_str.Length(); }
  operator const OLECHAR*() const { return m_str.m_str; }  // NOLINT
  BSTR GetBSTR() const { return m_str.m_str; }
  BSTR copy() const { return m_str.Copy(); }
  bool operator!() const { return m_str.m_str == nullptr; }

 private:
  CComBSTR m_str;
};
