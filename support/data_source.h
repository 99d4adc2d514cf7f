// The database connection of a COM object: its data source, the sessions
// opened on it, and nested transactions on a session.
#pragma once

#include "platform/com/atlstr.h"
#include "platform/com/variant.h"
#include "platform/oledb/oledb.h"

// The exception of the class library's conversions, carrying their HRESULT.
class CAtlException {
 public:
  explicit CAtlException(HRESULT hr) : m_hr(hr) {}
  operator HRESULT() const { return m_hr; }  // NOLINT: implicit as in ATL

  HRESULT m_hr;
};

// The text of a copy of `value` converted to VT_BSTR (default conversions);
// a null BSTR gives an empty string. Throws CAtlException with the
// conversion's HRESULT when the value has no text form.
CStringW VariantToString(const VARIANT& value);

namespace Qub::OLEDB {

class OLEDBSession;

// One data source per COM object. Sessions opened on it share its pool of
// connections: a session handed back is reused by the next one opened.
// Not copied. May be shared by the sessions of several threads.
class OLEDBDataSource {
 public:
  OLEDBDataSource() = default;
  OLEDBDataSource(const OLEDBDataSource&) = delete;
  OLEDBDataSource& operator=(const OLEDBDataSource&) = delete;

  // Creates and initialises the data source for `connectionString` and
  // records the DBMS kind and user name. A creation or initialisation
  // failure (a malformed string, a missing or unreadable file) is returned,
  // not thrown; the file is never created. Throws ExceptionDB when a
  // property cannot be read afterwards.
  HRESULT Open(const CStringW& connectionString);
  // Reads one DBPROPSET_DATASOURCEINFO property into `value`. E_FAIL when
  // `value` is null; any other failure throws ExceptionDB.
  HRESULT GetProperty(DBPROPID id, VARIANT* value);
  // Opens a new session into `session` (depth 0), replacing what it held.
  // Throws ExceptionDB on failure.
  OLEDBSession& OpenSession(OLEDBSession& session);

  CComPtr<IDBInitialize> m_dataSource;
  LONG m_dbmsKind = 0;  // 0 other, 1 "MS Jet", 2 "Microsoft SQL Server", 3 "Oracle"
  CStringW m_userName;
};

// A session and the nesting depth of its caller's transactions. Only the
// outermost commit commits. Copies share the session and count their own
// depth. One thread at a time.
class OLEDBSession {
 public:
  OLEDBSession() = default;
  OLEDBSession(const OLEDBSession& other) = default;
  OLEDBSession& operator=(const OLEDBSession& other) = default;

  void Close() { m_openRowset.Release(); }

  // Depth above 0: one level more. Otherwise starts a transaction (waiting
  // up to the busy time-out for other writers) at depth 1; on failure throws
  // ExceptionDB and leaves the depth as it was.
  void BeginTransaction();
  // Ends one level; the level that reaches 0 commits. Without an open level
  // the commit fails with XACT_E_NOTRANSACTION and the depth stays 0. After
  // an inner abort the outermost commit throws XACT_E_ABORTED: nothing of
  // the transaction was kept. A failed COMMIT rolls the transaction back
  // and throws the COMMIT's error: the session holds no transaction and no
  // lock afterwards.
  void CommitTransaction();
  // Rolls back the whole transaction and never throws. An abort inside
  // nested levels closes that level only: the enclosing levels stay open
  // but aborted, no statement runs on the session until the outermost level
  // ends, and its commit reports the abort.
  void AbortTransaction();
  // True between an inner abort and the end of the outermost level.
  bool IsAborted() const { return m_aborted; }

  CComPtr<IOpenRowset> m_openRowset;
  LONG m_transactionDepth = 0;
  bool m_aborted = false;
};

}  // namespace Qub::OLEDB
