#include "platform/eventlog/eventlog.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_set>

#include "platform/base/process_state.h"
#include "platform/base/unique_fd.h"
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
  // Process state: objects released during exit still close their sources.
  static SourceTable* const table = platform::base::MakeProcessState<SourceTable>();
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
  std::size_t from = 0;
  for (std::size_t at; (at = text.find_first_of("\\\t\r\n", from)) != std::string::npos; from = at + 1) {
    out.append(text, from, at - from);
    switch (text[at]) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += "\\n"; break;
    }
  }
  out.append(text, from, std::string::npos);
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

// The file's size limit: KALVEX_EVENTLOG_LIMIT in bytes, or the default
// when it is not set or not a positive decimal number.
std::size_t FileLimit() {
  constexpr std::size_t kDefault = std::size_t{16} << 20;
  const char* text = std::getenv("KALVEX_EVENTLOG_LIMIT");
  if (text == nullptr || *text < '0' || *text > '9') return kDefault;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || value == 0 || value > std::numeric_limits<std::size_t>::max()) return kDefault;
  return static_cast<std::size_t>(value);
}

// Cuts a record that alone is longer than `limit` to fit, at a character
// boundary and never inside an escape, so that it stays one readable line.
void CutToLimit(std::string& line, std::size_t limit) {
  if (line.size() <= limit) return;
  std::size_t length = limit - 1;  // room for the line end
  while (length > 0 && (static_cast<unsigned char>(line[length]) & 0xC0) == 0x80) --length;
  std::size_t backslashes = 0;
  while (backslashes < length && line[length - 1 - backslashes] == '\\') ++backslashes;
  if (backslashes % 2 != 0) --length;
  line.resize(length);
  line += '\n';
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The offset of the first whole line at or after `from` in `fd`, or the
// file's size when no line starts there.
off_t NextLineStart(int fd, off_t from, off_t size) {
  if (from <= 0) return 0;
  char buffer[4096];
  for (off_t at = from - 1; at < size;) {
    const ssize_t n = pread(fd, buffer, sizeof buffer, at);
    if (n <= 0) break;
    if (const void* end = std::memchr(buffer, '\n', static_cast<std::size_t>(n))) {
      return at + (static_cast<const char*>(end) - buffer) + 1;
    }
    at += n;
  }
  return size;
}

// Replaces the file at `path`, open as `fd` (locked, `info` its status),
// by its lines from `keepFrom` on followed by `line`, through a new file
// renamed over it, so that a reader sees the old file or the new one and
// never a part. False with errno set on failure; the old file stays then.
bool ReplaceWithTail(const char* path, int fd, const struct stat& info, off_t keepFrom, const std::string& line) {
  std::string temporary = std::string(path) + ".XXXXXX";
  platform::base::UniqueFd out(mkostemp(temporary.data(), O_CLOEXEC));
  if (!out.ok()) return false;
  // The new file keeps the old one's owner and group where this account
  // may give them (root, or a member of the group), so that the accounts
  // that shared the file through its group still can after a trim.
  if (fchown(out.get(), info.st_uid, info.st_gid) != 0 && fchown(out.get(), static_cast<uid_t>(-1), info.st_gid) != 0) {
    // Owned by this account: those it shared the file with keep the mode.
  }
  bool ok = fchmod(out.get(), info.st_mode & 0777) == 0;
  char buffer[65536];
  for (off_t at = keepFrom; ok && at < info.st_size;) {
    const ssize_t n = pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = WriteAll(out.get(), buffer, static_cast<std::size_t>(n));
    at += n;
  }
  ok = ok && WriteAll(out.get(), line.data(), line.size()) && out.Close() &&
       rename(temporary.c_str(), path) == 0;
  if (!ok) {
    const int error = errno;
    unlink(temporary.c_str());
    errno = error;
  }
  return ok;
}

// Appends `line` to `path`, keeping the file within `limit` bytes: when the
// line does not fit, the oldest lines go, as many as bring the file with
// the new line down to 7/8 of the limit (so that a full log is rewritten
// once for every eighth of it, not for every record). Every writer, in
// this process or another, holds an exclusive lock on the file while it
// looks at its size and writes, and finds the file anew when another
// writer replaced it meanwhile: records are neither lost nor mixed, and
// the file is never larger than the limit. False with errno set on failure.
bool AppendLine(const char* path, std::string line, std::size_t limit) {
  CutToLimit(line, limit);
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Not through a symbolic link: the file may lie in a folder that other
    // accounts can write.
    platform::base::UniqueFd fd(open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640));
    if (!fd.ok()) return false;
    while (flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return false;
    }
    struct stat info {};
    struct stat named {};
    if (fstat(fd.get(), &info) != 0) return false;
    if (lstat(path, &named) != 0 || named.st_dev != info.st_dev || named.st_ino != info.st_ino) continue;
    const auto size = static_cast<std::size_t>(info.st_size);
    if (size + line.size() <= limit) {
      if (!WriteAll(fd.get(), line.data(), line.size())) return false;
      return fd.Close();
    }
    const std::size_t target = limit - limit / 8;
    const off_t drop = static_cast<off_t>(size + line.size() - std::min(target, size + line.size()));
    return ReplaceWithTail(path, fd.get(), info, NextLineStart(fd.get(), drop, info.st_size), line);
  }
  errno = EAGAIN;
  return false;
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
    if (!AppendLine(path, std::move(line), FileLimit())) {
      SetLastError(ErrorOfErrno(errno));
      return FALSE;
    }
  }
  return TRUE;
}

namespace platform::eventlog {
std::size_t OpenSourceCount() { return Sources().Count(); }
}  // namespace platform::eventlog
