// The error boundary of the schema routines that answer with an HRESULT:
// the three error families of the server become one event-log entry (its
// prefix and the error text) and the call's result.
#pragma once

#include <new>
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
// `log` (nothing when `log` is null). Never throws: an entry that cannot be
// built (memory exhausted) is lost, and the caller's result still says what
// failed.
inline void ReportError(CEventLog* log, const CStringW& text) noexcept {
  if (log == nullptr) return;
  try {
    log->Report(CEventLogRecord(text, EVENTLOG_ERROR_TYPE, false, GetProcessUserSid()));
  } catch (...) {
  }
}

// ReportError of `prefix` followed by `text`; never throws.
inline void ReportPrefixed(CEventLog* log, const char16_t* prefix, const CStringW& text) noexcept {
  try {
    ReportError(log, CStringW(prefix) + text);
  } catch (...) {
  }
}

// ReportError of `prefix` followed by FormatComError's text of `error`;
// never throws.
inline void ReportComError(CEventLog* log, const char16_t* prefix, const _com_error& error) noexcept {
  try {
    CStringW text;
    FormatComError(text, error);
    ReportError(log, CStringW(prefix) + text);
  } catch (...) {
  }
}

// Runs `body` (which returns the HRESULT of success) and turns a database
// error into its HRESULT, a cipher error into E_FAIL, a COM error into its
// HRESULT and exhausted memory (std::bad_alloc) into the COM error
// E_OUTOFMEMORY, each with one entry. Other exceptions pass through.
template <class Body>
HRESULT RunReported(CEventLog* log, const ErrorPrefixes& prefixes, Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (const Qub::OLEDB::ExceptionDB& e) {
    ReportPrefixed(log, prefixes.database, e.m_text);
    return e.m_hr;
  } catch (const Qub::ExceptionCrypto& e) {
    ReportPrefixed(log, prefixes.crypto, e.m_message);
    return E_FAIL;
  } catch (const _com_error& e) {
    ReportComError(log, prefixes.com, e);
    return e.Error();
  } catch (const std::bad_alloc&) {
    ReportComError(log, prefixes.com, _com_error(E_OUTOFMEMORY));
    return E_OUTOFMEMORY;
  }
}

}  // namespace Qub::Schema
