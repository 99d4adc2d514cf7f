#include "platform/security/public_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform/security/state_files.h"

namespace platform::security {
namespace {

std::atomic<unsigned> g_fileNumber{0};

class Connection {
 public:
  Connection() = default;
  ~Connection() { sqlite3_close_v2(m_db); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Open(const std::string& path, int flags) {
    return sqlite3_open_v2(path.c_str(), &m_db, flags | SQLITE_OPEN_NOFOLLOW, nullptr) == SQLITE_OK;
  }
  bool Exec(const char* sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
  // Closes now; false when SQLite could not finish its writes.
  bool Close() {
    const int rc = sqlite3_close(m_db);
    m_db = nullptr;
    return rc == SQLITE_OK;
  }
  sqlite3* get() const { return m_db; }

 private:
  sqlite3* m_db = nullptr;
};

bool ReadCount(sqlite3* db, std::int64_t* count) {
  sqlite3_stmt* stmt = nullptr;
  bool read = false;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    *count = sqlite3_column_int64(stmt, 0);
    read = true;
  }
  sqlite3_finalize(stmt);
  return read;
}

// The count of the copy at `copy`; false when there is no copy that reads.
// Read-only and without waiting: a reader of another account that holds the
// copy only shares it, and a copy with a journal beside it (which no writer
// of ours leaves) is no good and is replaced.
bool CopyCount(const std::string& copy, std::int64_t* count) {
  Connection connection;
  return connection.Open(copy, SQLITE_OPEN_READONLY) && ReadCount(connection.get(), count);
}

// Writes the state `source` holds into a new file at `target`: 0600 while
// it is written, so that no other account can open (and lock) it, then
// kStateFileMode, on disk before it is renamed into place, so that a crash
// leaves the old copy or the new one, never half of one.
bool WriteCopy(sqlite3* source, const std::string& target) {
  if (unlink(target.c_str()) != 0 && errno != ENOENT) return false;
  const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateStateFileMode);
  if (fd < 0) return false;
  close(fd);
  Connection copy;
  // No journal (a copy that fails is thrown away), but synced at its end.
  if (!copy.Open(target, SQLITE_OPEN_READWRITE) || !copy.Exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=FULL")) {
    return false;
  }
  sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", source, "main");
  if (backup == nullptr) return false;
  const int stepped = sqlite3_backup_step(backup, -1);
  const int finished = sqlite3_backup_finish(backup);
  if (stepped != SQLITE_DONE || finished != SQLITE_OK || !copy.Close()) return false;
  return chmod(target.c_str(), kStateFileMode) == 0;
}

}  // namespace

std::string PublicCopyPath(const std::string& path) { return path + ".public"; }

bool ReadsStateFileItself(const std::string& path) {
  const uid_t me = geteuid();
  if (me == 0) return true;
  struct stat st;
  return lstat(path.c_str(), &st) != 0 || st.st_uid == me;
}

DWORD CreatePrivateStateFile(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) return ERROR_SUCCESS;
  const std::string made = path + ".new-" + std::to_string(getpid()) + "-" + std::to_string(++g_fileNumber);
  const int fd = open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateStateFileMode);
  if (fd < 0) return errno == EACCES || errno == EPERM || errno == EROFS ? ERROR_ACCESS_DENIED : ERROR_CANTWRITE;
  const bool exact = fchmod(fd, kPrivateStateFileMode) == 0;  // whatever the umask
  close(fd);
  // Another process may have made the file meanwhile: then that one stands.
  const bool linked = exact && (link(made.c_str(), path.c_str()) == 0 || errno == EEXIST);
  unlink(made.c_str());
  return linked ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

int CountStateChange(sqlite3* db) {
  std::int64_t count = 0;
  if (!ReadCount(db, &count)) return SQLITE_ERROR;
  const std::string next = "PRAGMA user_version=" + std::to_string((count + 1) & 0x7FFFFFFF);
  return sqlite3_exec(db, next.c_str(), nullptr, nullptr, nullptr);
}

DWORD PublishStateCopy(const std::string& path) {
  Connection file;
  if (!file.Open(path, SQLITE_OPEN_READWRITE)) {
    struct stat st;
    return lstat(path.c_str(), &st) != 0 && errno == ENOENT ? ERROR_SUCCESS : ERROR_CANTWRITE;
  }
  // Without waiting: whoever holds the write lock publishes after it.
  if (!file.Exec("BEGIN IMMEDIATE")) {
    return (sqlite3_errcode(file.get()) & 0xFF) == SQLITE_BUSY ? ERROR_SUCCESS : ERROR_CANTWRITE;
  }
  // The state is copied through a second connection: SQLite copies nothing
  // out of a connection in a write transaction, and the lock the first one
  // holds keeps every other writer out until the copy is in place.
  Connection state;
  if (!state.Open(path, SQLITE_OPEN_READONLY) || !state.Exec("BEGIN")) return ERROR_CANTWRITE;
  std::int64_t count = 0;
  if (!ReadCount(state.get(), &count)) return ERROR_CANTWRITE;
  const std::string copy = PublicCopyPath(path);
  std::int64_t published = -1;
  if (!CopyCount(copy, &published) || published != count) {
    const std::string made = copy + "-new";
    if (!WriteCopy(state.get(), made)) {
      unlink(made.c_str());
      return ERROR_CANTWRITE;
    }
    // A journal left beside the old copy must not be rolled into the new.
    if (unlink((copy + "-journal").c_str()) != 0 && errno != ENOENT) return ERROR_CANTWRITE;
    if (rename(made.c_str(), copy.c_str()) != 0) {
      unlink(made.c_str());
      return ERROR_CANTWRITE;
    }
  }
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) != kPrivateStateFileMode &&
      chmod(path.c_str(), kPrivateStateFileMode) != 0) {
    return ERROR_CANTWRITE;
  }
  return ERROR_SUCCESS;  // the connection's close ends the transaction
}

}  // namespace platform::security
