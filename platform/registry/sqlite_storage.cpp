// The registry file: three tables in one SQLite database.
//   reg_keys    one row per key; the two roots have parent 0. Ids are never
//               used again (AUTOINCREMENT), so the handle of a deleted key
//               cannot come to name a key created after it.
//   reg_values  one row per value; seq keeps the order values were first set
//   reg_hives   the user hives that are loaded
// Names are kept as given and compared by an ASCII-uppercased copy (`fold`).
//
// Only the file's owner opens the file (0600); every other account reads
// the public copy that each writer publishes when its transaction ends (see
// public_copy.h), so no reader of another account can hold a writer off.
// The file keeps SQLite's rollback journal. Writers take the write lock up
// front (BEGIN IMMEDIATE) and the owner's processes wait out a busy file for
// up to kBusyTimeoutMs.

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/com/unicode.h"
#include "platform/registry/storage.h"
#include "platform/security/public_copy.h"
#include "platform/security/state_files.h"

namespace platform::registry {
namespace {

constexpr const char* kDefaultPath = "/var/lib/kalvex/registry.db";
constexpr int kBusyTimeoutMs = 5000;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS reg_keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL, name TEXT NOT NULL, fold TEXT NOT NULL,"
    " class TEXT NOT NULL DEFAULT '', written INTEGER NOT NULL DEFAULT 0, UNIQUE(parent, fold));"
    "CREATE TABLE IF NOT EXISTS reg_values("
    " seq INTEGER PRIMARY KEY, key INTEGER NOT NULL, name TEXT NOT NULL, fold TEXT NOT NULL,"
    " type INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE(key, fold));"
    "CREATE TABLE IF NOT EXISTS reg_hives(fold TEXT PRIMARY KEY, name TEXT NOT NULL);"
    "INSERT OR IGNORE INTO reg_keys(id, parent, name, fold) VALUES"
    " (1, 0, 'MACHINE', 'MACHINE'), (2, 0, 'USERS', 'USERS');";

std::string Utf8(std::u16string_view text) { return platform::com::Utf16ToUtf8(text); }

std::string Fold(std::u16string_view text) {
  std::string folded = Utf8(text);
  for (char& c : folded) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return folded;
}

std::u16string ColumnText(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  if (text == nullptr) return {};
  return platform::com::Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(text),
                                                     static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))));
}

KeyRecord RootRecord(std::int64_t id) {
  KeyRecord key;
  key.id = id;
  key.name = id == kMachineRootId ? u"MACHINE" : u"USERS";
  return key;
}

// Maps an SQLite result to the Win32 code a registry caller expects.
LONG MapError(sqlite3* db, int rc, bool forWrite) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return forWrite ? ERROR_CANTWRITE : ERROR_BUSY;
    case SQLITE_READONLY:
      // A writer that died mid-transaction left a hot journal, which only a
      // connection that may write the file can roll back: busy, not denied.
      if (!forWrite && db != nullptr && sqlite3_extended_errcode(db) == SQLITE_READONLY_ROLLBACK) return ERROR_BUSY;
      [[fallthrough]];
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
      return ERROR_BADDB;
    case SQLITE_NOMEM:
      return ERROR_OUTOFMEMORY;
    case SQLITE_CANTOPEN: {
      int error = db != nullptr ? sqlite3_system_errno(db) : 0;
      if (error == EACCES || error == EPERM || error == EROFS) return ERROR_ACCESS_DENIED;
      return forWrite ? ERROR_CANTWRITE : ERROR_CANTREAD;
    }
    default:
      return forWrite ? ERROR_CANTWRITE : ERROR_CANTREAD;
  }
}

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { m_rc = sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr); }
  ~Statement() { sqlite3_finalize(m_stmt); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return m_rc == SQLITE_OK; }
  int rc() const { return m_rc; }
  sqlite3_stmt* get() const { return m_stmt; }

  void Bind(int index, std::int64_t value) { Keep(sqlite3_bind_int64(m_stmt, index, value)); }
  void Bind(int index, const std::string& text) {
    Keep(sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
  }
  void BindBlob(int index, const std::vector<BYTE>& data) {
    // An empty blob must not be bound from a null pointer: that binds NULL.
    static const BYTE kEmpty = 0;
    Keep(sqlite3_bind_blob(m_stmt, index, data.empty() ? &kEmpty : data.data(), static_cast<int>(data.size()),
                           SQLITE_TRANSIENT));
  }
  // SQLITE_ROW, SQLITE_DONE or an error (a bind error included).
  int Step() {
    if (m_rc != SQLITE_OK) return m_rc;
    return sqlite3_step(m_stmt);
  }

 private:
  void Keep(int rc) {
    if (m_rc == SQLITE_OK && rc != SQLITE_OK) m_rc = rc;
  }
  sqlite3_stmt* m_stmt = nullptr;
  int m_rc = SQLITE_OK;
};

