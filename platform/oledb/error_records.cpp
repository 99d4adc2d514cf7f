#include "platform/oledb/error_records.h"

#include <atomic>
#include <new>
#include <vector>

#include "platform/com/unicode.h"

namespace platform::oledb {
namespace {

struct Record {
  GUID guid = GUID_NULL;
  std::u16string source;
  std::u16string description;
};

// An error object whose first record is also what its own IErrorInfo says.
class ErrorObject final : public IErrorInfo, public IErrorRecords {
 public:
  explicit ErrorObject(std::vector<Record> records) : m_records(std::move(records)) {}

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IErrorInfo) {
      *object = static_cast<IErrorInfo*>(this);
    } else if (riid == IID_IErrorRecords) {
      *object = static_cast<IErrorRecords*>(this);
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
    *guid = m_records.front().guid;
    return S_OK;
  }
  HRESULT GetSource(BSTR* source) override { return Copy(m_records.front().source, source); }
  HRESULT GetDescription(BSTR* description) override { return Copy(m_records.front().description, description); }
  HRESULT GetHelpFile(BSTR* helpFile) override {
    if (helpFile == nullptr) return E_INVALIDARG;
    *helpFile = nullptr;
    return S_OK;
  }
  HRESULT GetHelpContext(DWORD* helpContext) override {
    if (helpContext == nullptr) return E_INVALIDARG;
    *helpContext = 0;
    return S_OK;
  }

  HRESULT GetRecordCount(ULONG* count) override {
    if (count == nullptr) return E_INVALIDARG;
    *count = static_cast<ULONG>(m_records.size());
    return S_OK;
  }
  HRESULT GetErrorInfo(ULONG index, LCID /*lcid*/, IErrorInfo** info) override {
    if (info == nullptr) return E_INVALIDARG;
    *info = nullptr;
    if (index >= m_records.size()) return DB_E_BADVALUES;
    auto* one = new (std::nothrow) ErrorObject({m_records[index]});
    if (one == nullptr) return E_OUTOFMEMORY;
    *info = one;
    return S_OK;
  }

 private:
  static HRESULT Copy(const std::u16string& text, BSTR* out) {
    if (out == nullptr) return E_INVALIDARG;
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out == nullptr ? E_OUTOFMEMORY : S_OK;
  }

  std::atomic<ULONG> m_refs{1};
  std::vector<Record> m_records;
};

}  // namespace

HRESULT SetProviderError(HRESULT hr, const std::u16string& description) {
  auto* object = new (std::nothrow) ErrorObject({Record{GUID_NULL, kProviderSource, description}});
  if (object != nullptr) {
    SetErrorInfo(0, object);
    object->Release();
  }
  return hr;
}

HRESULT SetProviderError(HRESULT hr, const std::string& utf8Description) {
  return SetProviderError(hr, platform::com::Utf8ToUtf16(utf8Description));
}

void ClearProviderError() { SetErrorInfo(0, nullptr); }

}  // namespace platform::oledb
