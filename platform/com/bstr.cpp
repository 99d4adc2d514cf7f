/*
 * Allocates, measures and frees BSTRs, whose pointer addresses the characters and not the start of
 * the heap block. Allocate writes the length prefix that the length functions read back, and
 * SysFreeString steps back over it, so these functions accept only null or pointers made here.
 */
#include "platform/com/bstr.h"

#include <cstdlib>
#include <cstring>

#include "platform/com/unicode.h"

namespace {

// The byte length lives in the four bytes before the characters.
BSTR Allocate(UINT byteLength) {
  auto* block = static_cast<char*>(std::malloc(sizeof(std::uint32_t) + byteLength + sizeof(OLECHAR) + 1));
  if (block == nullptr) return nullptr;
  const std::uint32_t length = byteLength;
  std::memcpy(block, &length, sizeof length);
  char* text = block + sizeof length;
  text[byteLength] = 0;
  text[byteLength + 1] = 0;
  // An odd length needs a third zero byte: with 3 bytes of content, bytes 3 to 5 are cleared, so
  // the aligned character at offset 4 is zero.
  if (byteLength % 2 != 0) text[byteLength + 2] = 0;
  return reinterpret_cast<BSTR>(text);
}

}  // namespace

BSTR SysAllocString(const OLECHAR* text) {
  if (text == nullptr) return nullptr;
  return SysAllocStringLen(text, static_cast<UINT>(platform::com::WideLength(text)));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  // The limit keeps the multiplication by the character size within 32 bits.
  if (length > 0x7FFFFFF0u / sizeof(OLECHAR)) return nullptr;
  BSTR s = Allocate(length * sizeof(OLECHAR));
  if (s == nullptr) return nullptr;
  if (text != nullptr) {
    std::memcpy(s, text, length * sizeof(OLECHAR));
  } else {
    std::memset(s, 0, length * sizeof(OLECHAR));
  }
  return s;
}

BSTR SysAllocStringByteLen(LPCSTR bytes, UINT byteLength) {
  if (byteLength > 0x7FFFFFF0u) return nullptr;
  BSTR s = Allocate(byteLength);
  if (s == nullptr) return nullptr;
  if (bytes != nullptr) std::memcpy(s, bytes, byteLength);
  return s;
}

BOOL SysReAllocString(BSTR* old, const OLECHAR* text) {
  if (old == nullptr) return FALSE;
  // Copying before freeing lets `text` point into *old and leaves *old untouched when allocation
  // fails. A null `text` sets *old to null and succeeds.
  BSTR copy = SysAllocString(text);
  if (copy == nullptr && text != nullptr) return FALSE;
  SysFreeString(*old);
  *old = copy;
  return TRUE;
}

void SysFreeString(BSTR text) {
  if (text != nullptr) std::free(reinterpret_cast<char*>(text) - sizeof(std::uint32_t));
}

UINT SysStringByteLen(BSTR text) {
  if (text == nullptr) return 0;
  std::uint32_t length;
  std::memcpy(&length, reinterpret_cast<char*>(text) - sizeof length, sizeof length);
  return length;
}

// An odd byte length rounds down: 5 bytes count as 2 characters.
UINT SysStringLen(BSTR text) { return SysStringByteLen(text) / sizeof(OLECHAR); }

HRESULT CComBSTR::Append(std::u16string_view text) {
  const UINT old = Length();
  BSTR joined = SysAllocStringLen(nullptr, old + static_cast<UINT>(text.size()));
  if (joined == nullptr) return E_OUTOFMEMORY;
  if (old != 0) std::memcpy(joined, m_str, old * sizeof(OLECHAR));
  if (!text.empty()) std::memcpy(joined + old, text.data(), text.size() * sizeof(OLECHAR));
  // The old text is freed only now, so `text` may be a view of this same string.
  Attach(joined);
  return S_OK;
}