class SqliteTransaction final : public Transaction {
 public:
  // `db` null: a registry without a file, holding only the roots. A
  // transaction for writing publishes the file at `path` when it ends.
  SqliteTransaction(sqlite3* db, bool forWrite, std::string path = {})
      : m_db(db), m_forWrite(forWrite), m_path(std::move(path)) {}
  ~SqliteTransaction() override {
    if (m_db == nullptr) return;
    if (!m_done) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(m_db);
    // Committed or not: a writer that found this one holding the lock left
    // its publication to this one. A failed publication leaves the copy a
    // change behind until the next writer or load; the call's result stays
    // that of its commit, as the change is in the file.
    if (m_forWrite) (void)platform::security::PublishStateCopy(m_path);
  }

  LONG GetKey(std::int64_t id, KeyRecord* key) override {
    if (m_db == nullptr) {
      if (id != kMachineRootId && id != kUsersRootId) return ERROR_FILE_NOT_FOUND;
      *key = RootRecord(id);
      return ERROR_SUCCESS;
    }
    Statement s(m_db, "SELECT id, name, class, written FROM reg_keys WHERE id = ?");
    s.Bind(1, id);
    return ReadKey(s, key);
  }

  LONG FindSubKey(std::int64_t parent, std::u16string_view name, KeyRecord* key) override {
    if (m_db == nullptr) return ERROR_FILE_NOT_FOUND;
    Statement s(m_db, "SELECT id, name, class, written FROM reg_keys WHERE parent = ? AND fold = ?");
    s.Bind(1, parent);
    s.Bind(2, Fold(name));
    return ReadKey(s, key);
  }

