#include "platform/com/errorinfo.h"

#include <new>

#include "platform/com/error_object.h"

namespace {

// The thread's error object as CreateErrorInfo makes it: its fields are set
// through ICreateErrorInfo.
class ErrorObject final : public platform::com::ErrorObjectBase<ICreateErrorInfo> {
 public:
  HRESULT SetGUID(REFGUID guid) override {
    m_record.guid = guid;
    return S_OK;
  }
  HRESULT SetSource(LPOLESTR source) override {
    m_record.source = source;
    return S_OK;
  }
  HRESULT SetDescription(LPOLESTR description) override {
    m_record.description = description;
    return S_OK;
  }
  HRESULT SetHelpFile(LPOLESTR helpFile) override {
    m_record.helpFile = helpFile;
    return S_OK;
  }
  HRESULT SetHelpContext(DWORD helpContext) override {
    m_record.helpContext = helpContext;
    return S_OK;
  }
};

// The thread's error object; the thread owns one reference on it.
struct ThreadErrorSlot {
  IErrorInfo* info = nullptr;
  ~ThreadErrorSlot() {
    if (info != nullptr) info->Release();
  }
};
// In the static TLS block: a dynamic one of a module loaded with dlopen is
// freed by dlclose while the thread lives on, and its stale record then
// crashes the leak checker at exit.
[[gnu::tls_model("initial-exec")]] thread_local ThreadErrorSlot t_error;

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
