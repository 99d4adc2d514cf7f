#include "platform/eventlog/eventlog.h"

#include <errno.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_set>

#include "platform/com/unicode.h"

namespace {

struct EventSource {
  std::string name;  // UTF-8
};

// The open source handles: a handle is checked against them before use, so
// a closed or made-up handle is refused instead of read.
class SourceTable {
 public:
  HANDLE Add(std::string name) {
    auto* source = new EventSource{std::move(name)};
    std::lock_guard<std::mutex> hold(m_mutex);
    m_sources.insert(source);
    return source;
  }
  bool Remove(HANDLE handle) {
    auto* source = static_cast<EventSource*>(handle);
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      if (m_sources.erase(source) == 0) return false;
    }
    delete source;
    return true;
  }
  // The source's name, or false for a handle that is not open.
  bool Name(HANDLE handle, std::string& name) {
    std::lock_guard<std::mutex> hold(m_mutex);
    auto found = m_sources.find(static_cast<EventSource*>(handle));
    if (found == m_sources.end()) return false;
    name = (*found)->name;
    return true;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_sources.size();
  }

 private:
  std::mutex m_mutex;
  std::unordered_set<EventSource*> m_sources;
};

SourceTable& Sources() {
  static SourceTable* table = new SourceTable;  // lives until the process ends
  return *table;
}

const char* TypeName(WORD type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE: return "error";
    case EVENTLOG_WARNING_TYPE: return "warning";
    case EVENTLOG_INFORMATION_TYPE: return "information";
    case EVENTLOG_SUCCESS: return "success";
    case EVENTLOG_AUDIT_SUCCESS: return "audit-success";
    case EVENTLOG_AUDIT_FAILURE: return "audit-failure";
    default: return nullptr;
  }
}

int Priority(WORD type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE: return LOG_ERR;
    case EVENTLOG_WARNING_TYPE: return LOG_WARNING;
    case EVENTLOG_AUDIT_FAILURE: return LOG_NOTICE;
    default: return LOG_INFO;
  }
}

// Keeps one record on one line whatever its texts hold.
void AppendEscaped(std::string& out, const std::string& text) {
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
}

DWORD ErrorOfErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case ELOOP:  // a symbolic link, which is not followed
    case EROFS: return ERROR_ACCESS_DENIED;
    default: return ERROR_WRITE_FAULT;
  }
}

// Appends `line` to `path` in one write(); false with errno set on failure.
bool AppendLine(const char* path, const std::string& line) {
  // Not through a symbolic link: the file may lie in a folder that other
  // accounts can write.
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return false;
  std::size_t written = 0;
  bool ok = true;
  while (written < line.size()) {
    const ssize_t n = write(fd, line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  const int writeError = errno;
  if (close(fd) != 0 && ok) return false;
  errno = writeError;
  return ok;
}

}  // namespace

HANDLE RegisterEventSourceW(LPCWSTR server, LPCWSTR sourceName) {
  if (server != nullptr && *server != u'\0') {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (sourceName == nullptr || *sourceName == u'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return Sources().Add(platform::com::Utf16ToUtf8(sourceName));
}

BOOL DeregisterEventSource(HANDLE eventLog) {
  if (eventLog == nullptr || !Sources().Remove(eventLog)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID user, WORD numStrings,
                  DWORD dataSize, LPCWSTR* strings, LPVOID data) {
  std::string source;
  if (eventLog == nullptr || !Sources().Name(eventLog, source)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const char* typeName = TypeName(type);
  if (typeName == nullptr || (numStrings != 0 && strings == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (dataSize != 0 || data != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (user != nullptr && !IsValidSid(user)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  for (WORD i = 0; i < numStrings; ++i) {
    if (strings[i] == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }

  const std::string sid = user == nullptr ? "-" : platform::com::Utf16ToUtf8(platform::security::FormatSid(user));
  char numbers[48];
  std::snprintf(numbers, sizeof numbers, "%u\t0x%08X", static_cast<unsigned>(category),
                static_cast<unsigned>(eventId));

  std::string text;  // the insertion strings, tab-separated and escaped
  for (WORD i = 0; i < numStrings; ++i) {
    if (i != 0) text += '\t';
    AppendEscaped(text, platform::com::Utf16ToUtf8(strings[i]));
  }

  std::string escapedSource;
  AppendEscaped(escapedSource, source);
  std::string line = escapedSource;
  line += '\t';
  line += typeName;
  line += '\t';
  line += numbers;
  line += '\t';
  line += sid;
  if (numStrings != 0) {
    line += '\t';
    line += text;
  }
  line += '\n';

  // The system log: the source in the message, since the process's syslog
  // identity is shared by all its sources.
  syslog(LOG_USER | Priority(type), "%s: %s (event 0x%08X, category %u, user %s)", escapedSource.c_str(),
         text.c_str(), static_cast<unsigned>(eventId), static_cast<unsigned>(category), sid.c_str());

  if (const char* path = std::getenv("KALVEX_EVENTLOG"); path != nullptr && *path != '\0') {
    if (!AppendLine(path, line)) {
      SetLastError(ErrorOfErrno(errno));
      return FALSE;
    }
  }
  return TRUE;
}

namespace platform::eventlog {
std::size_t OpenSourceCount() { return Sources().Count(); }
}  // namespace platform::eventlog
