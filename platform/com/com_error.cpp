/*
 * Carries a failed HRESULT as a C++ exception, together with the COM error info object that may
 * describe it. The two issue functions fetch the pending error info and throw; a handler then
 * reads the message, source and description from the _com_error. Each _com_error holds its own
 * reference to the info object, so copies and assignments adjust the count. The message text is
 * made on first request and kept in the object.
 */
#include "platform/com/com_error.h"

#include <cstdio>

#include "platform/com/unicode.h"

namespace platform::com {

namespace {
struct MessageEntry {
  HRESULT hr;
  const char* text;
};

// The messages of the system table for the results that this system raises.
constexpr MessageEntry kMessages[] = {
    {S_OK, "The operation completed successfully."},
    {S_FALSE, "Incorrect function."},
    {E_NOTIMPL, "Not implemented"},
    {E_NOINTERFACE, "No such interface supported"},
    {E_POINTER, "Invalid pointer"},
    {E_ABORT, "Operation aborted"},
    {E_FAIL, "Unspecified error"},
    {E_UNEXPECTED, "Catastrophic failure"},
    {E_ACCESSDENIED, "Access is denied."},
    {E_HANDLE, "The handle is invalid."},
    {E_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {E_INVALIDARG, "The parameter is incorrect."},
    {CLASS_E_NOAGGREGATION, "Class does not support aggregation (or class object is remote)"},
    {CLASS_E_CLASSNOTAVAILABLE, "ClassFactory cannot supply requested class"},
    {REGDB_E_CLASSNOTREG, "Class not registered"},
    {CO_E_CLASSSTRING, "Invalid class string"},
    {DISP_E_MEMBERNOTFOUND, "Member not found."},
    {DISP_E_UNKNOWNNAME, "Unknown name."},
    {DISP_E_TYPEMISMATCH, "Type mismatch."},
    {DISP_E_BADPARAMCOUNT, "Invalid number of parameters."},
    {DISP_E_OVERFLOW, "Out of present range."},
    {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "The system cannot find the file specified."},
    {HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), "The system cannot find the path specified."},
    {HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER),
     "The data area passed to a system call is too small."},
    {HRESULT_FROM_WIN32(ERROR_MORE_DATA), "More data is available."},
    {HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION),
     "No mapping for the Unicode character exists in the target multi-byte code page."},
};
}  // namespace

// Searches the table from the start and leaves `message` unchanged when it returns false, so the
// caller must supply a text of its own.
bool SystemMessage(HRESULT hr, std::u16string& message) {
  for (const MessageEntry& e : kMessages) {
    if (e.hr == hr) {
      message = Utf8ToUtf16(e.text);
      return true;
    }
  }
  return false;
}

}  // namespace platform::com

// With `addRef` false the new object takes over the caller's reference; with true the caller keeps
// its own and must still release it.
_com_error::_com_error(HRESULT hr, IErrorInfo* info, bool addRef) : m_hr(hr), m_info(info) {
  if (m_info != nullptr && addRef) m_info->AddRef();
}

_com_error::_com_error(const _com_error& other)
    : m_hr(other.m_hr), m_info(other.m_info), m_message(other.m_message),
      m_haveMessage(other.m_haveMessage) {
  if (m_info != nullptr) m_info->AddRef();
}

_com_error& _com_error::operator=(const _com_error& other) {
  if (this != &other) {
    // The new reference is taken before the old one is dropped, so the count of an info object
    // held by both sides does not dip in between.
    if (other.m_info != nullptr) other.m_info->AddRef();
    if (m_info != nullptr) m_info->Release();
    m_hr = other.m_hr;
    m_info = other.m_info;
    m_message = other.m_message;
    m_haveMessage = other.m_haveMessage;
  }
  return *this;
}

_com_error::~_com_error() {
  if (m_info != nullptr) m_info->Release();
}

// The caller receives a reference of its own and must release it; the result is null when the
// error carries no info.
IErrorInfo* _com_error::ErrorInfo() const {
  if (m_info != nullptr) m_info->AddRef();
  return m_info;
}

// The returned pointer belongs to this object and holds until it is destroyed or assigned to.
const char16_t* _com_error::ErrorMessage() const {
  if (!m_haveMessage) {
    if (!platform::com::SystemMessage(m_hr, m_message)) {
      char text[64];
      const auto code = static_cast<std::uint32_t>(m_hr);
      // Codes just above 0x80040200 are shown by their offset: 0x80040205 gives "IDispatch error
      // #5", while 0x80040200 itself falls to the unknown form. The unsigned copy makes these
      // comparisons work, as failure codes are negative in an HRESULT.
      if (code > 0x80040200u && code <= 0x8004FFFFu) {
        std::snprintf(text, sizeof text, "IDispatch error #%d", static_cast<int>(code - 0x80040200u));
      } else {
        std::snprintf(text, sizeof text, "Unknown error 0x%0lX", static_cast<unsigned long>(code));
      }
      m_message = platform::com::Utf8ToUtf16(text);
    }
    m_haveMessage = true;
  }
  return m_message.c_str();
}

_bstr_t _com_error::Source() const {
  BSTR text = nullptr;
  // A failed call may not leave a usable string, so the result becomes a null _bstr_t, the same as
  // without an info object.
  if (m_info != nullptr && FAILED(m_info->GetSource(&text))) text = nullptr;
  return _bstr_t(text, false);
}

_bstr_t _com_error::Description() const {
  BSTR text = nullptr;
  if (m_info != nullptr && FAILED(m_info->GetDescription(&text))) text = nullptr;
  // Passing false hands the BSTR over without a copy, and the wrapper frees it.
  return _bstr_t(text, false);
}

void _com_issue_error(HRESULT hr) {
  IErrorInfo* info = nullptr;
  // GetErrorInfo answers S_FALSE when nothing is pending, which FAILED would not catch, so the
  // test is against S_OK.
  if (GetErrorInfo(0, &info) != S_OK) info = nullptr;
  throw _com_error(hr, info);
}

void _com_issue_errorex(HRESULT hr, IUnknown* source, REFIID iid) {
  IErrorInfo* info = nullptr;
  CComPtr<ISupportErrorInfo> support;
  // The pending info is fetched only if the source confirms that it reports errors for `iid`;
  // otherwise it could stem from an unrelated call. In that case, or with a null source, the
  // exception carries the HRESULT alone.
  if (source != nullptr && SUCCEEDED(source->QueryInterface(IID_ISupportErrorInfo,
                                                            reinterpret_cast<void**>(&support))) &&
      support->InterfaceSupportsErrorInfo(iid) == S_OK) {
    if (GetErrorInfo(0, &info) != S_OK) info = nullptr;
  }
  throw _com_error(hr, info);
}
