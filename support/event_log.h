// The server's event-log writer: one event source per writer, registered
// lazily and switched on or off by the settings row's debug-log flag, and
// the records it writes, each one text with a user SID.
#pragma once

#include <memory>

#include "platform/com/atlstr.h"
#include "platform/eventlog/eventlog.h"
#include "platform/security/sid.h"
#include "platform/security/token.h"
#include "support/reader_writer_lock.h"

namespace Qub {

// One event-log entry.
class CEventLogRecord {
 public:
  static constexpr DWORD kEventId = 0xC0001000;

  // The entry `text` of `type` (EVENTLOG_ERROR_TYPE, EVENTLOG_WARNING_TYPE,
  // EVENTLOG_INFORMATION_TYPE) with `user`; `force` writes it even when the
  // writer is switched off.
  CEventLogRecord(const CStringW& text, DWORD type, bool force, const CSid& user);
  // The entry `pattern` with every "?" replaced by `value`; not forced.
  CEventLogRecord(const CStringW& pattern, const CStringW& value, DWORD type, const CSid& user);
  ~CEventLogRecord();

  CStringW m_text;
  DWORD m_type;
  DWORD m_eventId = kEventId;
  bool m_force;
  CSid m_user;
};

// An event-log writer with its own source name. A writer is switched off
// (no source registered) after construction and after Close, on after
// Open. Open, Close and Report may be called from several threads; the
// source is registered at most once however many threads open it.
class CEventLog {
 public:
  // `sourceName` is the source's text.
  explicit CEventLog(const CStringW& sourceName);
  // Deregisters the source when registered.
  ~CEventLog();
  CEventLog(const CEventLog&) = delete;
  CEventLog& operator=(const CEventLog&) = delete;

  // Registers the source when it is not registered. A failed registration
  // leaves the writer switched off.
  void Open();
  // Deregisters the source when registered.
  void Close();
  // Writes `record` when the writer is switched on; a forced record is
  // written when it is off as well, through a source registered for that
  // one entry, and leaves the writer off. An unforced record on a writer
  // that is off is dropped. Failures to write are not reported.
  CEventLog& Report(const CEventLogRecord& record);

 private:
  HANDLE m_source = nullptr;  // guarded by m_lock
  ReaderWriterLock m_lock;    // write side to change m_source, read side to use it
  CStringW m_sourceName;
};

// Frees a TOKEN_USER buffer of GetProcessTokenUser.
struct TokenUserFree {
  void operator()(TOKEN_USER* buffer) const;
};
using TokenUserBuffer = std::unique_ptr<TOKEN_USER, TokenUserFree>;

// The current process token's TOKEN_USER, or null when the token cannot be
// opened or read.
TokenUserBuffer GetProcessTokenUser();

// The SID of the user of the current process token, or S-1-5-18 (local
// system) when the token cannot be read or holds no valid SID.
CSid BuildProcessUserSid();

// The process user's SID, built once on first use and then kept as process
// state (platform/base/process_state.h): the module builds it at load and
// destroys it once its last object is gone. The user of almost every
// entry. Thread-safe.
const CSid& GetProcessUserSid();

// The process-wide writer, source "Content filtering", through which the
// categorisation clients report. Built on first use (the module builds it
// when it loads) and kept as process state, like the SID above; switched
// off until a Filter or Manager object opens it.
CEventLog& ProcessEventLog();

}  // namespace Qub
