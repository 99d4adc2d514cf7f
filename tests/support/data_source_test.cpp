/*
 * Exercises data sources and their sessions against SQLite files in temporary directories. A
 * source is opened from a connection string and hands connections to sessions; a session counts
 * nested transactions, of which the outermost commit is the one that writes. Row counts are
 * usually read back by file path instead of through the session under test, which is how committed
 * rows are told from pending ones. The later tests add failing commits, pooled sessions, lock
 * timeouts, and several threads and processes using one file.
 */
#include "support/data_source.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/com/unicode.h"
#include "support/exceptions.h"
#include "support/record_set.h"
#include "tests/fixtures/database.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/support/statement.h"

namespace {

using kalvex::test::ConnectionStringFor;
using kalvex::test::CreateEmptyDatabase;
using kalvex::test::CStatementAccessor;
using kalvex::test::Exec;
using kalvex::test::QueryDirect;
using Qub::OLEDB::ExceptionDB;
using Qub::OLEDB::OLEDBDataSource;
using Qub::OLEDB::OLEDBSession;
using platform::com::Utf16ToUtf8;


// Destruction runs from the bottom up: the session goes before its source, and the source before
// the directory that holds the file. m_path uses m_dir in its initializer, so m_dir must also stay
// above it.
class DataSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CreateEmptyDatabase(m_path);
    ASSERT_EQ(S_OK, m_source.Open(ConnectionStringFor(m_path)));
    m_source.OpenSession(m_session);
  }
  std::string Count() { return QueryDirect(m_path, "SELECT COUNT(*) FROM USysTable14"); }

  kalvex::test::TempDir m_dir;
  std::string m_path = m_dir.File("kalvex.db");
  OLEDBDataSource m_source;
  OLEDBSession m_session;
};

