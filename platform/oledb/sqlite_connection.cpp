#include "platform/oledb/sqlite_connection.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <utility>

#include "platform/oledb/commit_watch.h"

namespace platform::oledb {
namespace {

constexpr size_t kMaxIdleStatements = 256;
constexpr size_t kMaxIdleConnections = 16;

// The write-ahead log: copied into the database, as far as its readers
// let, after a commit that leaves this many pages in it (the engine's own
// automatic checkpoint, which this one replaces); started over after a
// commit that leaves this many, by one connection of all processes at a
// time, which waits this long at most for the writer, the readers and any
// other checkpoint in its way; tried again no sooner than the spacing
// after that succeeded, or the longer one after it failed (a reader kept
// the log past the wait). The file is cut back to the limit when the log
// starts over.
constexpr int kCheckpointPages = 1000;
constexpr int kRestartPages = 4000;
constexpr auto kRestartWait = std::chrono::milliseconds(100);
constexpr auto kRestartSpacing = std::chrono::milliseconds(100);
constexpr auto kRestartSpacingAfterFailure = std::chrono::seconds(1);
constexpr const char* kJournalSizeLimit = "PRAGMA journal_size_limit=16777216";

// The shared index of the write-ahead log: pages of this size, the first
// beginning with two copies of the header, in the format of this version,
// whose byte at kWalIndexInit is not 0 once the header is set up.
constexpr int kWalIndexPage = 32768;
constexpr std::uint32_t kWalIndexVersion = 3007000;
constexpr size_t kWalIndexInit = 12;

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

// Where the lock file of the writers cannot be used, the connections of
// a process share about one database file when its log may next be started
// over (with the lock file, all processes share it there).
struct LogState {
  static constexpr int64_t kRunning = INT64_MAX;
  std::atomic<int64_t> nextRestart{0};  // steady clock; kRunning meanwhile

  // True when this caller is to start the log over now; it calls Done then.
  bool Claim() {
    int64_t next = nextRestart.load(std::memory_order_relaxed);
    return WriterTurn::Clock::now().time_since_epoch().count() >= next &&
           nextRestart.compare_exchange_strong(next, kRunning, std::memory_order_relaxed);
  }
  void Done(WriterTurn::Clock::time_point next) {
    nextRestart.store(next.time_since_epoch().count(), std::memory_order_relaxed);
  }

  // The state of the file `path` names (one per device and inode, kept for
  // the life of the process), or null when it cannot be looked at.
  static LogState* Of(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return nullptr;
    static std::mutex mutex;
    // Never destroyed: a connection may still commit while the process
    // exits, after the runtime has destroyed its statics.
    static auto* const states = new std::map<std::pair<dev_t, ino_t>, LogState>;
    std::lock_guard<std::mutex> lock(mutex);
    return &(*states)[{st.st_dev, st.st_ino}];
  }
};

// One call that may take the write lock: it waits while another writer
// holds the turn, then tries; a refusal takes the turn (OnBusy), and the
// end of the call gives it up. The whole wait keeps to the busy time-out.
class SqliteConnection::WriteAttempt {
 public:
  explicit WriteAttempt(SqliteConnection& connection) : m_connection(connection) {
    connection.NewCall();
    connection.m_writing = true;
    connection.m_deadline = Clock::now() + connection.m_busyTimeout;
    if (connection.m_turn) connection.m_turn->WaitFree(connection.m_deadline);
  }
  ~WriteAttempt() {
    m_connection.m_writing = false;
    if (m_connection.m_turn) m_connection.m_turn->Give();
  }
  WriteAttempt(const WriteAttempt&) = delete;
  WriteAttempt& operator=(const WriteAttempt&) = delete;

 private:
  SqliteConnection& m_connection;
};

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
  std::unique_ptr<SqliteConnection> connection(new SqliteConnection(db, options.busyTimeoutMs));
  sqlite3_busy_handler(db, &SqliteConnection::Busy, connection.get());
  // Reading the schema proves the file is a database. The write-ahead log
  // lets readers go on while one writer works; where it cannot be set the
  // journal stays as it was.
  int check = connection->Exec("SELECT count(*) FROM sqlite_master", error);
  if (check != SQLITE_OK) return check;
  std::string ignored;
  std::string mode;
  connection->NewCall();
  sqlite3_exec(
      db, "PRAGMA journal_mode=WAL",
      [](void* out, int columns, char** values, char**) {
        if (columns > 0 && values[0] != nullptr) *static_cast<std::string*>(out) = values[0];
        return 0;
      },
      &mode, nullptr);
  connection->m_wal = strcasecmp(mode.c_str(), "wal") == 0;
  connection->Exec(kJournalSizeLimit, ignored);
  sqlite3_wal_hook(db, &SqliteConnection::Committed, connection.get());
  connection->m_turn = WriterTurn::Open(path);
  connection->m_log = LogState::Of(path);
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
  NewCall();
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
  NewCall();
  char* message = nullptr;
  const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) error = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return rc;
}

int SqliteConnection::BeginImmediate(std::string& error) {
  WriteAttempt attempt(*this);
  char* message = nullptr;
  const int rc = sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, &message);
  if (rc != SQLITE_OK) error = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return rc;
}

