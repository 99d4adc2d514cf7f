#include "platform/com/errorinfo.h"

#include <atomic>
#include <new>

namespace {

class ErrorObject final : public IErrorInfo, public ICreateErrorInfo {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IErrorInfo) {
      *object = static_cast<IErrorInfo*>(this);
    } else if (riid == uuidof<ICreateErrorInfo>()) {
      *object = static_cast<ICreateErrorInfo*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    const ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
  }

  HRESULT GetGUID(GUID* guid) override {
    if (guid == nullptr) return E_INVALIDARG;
    *guid = m_guid;
    return S_OK;
  }
  HRESULT GetSource(BSTR* source) override { return m_source.CopyTo(source); }
  HRESULT GetDescription(BSTR* description) override { return m_description.CopyTo(description); }
  HRESULT GetHelpFile(BSTR* helpFile) override { return m_helpFile.CopyTo(helpFile); }
  HRESULT GetHelpContext(DWORD* helpContext) override {
    if (helpContext == nullptr) return E_INVALIDARG;
    *helpContext = m_helpContext;
    return S_OK;
  }

  HRESULT SetGUID(REFGUID guid) override {
    m_guid = guid;
    return S_OK;
  }
  HRESULT SetSource(LPOLESTR source) override {
    m_source = source;
    return S_OK;
  }
  HRESULT SetDescription(LPOLESTR description) override {
    m_description = description;
    return S_OK;
  }
  HRESULT SetHelpFile(LPOLESTR helpFile) override {
    m_helpFile = helpFile;
    return S_OK;
  }
  HRESULT SetHelpContext(DWORD helpContext) override {
    m_helpContext = helpContext;
    return S_OK;
  }

 private:
  std::atomic<ULONG> m_refs{1};
  GUID m_guid = GUID_NULL;
  CComBSTR m_source;
  CComBSTR m_description;
  CComBSTR m_helpFile;
  DWORD m_helpContext = 0;
};

// The thread's error object; the thread owns one reference on it.
struct ThreadErrorSlot {
  IErrorInfo* info = nullptr;
  ~ThreadErrorSlot() {
    if (info != nullptr) info->Release();
  }
};
thread_local ThreadErrorSlot t_error;

}  // namespace

HRESULT CreateErrorInfo(ICreateErrorInfo** out) {
  if (out == nullptr) return E_INVALIDARG;
  auto* object = new (std::nothrow) ErrorObject;
  *out = object;
  return object == nullptr ? E_OUTOFMEMORY : S_OK;
}

HRESULT SetErrorInfo(ULONG /*reserved*/, IErrorInfo* info) {
  if (info != nullptr) info->AddRef();
  IErrorInfo* old = t_error.info;
  t_error.info = info;
  if (old != nullptr) old->Release();
  return S_OK;
}

HRESULT GetErrorInfo(ULONG /*reserved*/, IErrorInfo** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = t_error.info;
  t_error.info = nullptr;
  return *out == nullptr ? S_FALSE : S_OK;
}

namespace platform::com {

HRESULT SetThreadError(const char16_t* source, const char16_t* description, REFGUID guid) {
  CComPtr<ICreateErrorInfo> create;
  const HRESULT hr = CreateErrorInfo(&create);
  if (FAILED(hr)) return hr;
  create->SetGUID(guid);
  create->SetSource(const_cast<LPOLESTR>(source));
  create->SetDescription(const_cast<LPOLESTR>(description));
  CComPtr<IErrorInfo> info;
  create.QueryInterface(&info);
  return SetErrorInfo(0, info);
}

}  // namespace platform::com