// Each path exists in some wrong form or has no parent folder, and Open must return the error
// itself, not leave it to the first statement. SQLite by itself reads the header only on first
// use, so the text file would otherwise open without complaint.
TEST(DataSourceOpen, FileThatCannotBeOpenedFailsAtInitialisation) {
  kalvex::test::TempDir dir;
  std::filesystem::create_directory(dir.File("folder.db"));
  FILE* f = std::fopen(dir.File("text.db").c_str(), "w");
  std::fputs("this is not a database file, only some text long enough to fill a header\n", f);
  std::fclose(f);
  struct Case {
    const char* name;
    std::string path;
  };
  const Case kCases[] = {
      {"directory", dir.File("folder.db")},
      {"missing folder", dir.File("none/k.db")},
      {"not a database", dir.File("text.db")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    OLEDBDataSource source;
    EXPECT_EQ(E_FAIL, source.Open(ConnectionStringFor(c.path)));
  }
}

TEST(DataSourceOpen, MissingFileFailsAndIsNotCreated) {
  kalvex::test::TempDir dir;
  const std::string path = dir.File("missing.db");
  OLEDBDataSource source;
  // SQLite creates a missing file unless told otherwise, so the check on the disk matters as much
  // as the result.
  EXPECT_EQ(E_FAIL, source.Open(ConnectionStringFor(path)));
  EXPECT_FALSE(std::filesystem::exists(path));
  // The engine's name of a database in memory names a file as well.
  OLEDBDataSource memory;
  EXPECT_EQ(E_FAIL, memory.Open(ConnectionStringFor(":memory:")));
  OLEDBSession session;
  try {
    source.OpenSession(session);
    FAIL() << "a session opened on an uninitialised data source";
  } catch (const ExceptionDB& e) {
    EXPECT_EQ(E_UNEXPECTED, e.m_hr);
  }
}

// Neither text yields a database path: one never closes its brace and the other names none.
// E_INVALIDARG keeps that apart from the E_FAIL of a path that cannot be opened.
TEST(DataSourceOpen, MalformedConnectionStringFails) {
  OLEDBDataSource source;
  EXPECT_EQ(E_INVALIDARG, source.Open(u"Provider=MSDASQL.1;Extended Properties=\"Database={unclosed\""));
  EXPECT_EQ(E_INVALIDARG, source.Open(u"Provider=MSDASQL.1"));
}

TEST(DataSourceOpen, PathWithConnectionStringMetacharacters) {
  struct Case {
    const char* name;
    const char* file;
  };
  // Taken unquoted, the first name would end at its semicolon and the rest would be read as a
  // second Database entry. The row is therefore looked for in the exact file, and other.db must
  // not appear.
  constexpr Case kCases[] = {
      {"semicolon and key", "a;Database=other.db"},
      {"closing brace", "b}.db"},
      {"doubled braces", "c}};Timeout=0;{.db"},
      {"double quote", "d\";Database=other.db;\".db"},
      {"uri-like name", "file:e.db"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    kalvex::test::TempDir dir;
    const std::string path = dir.File(c.file);
    CreateEmptyDatabase(path);
    OLEDBDataSource source;
    ASSERT_EQ(S_OK, source.Open(ConnectionStringFor(path)));
    OLEDBSession session;
    source.OpenSession(session);
    Exec(session, u"INSERT INTO USysTable14 (Field2,Field3,Field4) VALUES ('x',1,1)");
    EXPECT_EQ("1", QueryDirect(path, "SELECT COUNT(*) FROM USysTable14"));
    EXPECT_FALSE(std::filesystem::exists(dir.File("other.db")));
  }
}

TEST_F(DataSourceTest, DbmsKindIsOtherAndUserNameEmpty) {
  EXPECT_EQ(0, m_source.m_dbmsKind);
  EXPECT_EQ(u"", m_source.m_userName);
  CComVariant name;
  EXPECT_EQ(S_OK, m_source.GetProperty(DBPROP_DBMSNAME, &name));
  EXPECT_EQ(u"SQLite", VariantToString(name));
  EXPECT_EQ(E_FAIL, m_source.GetProperty(DBPROP_DBMSNAME, nullptr));
}

TEST_F(DataSourceTest, NestedBeginCommitsOnlyAtTheOutermostLevel) {
  m_session.BeginTransaction();
  m_session.BeginTransaction();
  EXPECT_EQ(2, m_session.m_transactionDepth);
  Exec(m_session, u"INSERT INTO USysTable14 (Field2) VALUES ('a')");
  m_session.CommitTransaction();
  EXPECT_EQ(1, m_session.m_transactionDepth);
  EXPECT_EQ("0", Count()) << "the inner commit must not reach the database";
  m_session.CommitTransaction();
  EXPECT_EQ(0, m_session.m_transactionDepth);
  EXPECT_EQ("1", Count());
}

TEST_F(DataSourceTest, AbortRollsBackForEveryConnection) {
  m_session.BeginTransaction();
  Exec(m_session, u"INSERT INTO USysTable14 (Field2) VALUES ('a')");
  m_session.AbortTransaction();
  EXPECT_EQ(0, m_session.m_transactionDepth);
  EXPECT_EQ("0", Count());
  m_session.BeginTransaction();  // the session is usable again
  m_session.CommitTransaction();
}

TEST_F(DataSourceTest, CommitWithoutTransactionFailsAndDepthStaysZero) {
  try {
    m_session.CommitTransaction();
    FAIL() << "commit without a transaction succeeded";
  } catch (const ExceptionDB& e) {
    EXPECT_EQ(XACT_E_NOTRANSACTION, e.m_hr);
    EXPECT_NE(std::u16string::npos, e.m_text.find(u"No transaction is open on the session"));
  }
  // Were the failed commit to count down to -1, the next Begin would bring the depth to 0 and not
  // open as the outermost level.
  EXPECT_EQ(0, m_session.m_transactionDepth);
  m_session.BeginTransaction();
  EXPECT_EQ(1, m_session.m_transactionDepth);
  m_session.CommitTransaction();
}

TEST_F(DataSourceTest, InnerAbortDiscardsTheWholeTransaction) {
  m_session.BeginTransaction();
  Exec(m_session, u"INSERT INTO USysTable14 (Field2) VALUES ('outer')");
  m_session.BeginTransaction();
  Exec(m_session, u"INSERT INTO USysTable14 (Field2) VALUES ('inner')");
  // An inner level cannot be undone by itself here: the row from the outer level is lost as well.
  // The depth drops to 1 so that Begin and Commit calls still pair up, and the session refuses
  // statements until the outer level ends.
  m_session.AbortTransaction();  // the inner level gives up and swallows its error
  EXPECT_EQ(1, m_session.m_transactionDepth);
  EXPECT_TRUE(m_session.IsAborted());
  try {
    Exec(m_session, u"INSERT INTO USysTable14 (Field2) VALUES ('after')");
    FAIL() << "a statement ran inside an aborted transaction";
  } catch (const ExceptionDB& e) {
    EXPECT_EQ(XACT_E_ABORTED, e.m_hr);
  }
  try {
    // The commit throws because nothing was kept, yet it still ends the level and clears the
    // aborted state; without that the insert below could not run.
    m_session.CommitTransaction();
    FAIL() << "the outer commit reported success";
  } catch (const ExceptionDB& e) {
    EXPECT_EQ(XACT_E_ABORTED, e.m_hr);
  }
  EXPECT_EQ(0, m_session.m_transactionDepth);
  EXPECT_FALSE(m_session.IsAborted());
  EXPECT_EQ("0", Count());
  Exec(m_session, u"INSERT INTO USysTable14 (Field2) VALUES ('next')");
  EXPECT_EQ("1", Count());
}

// A COMMIT that the database refuses (here a deferred foreign key that is
// still broken at the end of the transaction) rolls back: the session holds
// no transaction and no lock, nothing of the transaction is kept, and the
// next transaction on the same session works.
TEST_F(DataSourceTest, FailedCommitRollsBackAndLeavesTheSessionUsable) {
  Exec(m_session, u"CREATE TABLE Parent (Id INTEGER PRIMARY KEY)");
  Exec(m_session, u"CREATE TABLE Child (ParentId INTEGER REFERENCES Parent(Id) DEFERRABLE INITIALLY DEFERRED)");
  // SQLite does not enforce foreign keys by default and ignores this setting inside a transaction,
  // so it has to come before the first Begin.
  Exec(m_session, u"PRAGMA foreign_keys=ON");
  for (int levels : {1, 2}) {
    SCOPED_TRACE(levels);
    for (int i = 0; i < levels; ++i) m_session.BeginTransaction();
    Exec(m_session, u"INSERT INTO USysTable14 (Field2) VALUES ('lost')");
    // No Parent row has Id 7. The deferred key lets the insert through and is checked at the
    // commit that reaches the database, so with two levels the inner commit in the loop still
    // succeeds.
    Exec(m_session, u"INSERT INTO Child (ParentId) VALUES (7)");
    for (int i = 1; i < levels; ++i) m_session.CommitTransaction();
    try {
      m_session.CommitTransaction();
      FAIL() << "a commit that broke a foreign key succeeded";
    } catch (const ExceptionDB& e) {
      EXPECT_EQ(DB_E_INTEGRITYVIOLATION, e.m_hr);
      EXPECT_NE(std::u16string::npos, e.m_text.find(u"FOREIGN KEY constraint failed")) << Utf16ToUtf8(e.m_text.c_str());
    }
    EXPECT_EQ(0, m_session.m_transactionDepth);
    EXPECT_EQ("0", Count());
    // No lock is left: another connection writes at once.
    sqlite3* other = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(m_path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr));
    sqlite3_busy_timeout(other, 0);
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO USysTable14 (Field2) VALUES ('other'); COMMIT",
                                      nullptr, nullptr, nullptr));
    sqlite3_close(other);
    // The session sees that row (no old snapshot) and writes again.
    m_session.BeginTransaction();
    Exec(m_session, u"INSERT INTO USysTable14 (Field2) VALUES ('kept')");
    m_session.CommitTransaction();
    Qub::OLEDB::OLEDBRecordSet<CStatementAccessor> rs(m_session, u"SELECT COUNT(*) FROM USysTable14");
    ASSERT_TRUE(rs.MoveFirst());
    // The two rows are 'other' and 'kept'. The table is emptied afterwards because the next round
    // expects a count of 0.
    EXPECT_EQ(2, rs.m_value.value);
    rs.Close();
    Exec(m_session, u"DELETE FROM USysTable14");
  }
}