  LONG ListSubKeys(std::int64_t parent, std::vector<KeyRecord>* keys) override {
    keys->clear();
    if (m_db == nullptr) return ERROR_SUCCESS;
    Statement s(m_db, "SELECT id, name, class, written FROM reg_keys WHERE parent = ? ORDER BY fold");
    s.Bind(1, parent);
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) keys->push_back(KeyFromRow(s.get()));
    return Result(rc);
  }

  LONG AddSubKey(std::int64_t parent, std::u16string_view name, std::u16string_view className, std::int64_t lastWrite,
                 KeyRecord* key) override {
    if (m_db == nullptr) return ERROR_ACCESS_DENIED;
    Statement s(m_db, "INSERT INTO reg_keys(parent, name, fold, class, written) VALUES(?, ?, ?, ?, ?)");
    s.Bind(1, parent);
    s.Bind(2, Utf8(name));
    s.Bind(3, Fold(name));
    s.Bind(4, Utf8(className));
    s.Bind(5, lastWrite);
    int rc = s.Step();
    if (rc != SQLITE_DONE) return Result(rc);
    key->id = sqlite3_last_insert_rowid(m_db);
    key->name = std::u16string(name);
    key->className = std::u16string(className);
    key->lastWrite = lastWrite;
    return ERROR_SUCCESS;
  }

  LONG DeleteKey(std::int64_t id) override {
    if (m_db == nullptr) return ERROR_ACCESS_DENIED;
    Statement values(m_db, "DELETE FROM reg_values WHERE key = ?");
    values.Bind(1, id);
    int rc = values.Step();
    if (rc != SQLITE_DONE) return Result(rc);
    Statement key(m_db, "DELETE FROM reg_keys WHERE id = ?");
    key.Bind(1, id);
    return Result(key.Step());
  }

  LONG TouchKey(std::int64_t id, std::int64_t lastWrite) override {
    if (m_db == nullptr) return ERROR_ACCESS_DENIED;
    Statement s(m_db, "UPDATE reg_keys SET written = ? WHERE id = ?");
    s.Bind(1, lastWrite);
    s.Bind(2, id);
    return Result(s.Step());
  }

  LONG GetValue(std::int64_t key, std::u16string_view name, ValueRecord* value) override {
    if (m_db == nullptr) return ERROR_FILE_NOT_FOUND;
    Statement s(m_db, "SELECT name, type, data FROM reg_values WHERE key = ? AND fold = ?");
    s.Bind(1, key);
    s.Bind(2, Fold(name));
    int rc = s.Step();
    if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
    if (rc != SQLITE_ROW) return Result(rc);
    *value = ValueFromRow(s.get());
    return ERROR_SUCCESS;
  }

  LONG ListValues(std::int64_t key, std::vector<ValueRecord>* values) override {
    values->clear();
    if (m_db == nullptr) return ERROR_SUCCESS;
    Statement s(m_db, "SELECT name, type, data FROM reg_values WHERE key = ? ORDER BY seq");
    s.Bind(1, key);
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) values->push_back(ValueFromRow(s.get()));
    return Result(rc);
  }

  LONG SetValue(std::int64_t key, const ValueRecord& value) override {
    if (m_db == nullptr) return ERROR_ACCESS_DENIED;
    Statement s(m_db,
                "INSERT INTO reg_values(key, name, fold, type, data) VALUES(?, ?, ?, ?, ?)"
                " ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
    s.Bind(1, key);
    s.Bind(2, Utf8(value.name));
    s.Bind(3, Fold(value.name));
    s.Bind(4, static_cast<std::int64_t>(value.type));
    s.BindBlob(5, value.data);
    return Result(s.Step());
  }

  LONG DeleteValue(std::int64_t key, std::u16string_view name) override {
    if (m_db == nullptr) return ERROR_FILE_NOT_FOUND;
    Statement s(m_db, "DELETE FROM reg_values WHERE key = ? AND fold = ?");
    s.Bind(1, key);
    s.Bind(2, Fold(name));
    int rc = s.Step();
    if (rc != SQLITE_DONE) return Result(rc);
    return sqlite3_changes(m_db) == 0 ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
  }

  LONG IsHiveLoaded(std::u16string_view name, bool* loaded) override {
    *loaded = false;
    if (m_db == nullptr) return ERROR_SUCCESS;
    Statement s(m_db, "SELECT 1 FROM reg_hives WHERE fold = ?");
    s.Bind(1, Fold(name));
    int rc = s.Step();
    if (rc == SQLITE_ROW) *loaded = true;
    return rc == SQLITE_ROW ? ERROR_SUCCESS : Result(rc);
  }

  LONG SetHiveLoaded(std::u16string_view name, bool loaded) override {
    if (m_db == nullptr) return ERROR_ACCESS_DENIED;
    Statement s(m_db, loaded ? "INSERT OR IGNORE INTO reg_hives(fold, name) VALUES(?, ?)"
                             : "DELETE FROM reg_hives WHERE fold = ?");
    s.Bind(1, Fold(name));
    if (loaded) s.Bind(2, Utf8(name));
    return Result(s.Step());
  }

  LONG Commit() override {
    if (m_db == nullptr || m_done) return ERROR_SUCCESS;
    int rc = m_forWrite ? platform::security::CountStateChange(m_db) : SQLITE_OK;
    if (rc == SQLITE_OK) rc = sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return MapError(m_db, rc, m_forWrite);  // the destructor rolls back
    m_done = true;
    return ERROR_SUCCESS;
  }

 private:
  LONG Result(int rc) { return MapError(m_db, rc, m_forWrite); }

  LONG ReadKey(Statement& s, KeyRecord* key) {
    int rc = s.Step();
    if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
    if (rc != SQLITE_ROW) return Result(rc);
    *key = KeyFromRow(s.get());
    return ERROR_SUCCESS;
  }

  static KeyRecord KeyFromRow(sqlite3_stmt* stmt) {
    KeyRecord key;
    key.id = sqlite3_column_int64(stmt, 0);
    key.name = ColumnText(stmt, 1);
    key.className = ColumnText(stmt, 2);
    key.lastWrite = sqlite3_column_int64(stmt, 3);
    return key;
  }

  static ValueRecord ValueFromRow(sqlite3_stmt* stmt) {
    ValueRecord value;
    value.name = ColumnText(stmt, 0);
    value.type = static_cast<DWORD>(sqlite3_column_int64(stmt, 1));
    const BYTE* data = static_cast<const BYTE*>(sqlite3_column_blob(stmt, 2));
    int size = sqlite3_column_bytes(stmt, 2);
    if (data != nullptr && size > 0) value.data.assign(data, data + size);
    return value;
  }

  sqlite3* m_db;
  bool m_forWrite;
  std::string m_path;
  bool m_done = false;
};

