#include "platform/oledb/sqlite_connection.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>

namespace platform::oledb {
namespace {

constexpr size_t kMaxIdleStatements = 256;
constexpr size_t kMaxIdleConnections = 16;

// The cache key of a statement text: a long text is hashed by its length
// and three samples of 64 bytes (start, middle, end) instead of all its
// kilobytes. Texts that share them only share a bucket: a lookup still
// compares the whole text.
size_t TextHash(std::string_view sql) {
  constexpr size_t kSample = 64;
  if (sql.size() <= 3 * kSample) return std::hash<std::string_view>{}(sql);
  char samples[3 * kSample + sizeof(size_t)];
  std::memcpy(samples, sql.data(), kSample);
  std::memcpy(samples + kSample, sql.data() + sql.size() / 2, kSample);
  std::memcpy(samples + 2 * kSample, sql.data() + sql.size() - kSample, kSample);
  const size_t size = sql.size();
  std::memcpy(samples + 3 * kSample, &size, sizeof size);
  return std::hash<std::string_view>{}(std::string_view(samples, sizeof samples));
}

// Drops `item` from a hash index of list entries.
template <class Index, class Iterator>
void EraseFromIndex(Index& index, size_t hash, Iterator item) {
  auto [first, last] = index.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    if (it->second == item) {
      index.erase(it);
      return;
    }
  }
}

// The bytes of a UTF-16 text, for TextHash.
std::string_view Bytes(std::u16string_view text) {
  return std::string_view(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
}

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

bool ConfigureEngine() { return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK; }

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
  // Room for the pages of the lists, the cache and their indexes that the
  // filter's statements read over and over (up to 16 MB, taken as used):
  // the default 2 MB sends them back to the file between checks.
  connection->Exec("PRAGMA cache_size=-16384", ignored);
  if (options.syncPragma == "OFF" || options.syncPragma == "NORMAL" || options.syncPragma == "FULL") {
    const std::string pragma = "PRAGMA synchronous=" + options.syncPragma;
    connection->Exec(pragma.c_str(), ignored);
  }
  out = std::move(connection);
  return SQLITE_OK;
}

SqliteConnection::~SqliteConnection() {
  for (CachedStatement& idle : m_order) sqlite3_finalize(idle.stmt);
  sqlite3_close_v2(m_db);
}

int SqliteConnection::Prepare(const std::string& sql, sqlite3_stmt** stmt, std::string& error) {
  const size_t hash = TextHash(sql);
  auto [first, last] = m_idle.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    const StatementList::iterator idle = it->second;
    if (idle->sql != sql) continue;
    *stmt = idle->stmt;
    m_idle.erase(it);
    m_busy.splice(m_busy.begin(), m_order, idle);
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
  m_busy.push_front(CachedStatement{sql, hash, *stmt});
  return SQLITE_OK;
}

void SqliteConnection::Recycle(sqlite3_stmt* stmt) {
  if (stmt == nullptr) return;
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  StatementList::iterator node = std::find_if(m_busy.begin(), m_busy.end(),
                                              [stmt](const CachedStatement& s) { return s.stmt == stmt; });
  if (node == m_busy.end()) {
    const std::string sql = sqlite3_sql(stmt);
    node = m_busy.insert(m_busy.begin(), CachedStatement{sql, TextHash(sql), stmt});
  }
  if (m_order.size() >= kMaxIdleStatements) {
    const StatementList::iterator oldest = std::prev(m_order.end());
    EraseFromIndex(m_idle, oldest->hash, oldest);
    sqlite3_finalize(oldest->stmt);
    m_order.erase(oldest);
  }
  m_order.splice(m_order.begin(), m_busy, node);
  m_idle.emplace(node->hash, node);
}

std::shared_ptr<const std::string> SqliteConnection::FindCommandText(std::u16string_view text) {
  const size_t hash = TextHash(Bytes(text));
  auto [first, last] = m_commandIndex.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    const CommandTextList::iterator kept = it->second;
    if (kept->text.size() != text.size() ||
        (!text.empty() && std::memcmp(kept->text.data(), text.data(), text.size() * sizeof(char16_t)) != 0)) {
      continue;
    }
    m_commandTexts.splice(m_commandTexts.begin(), m_commandTexts, kept);
    return kept->sql;
  }
  return nullptr;
}

void SqliteConnection::KeepCommandText(std::u16string_view text, std::shared_ptr<const std::string> sql) {
  if (m_commandTexts.size() >= kKeptCommandTexts) {
    const CommandTextList::iterator oldest = std::prev(m_commandTexts.end());
    EraseFromIndex(m_commandIndex, oldest->hash, oldest);
    m_commandTexts.erase(oldest);
  }
  const size_t hash = TextHash(Bytes(text));
  m_commandTexts.push_front(CommandText{std::u16string(text), hash, std::move(sql)});
  m_commandIndex.emplace(hash, m_commandTexts.begin());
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