TEST_F(DataSourceTest, CopiedSessionCountsItsOwnDepth) {
  m_session.BeginTransaction();
  // The copy takes over depth 1 and counts for itself from there, so the original still sees its
  // own commit as the outermost.
  OLEDBSession copy = m_session;
  EXPECT_EQ(1, copy.m_transactionDepth);
  copy.BeginTransaction();
  EXPECT_EQ(2, copy.m_transactionDepth);
  EXPECT_EQ(1, m_session.m_transactionDepth);
  m_session.CommitTransaction();
}

TEST_F(DataSourceTest, SessionHandedBackWithOpenTransactionIsRolledBack) {
  {
    OLEDBSession session;
    m_source.OpenSession(session);
    session.BeginTransaction();
    Exec(session, u"INSERT INTO USysTable14 (Field2) VALUES ('lost')");
  }  // released without commit: back to the pool
  EXPECT_EQ("0", Count());
  OLEDBSession next;
  m_source.OpenSession(next);
  next.BeginTransaction();  // no lock left behind
  Exec(next, u"INSERT INTO USysTable14 (Field2) VALUES ('kept')");
  next.CommitTransaction();
  EXPECT_EQ("1", Count());
}

TEST_F(DataSourceTest, BusyDatabaseFailsAfterTheTimeoutWithItsText) {
  sqlite3* other = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(m_path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr));
  // IMMEDIATE takes the write lock before anything is written, so the session must fail in
  // BeginTransaction and not later at its first insert.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
  const auto start = std::chrono::steady_clock::now();
  try {
    m_session.BeginTransaction();
    FAIL() << "began a write transaction while another connection writes";
  } catch (const ExceptionDB& e) {
    EXPECT_EQ(E_FAIL, e.m_hr);
    EXPECT_NE(std::u16string::npos, e.m_text.find(u"database is locked"));
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(0, m_session.m_transactionDepth);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
}

