// The URL category cache writer: stores a categorisation answer for a host
// as one cache row (date and state) and, for ordinary categories, one link
// per category that USysTable7 knows, all in one transaction.
#pragma once

#include "platform/com/atlstr.h"
#include "support/column_crypto.h"
#include "support/data_source.h"
#include "support/event_log.h"

class CFilter;

namespace filter {

// The state of a cache row for the answer `numbers` (`count` of them): 5
// without numbers; otherwise, scanning in order, -1 ends the scan with -1,
// 0 gives 0, -5 gives -5 unless 0 was seen; 6 when none of these came.
LONG CacheState(const int* numbers, int count);

// Hosts are stored with at most this many characters.
inline constexpr size_t kMaxCachedHost = 511;

}  // namespace filter

// For the state 6: the cipher texts of the numbers (EncryptInt), each
// between single quotes, separated by ", "; "' '" without numbers. Throws
// Qub::ExceptionCrypto.
CStringW BuildCategoryList(const int* numbers, int count, CColumnCrypto& crypto);

// Writes the answer for `host` in one transaction of `session` (which must
// hold no open transaction of the caller: an abort here aborts it all). A
// host of 512 characters or more is stored, and found again, by its first
// 511. An existing row for the host gets the new date and state and its
// links are replaced; two writers of one new host leave one row, since the
// transaction is taken for writing before the row is looked for.
// S_OK (also for an empty host, which writes nothing), with the success
// entry on `filter`'s writer. On an error nothing stays written, one error
// entry is written, and the result is the error's HRESULT (E_FAIL for a
// cipher error). Throws nothing.
HRESULT CacheUrlCategories(CFilter& filter, const CStringW& host, int count, const int* numbers,
                           Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto);
// The same with the entries written through `log` (for the other objects
// that store answers, such as the Manager refreshing its cache).
HRESULT CacheUrlCategories(Qub::CEventLog& log, const CStringW& host, int count, const int* numbers,
                           Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto);
