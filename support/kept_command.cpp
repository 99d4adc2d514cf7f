/*
 * Wraps a prepared provider statement so that each failed HRESULT becomes an ExceptionDB. The
 * constructor either prepares the statement or throws, so the other methods can use m_statement
 * unchecked. Values are bound first, then Step is called until it returns false.
 */
#include "support/kept_command.h"

#include "support/exceptions.h"

namespace Qub::OLEDB {

CKeptCommand::CKeptCommand(OLEDBSession& session, std::u16string_view text) : m_session(session) {
  if (!session.m_openRowset) {
    // Set before the throw, because this ExceptionDB constructor takes its text from the thread's
    // error object.
    platform::oledb::SetProviderError(E_UNEXPECTED, std::u16string(u"The session is not open"));
    throw ExceptionDB(E_UNEXPECTED);
  }
  platform::oledb::KeptStatement* statement = nullptr;
  const HRESULT hr = platform::oledb::KeptStatement::Prepare(session.m_openRowset, text, statement);
  if (FAILED(hr)) throw ExceptionDB(hr);
  m_statement.reset(statement);
}

void CKeptCommand::BindText(int ordinal, std::u16string_view text) {
  const HRESULT hr = m_statement->BindText(ordinal, text);
  if (FAILED(hr)) throw ExceptionDB(hr);
}

void CKeptCommand::BindValue(int ordinal, const platform::oledb::SqlValue& value) {
  const HRESULT hr = m_statement->BindValue(ordinal, value);
  if (FAILED(hr)) throw ExceptionDB(hr);
}

bool CKeptCommand::Step() {
  // Checked on every step, so a run already under way also stops at its next row once the
  // transaction is aborted.
  if (m_session.IsAborted()) {
    m_statement->Reset();
    platform::oledb::SetProviderError(
        XACT_E_ABORTED, std::u16string(u"The transaction was rolled back by an inner level; end it first"));
    throw ExceptionDB(XACT_E_ABORTED);
  }
  const HRESULT hr = m_statement->Step();
  if (FAILED(hr)) throw ExceptionDB(hr);
  // Success codes other than S_OK mean that there is no row.
  return hr == S_OK;
}

}  // namespace Qub::OLEDB