TEST_F(DataSourceTest, TwoSessionsWriteAtOnceWithoutLosingRows) {
  constexpr int kRows = 40;
  auto writer = [this](const char16_t* name) {
    OLEDBSession session;
    m_source.OpenSession(session);
    for (int i = 0; i < kRows; ++i) {
      session.BeginTransaction();
      Qub::OLEDB::OLEDBRecordTable<CStatementAccessor> table(session);
      table.SetParameterText(1, name);
      // Each row stores the number of rows it saw, so 80 inserts must store 80 different values. A
      // writer that counted from an old snapshot would repeat one, and the distinct count below
      // would fall short.
      table.Open(u"INSERT INTO USysTable14 (Field2,Field3) VALUES (?, (SELECT COUNT(*) FROM USysTable14))", false);
      session.CommitTransaction();
    }
  };
  std::thread a(writer, u"a");
  std::thread b(writer, u"b");
  a.join();
  b.join();
  EXPECT_EQ(std::to_string(2 * kRows), Count());
  // Each insert saw every row committed before it.
  EXPECT_EQ(std::to_string(2 * kRows), QueryDirect(m_path, "SELECT COUNT(DISTINCT Field3) FROM USysTable14"));
}

TEST_F(DataSourceTest, SessionsOfManyThreadsShareOneDataSource) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 50;
  // Each round takes a session and gives it back, so connections can pass between threads. Six
  // threads times 50 rounds must give 300 good reads, and the counter is atomic because the
  // threads share it.
  std::atomic<int> rows{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, &rows] {
      for (int i = 0; i < kRounds; ++i) {
        OLEDBSession session;
        m_source.OpenSession(session);
        Qub::OLEDB::OLEDBRecordSet<CStatementAccessor> rs(session, u"SELECT COUNT(*) FROM USysTable14");
        if (rs.MoveFirst() && rs.m_value.value == 0) ++rows;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(kThreads * kRounds, rows.load());
}

TEST_F(DataSourceTest, TwoProcessesWriteOneFileAtOnce) {
  constexpr int kRows = 25;
  auto write = [this](const char16_t* name) {
    // Each process opens its own source, as a SQLite connection must not be carried across a fork;
    // the child leaves the inherited m_source alone.
    OLEDBDataSource source;
    if (source.Open(ConnectionStringFor(m_path)) != S_OK) return false;
    OLEDBSession session;
    source.OpenSession(session);
    for (int i = 0; i < kRows; ++i) {
      session.BeginTransaction();
      Qub::OLEDB::OLEDBRecordTable<CStatementAccessor> table(session);
      table.SetParameterText(1, name);
      table.Open(u"INSERT INTO USysTable14 (Field2) VALUES (?)", false);
      session.CommitTransaction();
    }
    return true;
  };
  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    bool ok = false;
    try {
      ok = write(u"child");
    } catch (...) {
    }
    // _exit skips destructors and the test runner's own exit work, so the child neither removes
    // the temporary directory nor closes inherited connections. The catch above keeps an exception
    // from running on into the test runner inside the child, and the exit status carries the
    // result.
    _exit(ok ? 0 : 1);
  }
  EXPECT_TRUE(write(u"parent"));
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(std::to_string(kRows), QueryDirect(m_path, "SELECT COUNT(*) FROM USysTable14 WHERE Field2='child'"));
  EXPECT_EQ(std::to_string(2 * kRows), Count());
}

}  // namespace
