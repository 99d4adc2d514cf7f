// Rich error information: the error object of the calling thread.
#pragma once

#include "platform/com/bstr.h"
#include "platform/com/unknown.h"

struct IErrorInfo : IUnknown {
  virtual HRESULT GetGUID(GUID* guid) = 0;
  virtual HRESULT GetSource(BSTR* source) = 0;
  virtual HRESULT GetDescription(BSTR* description) = 0;
  virtual HRESULT GetHelpFile(BSTR* helpFile) = 0;
  virtual HRESULT GetHelpContext(DWORD* helpContext) = 0;
};
KALVEX_DECLARE_UUID(IErrorInfo, "1CF2B120-547D-101B-8E65-08002B2BD119");

struct ICreateErrorInfo : IUnknown {
  virtual HRESULT SetGUID(REFGUID guid) = 0;
  virtual HRESULT SetSource(LPOLESTR source) = 0;
  virtual HRESULT SetDescription(LPOLESTR description) = 0;
  virtual HRESULT SetHelpFile(LPOLESTR helpFile) = 0;
  virtual HRESULT SetHelpContext(DWORD helpContext) = 0;
};
KALVEX_DECLARE_UUID(ICreateErrorInfo, "22F03340-547D-101B-8E65-08002B2BD119");

struct ISupportErrorInfo : IUnknown {
  virtual HRESULT InterfaceSupportsErrorInfo(REFIID riid) = 0;
};
KALVEX_DECLARE_UUID(ISupportErrorInfo, "DF0B3D60-548F-101B-8E65-08002B2BD119");

inline constexpr IID IID_IErrorInfo = uuidof<IErrorInfo>();
inline constexpr IID IID_ISupportErrorInfo = uuidof<ISupportErrorInfo>();

// A new, empty error object (IErrorInfo and ICreateErrorInfo).
HRESULT CreateErrorInfo(ICreateErrorInfo** out);
// Replaces the calling thread's error object (null clears it); the thread
// holds its own reference.
HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info);
// Hands the calling thread's error object to the caller and clears it.
// S_FALSE with *out null when the thread has none.
HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** out);

namespace platform::com {
// Sets the calling thread's error object to one with these fields.
HRESULT SetThreadError(const char16_t* source, const char16_t* description, REFGUID guid = GUID_NULL);
}  // namespace platform::com
