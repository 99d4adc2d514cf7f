// OLE DB error records: the list of error records that an OLE DB error
// object carries, one IErrorInfo per record.
#pragma once

#include <string>

#include "platform/com/errorinfo.h"

struct IErrorRecords : IUnknown {
  virtual HRESULT GetRecordCount(ULONG* count) = 0;
  // The record `index` (0 is the first) as an error object of its own, with
  // its texts in the locale `lcid`.
  virtual HRESULT GetErrorInfo(ULONG index, LCID lcid, IErrorInfo** info) = 0;
};
KALVEX_DECLARE_UUID(IErrorRecords, "0c733a67-2a1c-11ce-ade5-00aa0044773d");
inline constexpr IID IID_IErrorRecords = uuidof<IErrorRecords>();

namespace platform::oledb {

// The source text of the records that the provider writes.
inline constexpr char16_t kProviderSource[] = u"Kalvex SQLite provider";

// Leaves on the calling thread an error object (IErrorInfo and
// IErrorRecords) with one record: the provider as source and `description`.
// Returns `hr`, so that a failing method can end with it.
HRESULT SetProviderError(HRESULT hr, const std::u16string& description);
HRESULT SetProviderError(HRESULT hr, const std::string& utf8Description);
// Clears the calling thread's error object, as every provider call does first.
void ClearProviderError();

}  // namespace platform::oledb
