// What every error object of this layer shares: its reference count,
// QueryInterface for IUnknown, IErrorInfo and one further interface, and
// the IErrorInfo getters over the record it reports. The thread's error
// object (errorinfo.cpp, with ICreateErrorInfo) and the provider's error
// records (platform/oledb, with IErrorRecords) are built on it.
#pragma once

#include <atomic>
#include <utility>

#include "platform/com/errorinfo.h"

namespace platform::com {

// The fields of one error, as IErrorInfo reports them. A null text is
// reported as a null BSTR.
struct ErrorRecord {
  GUID guid = GUID_NULL;
  CComBSTR source;
  CComBSTR description;
  CComBSTR helpFile;
  DWORD helpContext = 0;
};

// Objects are created with one reference (new) and delete themselves when
// the last is released; the count is atomic. The record may be changed only
// by the thread that owns the object.
template <class Extra>
class ErrorObjectBase : public IErrorInfo, public Extra {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IErrorInfo) {
      *object = static_cast<IErrorInfo*>(this);
    } else if (riid == uuidof<Extra>()) {
      *object = static_cast<Extra*>(this);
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

  // A null output gives E_INVALIDARG.
  HRESULT GetGUID(GUID* guid) override {
    if (guid == nullptr) return E_INVALIDARG;
    *guid = m_record.guid;
    return S_OK;
  }
  HRESULT GetSource(BSTR* source) override { return CopyText(m_record.source, source); }
  HRESULT GetDescription(BSTR* description) override { return CopyText(m_record.description, description); }
  HRESULT GetHelpFile(BSTR* helpFile) override { return CopyText(m_record.helpFile, helpFile); }
  HRESULT GetHelpContext(DWORD* helpContext) override {
    if (helpContext == nullptr) return E_INVALIDARG;
    *helpContext = m_record.helpContext;
    return S_OK;
  }

 protected:
  explicit ErrorObjectBase(ErrorRecord record = {}) : m_record(std::move(record)) {}
  virtual ~ErrorObjectBase() = default;

  ErrorRecord m_record;  // what IErrorInfo reports

 private:
  static HRESULT CopyText(const CComBSTR& text, BSTR* out) {
    if (out == nullptr) return E_INVALIDARG;
    return text.CopyTo(out);
  }

  std::atomic<ULONG> m_refs{1};
};

}  // namespace platform::com
