// _com_error: the COM error object that conversions and the XML wrappers
// throw, with its HRESULT and the thread's error object at the time.
#pragma once

#include <string>

#include "platform/com/bstr.h"
#include "platform/com/errorinfo.h"

class _com_error {
 public:
  // Takes over one reference on `info` unless `addRef` asks for a new one.
  explicit _com_error(HRESULT hr, IErrorInfo* info = nullptr, bool addRef = false);
  _com_error(const _com_error& other);
  _com_error& operator=(const _com_error& other);
  ~_com_error();

  HRESULT Error() const { return m_hr; }
  IErrorInfo* ErrorInfo() const;  // a new reference, or null
  // The system message for the HRESULT, or "IDispatch error #n" for the
  // codes 0x80040201..0x8004FFFF, or "Unknown error 0x%0lX". Computed once.
  const char16_t* ErrorMessage() const;
  _bstr_t Source() const;
  _bstr_t Description() const;

 private:
  HRESULT m_hr;
  IErrorInfo* m_info;
  mutable std::u16string m_message;
  mutable bool m_haveMessage = false;
};

// Throws _com_error with the thread's error object, as the compiler-support
// wrappers do for a failed call.
[[noreturn]] void _com_issue_error(HRESULT hr);
[[noreturn]] void _com_issue_errorex(HRESULT hr, IUnknown* source, REFIID iid);

namespace platform::com {
// The system's message for an HRESULT, without a trailing line end; false
// when the system table has none.
bool SystemMessage(HRESULT hr, std::u16string& message);
}  // namespace platform::com
