// Walking the rows of a record set without taking a database error for the
// end of the rows.
#pragma once

#include "support/record_set.h"

namespace Qub::Restrictions {

// Interprets the result of a fetch: true for a row, false after the last
// row; any other result (a failure, or a row only partly read) is thrown as
// Qub::OLEDB::ExceptionDB.
inline bool FetchedRow(OLEDB::CRowset& rows, HRESULT hr) {
  if (hr == S_OK) return true;
  if (hr == DB_S_ENDOFROWSET) return false;
  throw OLEDB::ExceptionDB(FAILED(hr) ? hr : DB_E_ERRORSOCCURRED, rows.m_spRowset, IID_IRowset);
}

// Fetches the next row of `rows` into its record: true for a row, false
// after the last; errors thrown as above.
inline bool NextRow(OLEDB::CRowset& rows) { return FetchedRow(rows, rows.MoveNext()); }

}  // namespace Qub::Restrictions
