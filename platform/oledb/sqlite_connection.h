// The one seam between the provider and SQLite: a connection with its cache
// of prepared statements, and the pool of connections that a data source
// keeps for reuse. Every SQLite call of the provider goes through here.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/com/winerror.h"
#include "platform/oledb/connection_string.h"
#include "platform/oledb/writer_turn.h"

namespace platform::oledb {

// The HRESULT for an SQLite result code: DB_E_ERRORSINCOMMAND for a statement
// the engine rejects, DB_E_INTEGRITYVIOLATION for a constraint, E_OUTOFMEMORY,
// E_FAIL for the rest (a busy database among them).
HRESULT HResultFromSqlite(int code);

// Sets SQLite's process-wide configuration before its first use: no memory
// statistics, whose one mutex every allocation of every connection would
// otherwise take (with eight threads checking URLs, more time went to that
// mutex than to the statements). True when it was applied; false when
// SQLite was in use already, and nothing changed.
bool ConfigureEngine();

struct LogState;
struct CommitMark;

class SqliteConnection {
 public:
  // Opens an existing database file for reading and writing (never creates
  // it), sets the busy time-out and the journal. On failure returns the
  // SQLite code and its text in `error`.
  //
  // A connection that finds the file locked waits for it up to the busy
  // time-out. Writers wait in turn (WriterTurn) where the lock file beside
  // the database can be used, and the write-ahead log is kept short: after
  // a commit that leaves 1000 pages or more in it, the committing
  // connection copies what the readers let it; after one that leaves 4000
  // or more, one connection of all processes at a time, at most every
  // 100 ms (every second after a reader kept the log past the wait), copies
  // the rest and waits up to 100 ms for the readers still on the log (and
  // for another connection's checkpoint under way), so that the next writer
  // starts it over; "journal_size_limit" then cuts the file back to 16 MB.
  static int Open(const ConnectionOptions& options, std::unique_ptr<SqliteConnection>& out, std::string& error);
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  sqlite3* db() const { return m_db; }
  // A prepared statement for `sql`, from the cache when one is idle. A
  // statement text holding more than one statement is refused (SQLITE_ERROR).
  // Returns the SQLite code; `error` gets the engine's text.
  int Prepare(const std::string& sql, sqlite3_stmt** stmt, std::string& error);
  // Resets a statement taken from Prepare and keeps it for the next use;
  // when 256 are kept already, the least recently used is finalised.
  void Recycle(sqlite3_stmt* stmt);
  // The SQLite form of a recent command text, as kept by KeepCommandText,
  // or null. Statement texts come back call after call (the longest run to
  // kilobytes); converting and translating them each time would cost more
  // than the lookup of their prepared statement. The kept form is shared,
  // never changed, so a command holds it without a copy.
  std::shared_ptr<const std::string> FindCommandText(std::u16string_view text);
  void KeepCommandText(std::u16string_view text, std::shared_ptr<const std::string> sql);
  // Runs statements that take no parameters and return no rows.
  int Exec(const char* sql, std::string& error);
  // Begins a transaction that holds the write lock from the start, waiting
  // in turn with the other writers of the file.
  int BeginImmediate(std::string& error);
  // sqlite3_step; a statement that writes outside a write transaction
  // waits in turn for the write lock.
  int Step(sqlite3_stmt* stmt);
  // True while a transaction is open on the connection.
  bool InTransaction() const { return sqlite3_get_autocommit(m_db) == 0; }
  std::string LastError() const { return sqlite3_errmsg(m_db); }
  // The header of the write-ahead log's shared index as it stands, read
  // without a lock (CommitWatch::Read says when it cannot tell).
  bool ReadCommitMark(CommitMark& mark);

 private:
  SqliteConnection(sqlite3* db, int busyTimeoutMs) : m_db(db), m_busyTimeout(busyTimeoutMs) {}
  class WriteAttempt;
  using Clock = WriterTurn::Clock;

  // Reaches the first page of the log's index through the file's methods;
  // false when it cannot (yet).
  bool MapWalIndex();
  static int Busy(void* self, int count);
  static int Committed(void* self, sqlite3* db, const char* name, int pages);
  int OnBusy();
  void AfterCommit(int pages);
  // A new call into SQLite: its waits start from the next refusal.
  void NewCall() {
    m_deadline = Clock::time_point();
    m_tries = 0;
  }

  // Prepared statements with their text and its hash, so that a statement
  // goes back to the cache without its text being copied or hashed again.
  struct CachedStatement {
    std::string sql;
    size_t hash;
    sqlite3_stmt* stmt;
  };
  using StatementList = std::list<CachedStatement>;
  struct CommandText {
    std::u16string text;
    size_t hash;
    std::shared_ptr<const std::string> sql;
  };
  using CommandTextList = std::list<CommandText>;
  static constexpr size_t kKeptCommandTexts = 64;

  // Idle statements, the most recently used first; when the cache is full
  // the least recently used goes, so that the statements a connection runs
  // over and over stay prepared however many one-off texts pass.
  sqlite3* m_db;
  StatementList m_order;
  StatementList m_busy;  // handed out by Prepare, not yet recycled
  std::unordered_multimap<size_t, StatementList::iterator> m_idle;  // by the hash of the text
  CommandTextList m_commandTexts;                                  // the most recently used first
  std::unordered_multimap<size_t, CommandTextList::iterator> m_commandIndex;  // by the hash of the text

  // Waiting for locks: the budget of one call, when it ends (unset until the
  // first refusal, or from the start of a write), the tries so far, and
  // what the call is doing.
  const std::chrono::milliseconds m_busyTimeout;
  Clock::time_point m_deadline;
  int m_tries = 0;
  bool m_writing = false;
  bool m_checkpointing = false;
  std::unique_ptr<WriterTurn> m_turn;  // null: writers poll without a queue
  LogState* m_log = nullptr;           // of the file, shared in the process

  // The log's index: whether the open set the write-ahead log, whether the
  // file's methods cannot map the index, and its first page once reached.
  // The engine maps the page as the connection's first read in the log
  // begins and unmaps it as the connection closes.
  bool m_wal = false;
  bool m_noWalIndex = false;
  const std::uint32_t* m_walIndex = nullptr;
};

// Connections of one data source. Thread-safe.
class ConnectionPool {
 public:
  explicit ConnectionPool(ConnectionOptions options) : m_options(std::move(options)) {}
  // An idle connection, or a new one. Its last inserted row id reads 0.
  int Take(std::unique_ptr<SqliteConnection>& out, std::string& error);
  // Takes a connection back: an open transaction is rolled back first; a
  // connection that cannot be cleaned is closed instead.
  void Give(std::unique_ptr<SqliteConnection> connection);

 private:
  const ConnectionOptions m_options;
  std::mutex m_mutex;
  std::vector<std::unique_ptr<SqliteConnection>> m_idle;
};

}  // namespace platform::oledb
