#include "platform/oledb/error_records.h"

#include <new>
#include <vector>

#include "platform/com/error_object.h"
#include "platform/com/unicode.h"

namespace platform::oledb {
namespace {

// An error object whose first record is also what its own IErrorInfo says.
class ErrorObject final : public platform::com::ErrorObjectBase<IErrorRecords> {
 public:
  explicit ErrorObject(std::vector<platform::com::ErrorRecord> records)
      : ErrorObjectBase(records.front()), m_records(std::move(records)) {}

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
  std::vector<platform::com::ErrorRecord> m_records;
};

}  // namespace

HRESULT SetProviderError(HRESULT hr, const std::u16string& description) {
  platform::com::ErrorRecord record;
  record.source = std::u16string_view(kProviderSource);
  record.description = std::u16string_view(description);
  auto* object = new (std::nothrow) ErrorObject({std::move(record)});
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
