#include "support/event_log.h"

#include "platform/base/process_state.h"
#include "platform/com/memory.h"
#include "platform/security/handle.h"

namespace Qub {

namespace {

void WriteEntry(HANDLE source, const CEventLogRecord& record) {
  LPCWSTR strings[] = {record.m_text.GetString()};
  // The result is not looked at: a failed entry has nowhere else to go.
  ReportEventW(source, static_cast<WORD>(record.m_type), 0, record.m_eventId,
               const_cast<SID*>(record.m_user.GetPSID()), 1, 0, strings, nullptr);
}

}  // namespace

CEventLogRecord::CEventLogRecord(const CStringW& text, DWORD type, bool force, const CSid& user)
    : m_text(text), m_type(type), m_force(force), m_user(user) {}

CEventLogRecord::CEventLogRecord(const CStringW& pattern, const CStringW& value, DWORD type, const CSid& user)
    : m_text(pattern), m_type(type), m_force(false), m_user(user) {
  m_text.Replace(u"?", value);
}

CEventLogRecord::~CEventLogRecord() = default;

CEventLog::CEventLog(const CStringW& sourceName) : m_sourceName(sourceName) {}

CEventLog::~CEventLog() {
  if (m_source != nullptr) DeregisterEventSource(m_source);
}

void CEventLog::Open() {
  // Registered under the write side and checked again there, so that
  // threads opening the writer at the same time register one source.
  WriteLockGuard guard(&m_lock, m_lock.WriteLock());
  if (!guard.IsLocked() || m_source != nullptr) return;
  m_source = RegisterEventSourceW(nullptr, m_sourceName.GetString());
}

void CEventLog::Close() {
  WriteLockGuard guard(&m_lock, m_lock.WriteLock());
  if (!guard.IsLocked() || m_source == nullptr) return;
  DeregisterEventSource(m_source);
  m_source = nullptr;
}

CEventLog& CEventLog::Report(const CEventLogRecord& record) {
  // The read side keeps the handle open while the entry is written; reports
  // of several threads do not wait for one another.
  ReadLockGuard guard(&m_lock, m_lock.ReadLock(INFINITE));
  if (!guard.IsLocked()) return *this;
  if (m_source != nullptr) {
    WriteEntry(m_source, record);
  } else if (record.m_force) {
    // A source of its own for this one entry: the writer stays switched off,
    // and an Open or Close of another thread meanwhile is not undone.
    HANDLE source = RegisterEventSourceW(nullptr, m_sourceName.GetString());
    if (source != nullptr) {
      WriteEntry(source, record);
      DeregisterEventSource(source);
    }
  }
  return *this;
}

void TokenUserFree::operator()(TOKEN_USER* buffer) const { LocalFree(buffer); }

TokenUserBuffer GetProcessTokenUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  TokenUserBuffer result;
  DWORD size = 0;
  if (!GetTokenInformation(token, TokenUser, nullptr, 0, &size) && GetLastError() == ERROR_INSUFFICIENT_BUFFER &&
      size >= sizeof(TOKEN_USER)) {
    TokenUserBuffer buffer(static_cast<TOKEN_USER*>(LocalAlloc(LMEM_FIXED, size)));
    if (buffer != nullptr && GetTokenInformation(token, TokenUser, buffer.get(), size, &size)) {
      result = std::move(buffer);
    }
  }
  CloseHandle(token);
  return result;
}

CSid BuildProcessUserSid() {
  if (TokenUserBuffer user = GetProcessTokenUser()) {
    CSid sid(user->User.Sid);
    if (sid.IsValid()) return sid;
  }
  return Sids::System();
}

const CSid& GetProcessUserSid() {
  // Built once under the thread-safe initialisation of statics; the result
  // is always a valid SID, so it never needs building again. Process state,
  // so that an object released during exit still finds it.
  static const CSid* const cache = platform::base::MakeProcessState<CSid>(BuildProcessUserSid());
  return *cache;
}

CEventLog& ProcessEventLog() {
  static CEventLog* const writer = [] {
    // The table of event sources is built first, so that it is torn down
    // after the writer, whose destruction closes its source.
    platform::eventlog::OpenSourceCount();
    return platform::base::MakeProcessState<CEventLog>(u"Content filtering");
  }();
  return *writer;
}

}  // namespace Qub
