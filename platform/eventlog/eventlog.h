// Event sources and event records of the Windows event-log API. Records go
// to the system log through syslog (facility LOG_USER, priority from the
// event type), so that the journal shows them. When the environment
// variable KALVEX_EVENTLOG names a file, each record is also appended to it
// as one line:
//   <source>\t<type>\t<category>\t0x<event id, 8 hex digits>\t<user SID or ->\t<string>...
// with one tab-separated field per insertion string, <type> one of "error",
// "warning", "information", and backslash, tab, CR and LF inside a field
// written as \\, \t, \r, \n. The file is never opened through a symbolic
// link, and it keeps within a size limit, KALVEX_EVENTLOG_LIMIT bytes
// (16 MiB when unset or not a positive number): a record that does not fit
// drops the oldest records, as many as bring the file with the new record
// down to 7/8 of the limit, through a new file renamed over the old one.
// Nothing is dropped while the records fit; a record longer than the limit
// alone is cut to it. Writers of several processes and threads share the
// file under an exclusive lock of it (flock), so no record is lost, mixed
// with another or written past the limit.
#pragma once

#include <cstddef>

#include "platform/com/winerror.h"
#include "platform/security/sid.h"

inline constexpr WORD EVENTLOG_SUCCESS = 0x0000;
inline constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
inline constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
inline constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

// A handle to an event source named `sourceName` on the local computer
// (`server` null or empty). Null, with the last error set, for a remote
// server (ERROR_NOT_SUPPORTED) or a null or empty name
// (ERROR_INVALID_PARAMETER). Each handle is closed by DeregisterEventSource.
HANDLE RegisterEventSourceW(LPCWSTR server, LPCWSTR sourceName);

// Closes a source handle. FALSE with ERROR_INVALID_HANDLE for a handle that
// is not an open source handle.
BOOL DeregisterEventSource(HANDLE eventLog);

// Writes one record of `eventLog`'s source. `user` may be null. FALSE, with
// the last error set and nothing written, for a bad handle
// (ERROR_INVALID_HANDLE), an unknown type, strings missing
// (ERROR_INVALID_PARAMETER), an invalid SID (ERROR_INVALID_SID) or binary
// data, which records here cannot carry (ERROR_NOT_SUPPORTED). FALSE with
// ERROR_WRITE_FAULT (ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, also for a
// symbolic link or for a full file whose folder does not let it be
// replaced) when the file named by KALVEX_EVENTLOG cannot be written; the
// system log has the record then. May be called from several threads.
BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID user, WORD numStrings,
                  DWORD dataSize, LPCWSTR* strings, LPVOID data);

namespace platform::eventlog {
// The number of source handles open in this process, for diagnostics and
// tests. Builds the table of sources (process state) when it is not built
// yet: state whose destruction closes sources calls it first.
std::size_t OpenSourceCount();
}  // namespace platform::eventlog
