// The error boundary of the schema routines that answer with an HRESULT:
// the three error families of the server become one event-log entry (its
// prefix and the error text) and the call's result.
#pragma once

#include <utility>

#include "platform/com/atlstr.h"
#include "platform/com/com_error.h"
#include "support/event_log.h"
#include "support/exceptions.h"

namespace Qub::Schema {

// The entry prefix of each error family; `com` may be empty.
struct ErrorPrefixes {
  const char16_t* database;
  const char16_t* crypto;
  const char16_t* com;
};

// Writes one unforced error entry with the process user's SID through
// `log` (nothing when `log` is null).
inline void ReportError(CEventLog* log, const CStringW& text) {
  if (log == nullptr) return;
  log->Report(CEventLogRecord(text, EVENTLOG_ERROR_TYPE, false, GetProcessUserSid()));
}

// Runs `body` (which returns the HRESULT of success) and turns a database
// error into its HRESULT, a cipher error into E_FAIL and a COM error into
// its HRESULT, each with one entry. Other exceptions pass through.
template <class Body>
HRESULT RunReported(CEventLog* log, const ErrorPrefixes& prefixes, Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (const Qub::OLEDB::ExceptionDB& e) {
    ReportError(log, CStringW(prefixes.database) + e.m_text);
    return e.m_hr;
  } catch (const Qub::ExceptionCrypto& e) {
    ReportError(log, CStringW(prefixes.crypto) + e.m_message);
    return E_FAIL;
  } catch (const _com_error& e) {
    CStringW text;
    FormatComError(text, e);
    ReportError(log, CStringW(prefixes.com) + text);
    return e.Error();
  }
}

}  // namespace Qub::Schema