// The registry's file and folder (the folder made first for a writer),
// checked (see state_files.h): another account must not be able to swap the
// file, which names the libraries that activation loads. ERROR_SUCCESS with
// `*exists` set, else the registry's code for the failure.
LONG CheckPlace(const std::string& path, bool forWrite, bool* exists) {
  switch (const DWORD rc = platform::security::CheckStateFile(path, exists, forWrite)) {
    case ERROR_SUCCESS:
      return ERROR_SUCCESS;
    case ERROR_FILE_NOT_FOUND:
      // No folder, so no file: a reader sees no keys.
      return forWrite ? ERROR_CANTWRITE : ERROR_SUCCESS;
    case ERROR_ACCESS_DENIED:
      return ERROR_ACCESS_DENIED;
    default:
      (void)rc;
      return forWrite ? ERROR_CANTWRITE : ERROR_CANTREAD;
  }
}

class SqliteStorage final : public Storage {
 public:
  LONG Begin(bool forWrite, std::unique_ptr<Transaction>* transaction) override {
    transaction->reset();
    std::string path = RegistryPath();
    bool exists = false;
    if (LONG rc = CheckPlace(path, forWrite, &exists); rc != ERROR_SUCCESS) return rc;
    if (!forWrite && !exists) {
      *transaction = std::make_unique<SqliteTransaction>(nullptr, false);
      return ERROR_SUCCESS;
    }
    if (!forWrite && !platform::security::ReadsStateFileItself(path)) {
      const std::string copy = platform::security::PublicCopyPath(path);
      bool published = false;
      if (LONG rc = CheckPlace(copy, false, &published); rc != ERROR_SUCCESS) return rc;
      // Without a copy yet (a file its owner has not written since copies
      // came), the file is read as it stands.
      if (published) path = copy;
    }
    if (forWrite && !exists) {
      if (const DWORD rc = platform::security::CreatePrivateStateFile(path); rc != ERROR_SUCCESS) {
        return static_cast<LONG>(rc);
      }
    }

    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | (forWrite ? SQLITE_OPEN_CREATE : 0);
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
      LONG mapped = MapError(db, rc, forWrite);
      sqlite3_close_v2(db);
      if (forWrite) return mapped;
      // A reader may still read a file it cannot write.
      db = nullptr;
      rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
      if (rc != SQLITE_OK) {
        mapped = MapError(db, rc, false);
        sqlite3_close_v2(db);
        return mapped;
      }
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    sqlite3_extended_result_codes(db, 0);
    auto owned = std::make_unique<SqliteTransaction>(db, forWrite, forWrite ? path : std::string());

    if (forWrite) {
      if (sqlite3_db_readonly(db, "main") == 1) return ERROR_ACCESS_DENIED;
      rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) return MapError(db, rc, true);
      rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) return MapError(db, rc, true);
    } else {
      rc = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) return MapError(db, rc, false);
      Statement s(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'reg_keys'");
      rc = s.Step();
      if (rc == SQLITE_DONE) {
        // A file that no registry call has written yet.
        *transaction = std::make_unique<SqliteTransaction>(nullptr, false);
        return ERROR_SUCCESS;
      }
      if (rc != SQLITE_ROW) return MapError(db, rc, false);
    }
    *transaction = std::move(owned);
    return ERROR_SUCCESS;
  }
};

std::atomic<Storage*> g_storage{nullptr};

}  // namespace

LONG RecoverRegistry() {
  const std::string path = RegistryPath();
  bool exists = false;
  if (LONG rc = CheckPlace(path, false, &exists); rc != ERROR_SUCCESS || !exists) return rc;
  if (access(path.c_str(), W_OK) != 0) return ERROR_SUCCESS;  // not this process's to recover
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // The first read of a connection that may write rolls a hot journal back.
    rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  }
  const LONG mapped = MapError(db, rc, true);
  sqlite3_close_v2(db);
  // A writer killed after its commit left the public copy behind.
  if (mapped != ERROR_SUCCESS) return mapped;
  return static_cast<LONG>(platform::security::PublishStateCopy(path));
}

std::string RegistryPath() {
  const char* path = std::getenv("KALVEX_REGISTRY");
  return path != nullptr && *path != '\0' ? std::string(path) : std::string(kDefaultPath);
}

Storage& DefaultStorage() {
  static SqliteStorage storage;
  return storage;
}

namespace internal {

Storage* SetStorageForTesting(Storage* storage) {
  Storage* previous = g_storage.exchange(storage);
  return previous != nullptr ? previous : &DefaultStorage();
}

Storage& CurrentStorage() {
  Storage* storage = g_storage.load();
  return storage != nullptr ? *storage : DefaultStorage();
}

}  // namespace internal
}  // namespace platform::registry
