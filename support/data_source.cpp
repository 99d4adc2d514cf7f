/*
 * Connects to a database through OLE DB, hands out sessions and maps nested transactions onto the
 * single one a session can hold. Open must succeed first: it creates the data source, then reads
 * the DBMS name and user through GetProperty and VariantToString. OpenSession fills a session from
 * that data source with its transaction state cleared. Begin, commit and abort then share a depth
 * counter and an aborted flag, and the provider is asked to start or commit only at the outermost
 * level.
 */
#include "support/data_source.h"

#include "platform/com/memory.h"
#include "support/exceptions.h"

CStringW VariantToString(const VARIANT& value) {
  CComVariant text;
  // The conversion writes into a local variant, so the caller's value stays unchanged and the BSTR
  // is freed on every exit, the throw included.
  const HRESULT hr = VariantChangeType(&text, &value, 0, VT_BSTR);
  if (FAILED(hr)) throw CAtlException(hr);
  return text.bstrVal == nullptr ? CStringW() : CStringW(text.bstrVal);
}

namespace Qub::OLEDB {
namespace {

HRESULT NotOpen() {
  return platform::oledb::SetProviderError(E_UNEXPECTED, std::u16string(u"The session is not open"));
}

}  // namespace

HRESULT OLEDBDataSource::Open(const CStringW& connectionString) {
  CComPtr<IDataInitialize> init;
  HRESULT hr = CreateDataInitialize(&init);
  if (FAILED(hr)) return hr;
  CComPtr<IUnknown> unknown;
  hr = init->GetDataSource(nullptr, CLSCTX_INPROC_SERVER, connectionString.c_str(), IID_IDBInitialize, &unknown);
  if (FAILED(hr)) return hr;
  // Attach takes over the reference that Detach gives up, so the count stays balanced. The cast is
  // valid because the object was requested as IID_IDBInitialize.
  m_dataSource.Attach(static_cast<IDBInitialize*>(unknown.Detach()));
  init.Release();
  hr = m_dataSource->Initialize();
  if (FAILED(hr)) return hr;

  CComVariant name;
  // The result needs no check: the pointer is not null, and every other failure throws.
  GetProperty(DBPROP_DBMSNAME, &name);
  const CStringW dbms = VariantToString(name);
  m_dbmsKind = dbms == u"MS Jet" ? 1 : dbms == u"Microsoft SQL Server" ? 2 : dbms == u"Oracle" ? 3 : 0;
  CComVariant user;
  GetProperty(DBPROP_USERNAME, &user);
  m_userName = VariantToString(user);
  return hr;
}

HRESULT OLEDBDataSource::GetProperty(DBPROPID id, VARIANT* value) {
  if (value == nullptr) return E_FAIL;
  CComPtr<IDBProperties> properties;
  HRESULT hr = m_dataSource ? m_dataSource.QueryInterface(&properties) : E_UNEXPECTED;
  if (FAILED(hr)) throw ExceptionDB(hr, m_dataSource, IID_IDBInitialize);
  DBPROPIDSET request{&id, 1, DBPROPSET_DATASOURCEINFO};
  ULONG count = 0;
  DBPROPSET* sets = nullptr;
  hr = properties->GetProperties(1, &request, &count, &sets);
  // A successful call may still return no property, or one whose own status is not OK, so both are
  // turned into failures before the value is used.
  if (SUCCEEDED(hr) && (count == 0 || sets[0].cProperties == 0)) hr = E_FAIL;
  if (SUCCEEDED(hr) && sets[0].rgProperties[0].dwStatus != DBPROPSTATUS_OK) hr = DB_E_ERRORSOCCURRED;
  // VariantCopy duplicates a string value, so the caller's copy survives the clearing below.
  if (SUCCEEDED(hr)) hr = VariantCopy(value, &sets[0].rgProperties[0].vValue);
  // The returned arrays belong to the caller and are freed from the inside out, before the throw,
  // so that failures release them too.
  for (ULONG s = 0; s < count; ++s) {
    for (ULONG i = 0; i < sets[s].cProperties; ++i) VariantClear(&sets[s].rgProperties[i].vValue);
    CoTaskMemFree(sets[s].rgProperties);
  }
  CoTaskMemFree(sets);
  if (FAILED(hr)) throw ExceptionDB(hr, m_dataSource, IID_IDBInitialize);
  return hr;
}

OLEDBSession& OLEDBDataSource::OpenSession(OLEDBSession& session) {
  CComPtr<IDBCreateSession> creator;
  HRESULT hr = m_dataSource ? m_dataSource.QueryInterface(&creator) : E_UNEXPECTED;
  if (FAILED(hr)) throw ExceptionDB(hr, m_dataSource, IID_IDBInitialize);
  CComPtr<IUnknown> unknown;
  hr = creator->CreateSession(nullptr, IID_IOpenRowset, &unknown);
  if (FAILED(hr)) throw ExceptionDB(hr, m_dataSource, IID_IDBInitialize);
  // The session is touched only after creation succeeded; a throw above leaves its old connection
  // and depth intact.
  session.m_openRowset.Attach(static_cast<IOpenRowset*>(unknown.Detach()));
  session.m_transactionDepth = 0;
  session.m_aborted = false;
  return session;
}

void OLEDBSession::BeginTransaction() {
  // An inner level only counts, without a call to the provider.
  if (m_transactionDepth > 0) {
    ++m_transactionDepth;
    return;
  }
  CComPtr<ITransactionLocal> local;
  HRESULT hr = m_openRowset ? m_openRowset.QueryInterface(&local) : NotOpen();
  if (SUCCEEDED(hr)) hr = local->StartTransaction(ISOLATIONLEVEL_READCOMMITTED, 0, nullptr, nullptr);
  if (FAILED(hr)) throw ExceptionDB(hr);
  m_transactionDepth = 1;
  m_aborted = false;
}

void OLEDBSession::CommitTransaction() {
  // An inner commit keeps the aborted flag: from depth 3, an abort gives 2, this commit gives 1,
  // and the outermost commit still reports the rollback.
  if (m_transactionDepth > 1) {
    --m_transactionDepth;
    return;
  }
  if (m_aborted) {
    // Both fields are reset before the throw, so the next BeginTransaction starts a real
    // transaction.
    m_transactionDepth = 0;
    m_aborted = false;
    platform::oledb::SetProviderError(XACT_E_ABORTED,
                                      std::u16string(u"The transaction was rolled back by an inner level"));
    throw ExceptionDB(XACT_E_ABORTED);
  }
  // At depth 0 there is nothing to commit: the provider says so, and the
  // depth stays 0.
  m_transactionDepth = 0;
  CComPtr<ITransaction> transaction;
  HRESULT hr = m_openRowset ? m_openRowset.QueryInterface(&transaction) : NotOpen();
  if (SUCCEEDED(hr)) hr = transaction->Commit(FALSE, XACTTC_SYNC, 0);
  if (FAILED(hr)) {
    // A COMMIT that fails (a deferred constraint, a full disk, a busy
    // checkpoint) may leave the transaction open, holding the write lock
    // or an old snapshot for every later caller of this session: roll it
    // back, and report the COMMIT's error, taken before the rollback.
    ExceptionDB error(hr);
    // The pointer is null when the session was not open or the interface query failed.
    if (transaction) transaction->Abort(nullptr, FALSE, FALSE);
    SetErrorInfo(0, nullptr);
    throw error;
  }
}

void OLEDBSession::AbortTransaction() {
  // Taken before the depth changes: an abort at depth 2 leaves depth 1 marked as aborted, while
  // one at depth 1 or 0 ends at 0 with the flag cleared.
  const bool inner = m_transactionDepth > 1;
  m_transactionDepth = inner ? m_transactionDepth - 1 : 0;
  m_aborted = inner;
  CComPtr<ITransaction> transaction;
  if (m_openRowset && SUCCEEDED(m_openRowset.QueryInterface(&transaction))) transaction->Abort(nullptr, FALSE, FALSE);
  // Nothing of a failed abort may leak into the text of a later error.
  SetErrorInfo(0, nullptr);
}

}  // namespace Qub::OLEDB
