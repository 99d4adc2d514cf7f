// OLE DB error records: the list of error records that an OLE DB error
// object carries, one IErrorInfo per record.
#pragma once

#include "platform/com/errorinfo.h"

struct IErrorRecords : IUnknown {
  virtual HRESULT GetRecordCount(ULONG* count) = 0;
  // The record `index` (0 is the first) as an error object of its own, with
  // its texts in the locale `lcid`.
  virtual HRESULT GetErrorInfo(ULONG index, LCID lcid, IErrorInfo** info) = 0;
};
KALVEX_DECLARE_UUID(IErrorRecords, "0c733a67-2a1c-11ce-ade5-00aa0044773d");
inline constexpr IID IID_IErrorRecords = uuidof<IErrorRecords>();
