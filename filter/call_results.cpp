#include "filter/call_results.h"

#include "platform/com/bstr.h"
#include "platform/com/com_error.h"

namespace filter {

BSTR NewBstr(const CStringW& text) {
  BSTR copy = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (copy == nullptr) throw _com_error(E_OUTOFMEMORY);
  return copy;
}

BSTR DecryptedBstr(CColumnCrypto& crypto, const char* cipher) {
  CStringW text;
  return NewBstr(crypto.DecryptStr(text, cipher));
}

}  // namespace filter