int SqliteConnection::Step(sqlite3_stmt* stmt) {
  // Inside a transaction the lock is held already, or (read transaction)
  // the engine refuses a writer at once rather than wait.
  if (sqlite3_stmt_readonly(stmt) != 0 || sqlite3_txn_state(m_db, nullptr) != SQLITE_TXN_NONE) {
    NewCall();
    return sqlite3_step(stmt);
  }
  WriteAttempt attempt(*this);
  return sqlite3_step(stmt);
}

bool SqliteConnection::MapWalIndex() {
  if (!m_wal || m_noWalIndex) return false;
  // The engine maps the index as a read in the log begins. The open read
  // the schema before it set the log, so one read now, after it; the page
  // stays mapped while the connection is open. The index is never mapped
  // here first: that would open the "-shm" file apart from the engine.
  std::string ignored;
  if (Exec("SELECT count(*) FROM sqlite_master", ignored) != SQLITE_OK) return false;
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(m_db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr || file->pMethods->iVersion < 2 || file->pMethods->xShmMap == nullptr) {
    m_noWalIndex = true;
    return false;
  }
  void volatile* page = nullptr;
  if (file->pMethods->xShmMap(file, 0, kWalIndexPage, 0, &page) != SQLITE_OK || page == nullptr) {
    m_noWalIndex = true;
    return false;
  }
  m_walIndex = static_cast<const std::uint32_t*>(const_cast<const void*>(page));
  return true;
}

bool SqliteConnection::ReadCommitMark(CommitMark& mark) {
  // Inside a transaction the header may name commits its snapshot does
  // not hold.
  if (sqlite3_txn_state(m_db, nullptr) != SQLITE_TXN_NONE) return false;
  if (m_walIndex == nullptr && !MapWalIndex()) return false;
  // The first copy, then the second: the writer writes them the other way
  // round, with a barrier between, so equal copies are one whole header.
  // Words of shared memory that another process writes: atomic loads.
  std::uint32_t second[CommitMark::kWords];
  for (size_t i = 0; i < CommitMark::kWords; ++i) mark.words[i] = __atomic_load_n(m_walIndex + i, __ATOMIC_RELAXED);
  std::atomic_thread_fence(std::memory_order_acquire);
  for (size_t i = 0; i < CommitMark::kWords; ++i) {
    second[i] = __atomic_load_n(m_walIndex + CommitMark::kWords + i, __ATOMIC_RELAXED);
  }
  if (!std::equal(mark.words.begin(), mark.words.end(), second)) return false;
  unsigned char bytes[sizeof mark.words];
  std::memcpy(bytes, mark.words.data(), sizeof bytes);
  return mark.words[0] == kWalIndexVersion && bytes[kWalIndexInit] != 0;
}

int SqliteConnection::Busy(void* self, int) { return static_cast<SqliteConnection*>(self)->OnBusy(); }

int SqliteConnection::OnBusy() {
  const Clock::time_point now = Clock::now();
  if (m_deadline == Clock::time_point()) m_deadline = now + m_busyTimeout;
  if (now >= m_deadline) return 0;
  if (m_writing && !m_checkpointing && m_turn && m_tries == 0) {
    // Refused: queue, so that writers coming later wait for this one. A
    // lock error other than a holder leaves it polling like a reader; the
    // deadline above ends the wait either way.
    ++m_tries;
    m_turn->Take(m_deadline);
    return 1;
  }
  WriterTurn::Pause(m_tries++, m_deadline);
  return 1;
}

int SqliteConnection::Committed(void* self, sqlite3*, const char*, int pages) {
  static_cast<SqliteConnection*>(self)->AfterCommit(pages);
  return SQLITE_OK;
}

void SqliteConnection::AfterCommit(int pages) {
  // The turn was for the lock, which the commit gave back.
  if (m_turn) m_turn->Give();
  if (pages < kCheckpointPages) return;
  // What can be copied without holding the writers back first, so that
  // little is left to copy while they wait.
  sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (pages < kRestartPages) return;
  // With readers on the log nearly always, it starts over only when a
  // checkpoint waits for them, holding the writers back meanwhile: so one
  // connection at a time does so, and not often.
  const bool claimed = m_turn ? m_turn->ClaimRestart() : m_log != nullptr && m_log->Claim();
  if (!claimed) return;
  // Copies the rest and waits for the last readers of the log, so that the
  // next writer starts it over. Where a reader stays past the wait, the
  // pages copied stay copied and a later commit tries again.
  const Clock::time_point deadline = m_deadline;
  const int tries = m_tries;
  m_checkpointing = true;
  m_deadline = Clock::now() + kRestartWait;
  m_tries = 0;
  int rc;
  for (;;) {
    int logged = -1;
    rc = sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_RESTART, &logged, nullptr);
    // Another connection's checkpoint (the copy after any large commit)
    // holds the engine's checkpoint lock: refused at once, without the
    // busy handler and before anything was read of the log. That copy is
    // short, so it is waited for within the same wait; given up at once,
    // the log would grow for the whole spacing after a failure.
    if (rc != SQLITE_BUSY || logged != -1 || Clock::now() >= m_deadline) break;
    WriterTurn::Pause(m_tries++, m_deadline);
  }
  const Clock::time_point next = Clock::now() + (rc == SQLITE_OK ? kRestartSpacing : kRestartSpacingAfterFailure);
  if (m_turn) {
    m_turn->RestartDone(next);
  } else {
    m_log->Done(next);
  }
  m_checkpointing = false;
  m_deadline = deadline;
  m_tries = tries;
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
