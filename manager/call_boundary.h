// The error boundary of the Manager's facet hooks: a scoped transaction on
// the object's session, and the two forms in which a hook turns the
// server's three error families into its result and its event-log entry.
#pragma once

#include <utility>

#include "platform/com/atlstr.h"
#include "platform/com/com_error.h"
#include "schema/reported_call.h"
#include "support/data_source.h"
#include "support/event_log.h"
#include "support/exceptions.h"

namespace Qub::Manager {

// One nesting level of a transaction on `session`, begun by the
// constructor (which throws Qub::OLEDB::ExceptionDB when it cannot begin)
// and aborted by the destructor unless Commit ran to its end. An abort
// rolls back the whole nesting (see OLEDBSession). One thread at a time.
class ScopedTransaction {
 public:
  explicit ScopedTransaction(Qub::OLEDB::OLEDBSession& session) : m_session(session) { session.BeginTransaction(); }
  ~ScopedTransaction() {
    if (!m_committed) m_session.AbortTransaction();
  }
  ScopedTransaction(const ScopedTransaction&) = delete;
  ScopedTransaction& operator=(const ScopedTransaction&) = delete;

  // Ends the level; a failed outermost commit throws and the destructor
  // then rolls back what is left.
  void Commit() {
    m_session.CommitTransaction();
    m_committed = true;
  }

 private:
  Qub::OLEDB::OLEDBSession& m_session;
  bool m_committed = false;
};

// Runs `body` (which returns its HRESULT) and reports a failure as
// `prefix` followed by the error's text, one unforced error entry with the
// process user's SID: a database error returns its HRESULT, a cipher error
// E_FAIL, a COM error its HRESULT.
template <class Body>
HRESULT RunPrefixed(CEventLog& log, const CStringW& prefix, Body&& body) {
  const char16_t* text = prefix.c_str();
  return Qub::Schema::RunReported(&log, {text, text, text}, std::forward<Body>(body));
}

// Runs `body` with the quieter boundary of the enumerators and the policy
// facet: a database error returns its HRESULT without an entry; a cipher
// error returns E_FAIL, with the entry `cryptoPrefix` + text when the prefix
// is not null; a COM error writes its formatted text alone and returns its
// HRESULT. Entries are unforced errors with the process user's SID.
template <class Body>
HRESULT RunQuiet(CEventLog& log, const char16_t* cryptoPrefix, Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (const Qub::OLEDB::ExceptionDB& e) {
    return e.m_hr;
  } catch (const Qub::ExceptionCrypto& e) {
    if (cryptoPrefix != nullptr) Qub::Schema::ReportError(&log, CStringW(cryptoPrefix) + e.m_message);
    return E_FAIL;
  } catch (const _com_error& e) {
    CStringW text;
    FormatComError(text, e);
    Qub::Schema::ReportError(&log, text);
    return e.Error();
  }
}

}  // namespace Qub::Manager
