#include "platform/oledb/sqlite_connection.h"

#include <strings.h>

#include <cstring>
#include <iterator>

namespace platform::oledb {
namespace {

constexpr size_t kMaxIdleStatements = 256;
constexpr size_t kMaxIdleConnections = 16;

}  // namespace

HRESULT HResultFromSqlite(int code) {
  switch (code & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return S_OK;
    case SQLITE_NOMEM:
      return E_OUTOFMEMORY;
    case SQLITE_CONSTRAINT:
      return DB_E_INTEGRITYVIOLATION;
    case SQLITE_ERROR:
    case SQLITE_RANGE:
      return DB_E_ERRORSINCOMMAND;
    default:
      return E_FAIL;
  }
}

int SqliteConnection::Open(const ConnectionOptions& options, std::unique_ptr<SqliteConnection>& out,
                           std::string& error) {
  // A path that starts like a URI, or the engine's name of a database held
  // in memory, is opened as the plain file it names: a name never selects
  // anything but a file, which must exist.
  std::string path = options.path;
  if ((path.size() >= 5 && strncasecmp(path.c_str(), "file:", 5) == 0) || path == ":memory:") path = "./" + path;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    error = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    error += ": " + options.path;
    sqlite3_close(db);
    return rc;
  }
  sqlite3_extended_result_codes(db, 0);
  sqlite3_busy_timeout(db, options.busyTimeoutMs);
  std::unique_ptr<SqliteConnection> connection(new SqliteConnection(db));
  // Reading the schema proves the file is a database. The write-ahead log
  // lets readers go on while one writer works; where it cannot be set the
  // journal stays as it was.
  int check = connection->Exec("SELECT count(*) FROM sqlite_master", error);
  if (check != SQLITE_OK) return check;
  std::string ignored;
  connection->Exec("PRAGMA journal_mode=WAL", ignored);
  if (options.syncPragma == "OFF" || options.syncPragma == "NORMAL" || options.syncPragma == "FULL") {
    const std::string pragma = "PRAGMA synchronous=" + options.syncPragma;
    connection->Exec(pragma.c_str(), ignored);
  }
  out = std::move(connection);
  return SQLITE_OK;
}

SqliteConnection::~SqliteConnection() {
  for (IdleStatement& idle : m_order) sqlite3_finalize(idle.stmt);
  sqlite3_close_v2(m_db);
}

int SqliteConnection::Prepare(const std::string& sql, sqlite3_stmt** stmt, std::string& error) {
  auto it = m_idle.find(sql);
  if (it != m_idle.end()) {
    const IdleList::iterator idle = it->second;
    *stmt = idle->stmt;
    m_idle.erase(it);
    m_order.erase(idle);
    return SQLITE_OK;
  }
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(m_db, sql.c_str(), static_cast<int>(sql.size()) + 1, SQLITE_PREPARE_PERSISTENT,
                              stmt, &tail);
  if (rc != SQLITE_OK) {
    error = sqlite3_errmsg(m_db);
    *stmt = nullptr;
    return rc;
  }
  if (*stmt == nullptr) {
    error = "the command text holds no statement";
    return SQLITE_ERROR;
  }
  while (tail != nullptr && *tail != 0 && std::strchr(" \t\r\n;", *tail) != nullptr) ++tail;
  if (tail != nullptr && *tail != 0) {
    sqlite3_finalize(*stmt);
    *stmt = nullptr;
    error = "the command text holds more than one statement";
    return SQLITE_ERROR;
  }
  return SQLITE_OK;
}

void SqliteConnection::Recycle(sqlite3_stmt* stmt) {
  if (stmt == nullptr) return;
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (m_order.size() >= kMaxIdleStatements) {
    const IdleList::iterator oldest = std::prev(m_order.end());
    auto [first, last] = m_idle.equal_range(oldest->sql);
    for (auto it = first; it != last; ++it) {
      if (it->second == oldest) {
        m_idle.erase(it);
        break;
      }
    }
    sqlite3_finalize(oldest->stmt);
    m_order.erase(oldest);
  }
  m_order.push_front(IdleStatement{sqlite3_sql(stmt), stmt});
  m_idle.emplace(m_order.front().sql, m_order.begin());
}

int SqliteConnection::Exec(const char* sql, std::string& error) {
  char* message = nullptr;
  const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) error = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return rc;
}

int ConnectionPool::Take(std::unique_ptr<SqliteConnection>& out, std::string& error) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_idle.empty()) {
      out = std::move(m_idle.back());
      m_idle.pop_back();
    }
  }
  if (!out) {
    const int rc = SqliteConnection::Open(m_options, out, error);
    if (rc != SQLITE_OK) return rc;
  }
  sqlite3_set_last_insert_rowid(out->db(), 0);
  return SQLITE_OK;
}

void ConnectionPool::Give(std::unique_ptr<SqliteConnection> connection) {
  if (!connection) return;
  if (connection->InTransaction()) {
    std::string ignored;
    connection->Exec("ROLLBACK", ignored);
    if (connection->InTransaction()) return;  // closed by the unique_ptr
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_idle.size() < kMaxIdleConnections) m_idle.push_back(std::move(connection));
}

}  // namespace platform::oledb
