// The commit mark of a database file read through a session of the
// provider: it moves with every commit of any connection of any process and
// with every new log, and says nothing where it cannot tell.
#include "platform/oledb/commit_watch.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "platform/oledb/oledb.h"
#include "tests/fixtures/provider_session.h"
#include "tests/fixtures/sql_writer_process.h"
#include "tests/fixtures/sqlite_file.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using platform::oledb::CommitMark;
using platform::oledb::CommitWatch;

// A database file with one table, and a session of the provider on it.
class CommitWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(m_path.c_str(), &db));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr));
    sqlite3_close(db);
  }

  // Opens the session and its watch.
  void OpenSession() {
    ASSERT_NO_FATAL_FAILURE(kalvex::test::OpenProviderSession(m_path, m_dataSource, m_session));
    CommitWatch* watch = nullptr;
    ASSERT_EQ(S_OK, CommitWatch::Open(m_session, watch));
    m_watch.reset(watch);
  }

  // The mark now; fails the test when it cannot tell.
  CommitMark Mark() {
    CommitMark mark;
    EXPECT_TRUE(m_watch->Read(mark));
    return mark;
  }

  kalvex::test::TempDir m_dir;
  std::string m_path = m_dir.File("w.db");
  CComPtr<IDBInitialize> m_dataSource;
  CComPtr<IOpenRowset> m_session;
  std::unique_ptr<CommitWatch> m_watch;
};

// Runs `sql` on a connection of its own.
void RunOnOwnConnection(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
  sqlite3_busy_timeout(db, 1000);
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql, nullptr, nullptr, nullptr)) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST_F(CommitWatchTest, MovesWithEveryCommitAndEveryNewLog) {
  ASSERT_NO_FATAL_FAILURE(OpenSession());
  CommitMark before = Mark();
  EXPECT_EQ(before, Mark()) << "nothing was committed";

  struct Case {
    const char* name;
    bool otherProcess;
    const char* sql;
  };
  // Each log started over holds the same one-page commit as the log before
  // it, so that the log's size alone would not tell them apart.
  constexpr Case kCases[] = {
      {"another connection", false, "INSERT INTO t VALUES (1)"},
      {"another process", true, "INSERT INTO t VALUES (2)"},
      {"a new log", false, "PRAGMA wal_checkpoint(RESTART); UPDATE t SET x = x + 1"},
      {"a new log again", false, "PRAGMA wal_checkpoint(RESTART); UPDATE t SET x = x + 1"},
      {"a new log from another process", true, "PRAGMA wal_checkpoint(TRUNCATE); UPDATE t SET x = x + 1"},
      {"a new log after that", false, "PRAGMA wal_checkpoint(TRUNCATE); UPDATE t SET x = x + 1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.otherProcess) {
      ASSERT_EQ("", kalvex::test::RunSqlWriter(m_path, c.sql));
    } else {
      RunOnOwnConnection(m_path, c.sql);
    }
    const CommitMark after = Mark();
    EXPECT_NE(before, after);
    before = after;
  }
}

TEST_F(CommitWatchTest, CannotTellInATransactionNorWithoutTheLog) {
  ASSERT_NO_FATAL_FAILURE(OpenSession());
  CommitMark mark;
  CComPtr<ITransactionLocal> transaction;
  ASSERT_EQ(S_OK, m_session.QueryInterface(&transaction));
  ASSERT_EQ(S_OK, transaction->StartTransaction(ISOLATIONLEVEL_READCOMMITTED, 0, nullptr, nullptr));
  EXPECT_FALSE(m_watch->Read(mark)) << "inside a transaction";
  ASSERT_EQ(S_OK, transaction->Commit(FALSE, 0, 0));
  EXPECT_TRUE(m_watch->Read(mark));

  // A file kept in its rollback journal: a reader holds it while the
  // session opens, so that the log cannot be set.
  transaction.Release();
  m_watch.reset();
  m_session.Release();
  m_dataSource.Release();
  RunOnOwnConnection(m_path, "PRAGMA journal_mode=DELETE");
  {
    kalvex::test::ReadHold hold(m_path);
    ASSERT_TRUE(hold.held());
    ASSERT_NO_FATAL_FAILURE(OpenSession());
  }
  EXPECT_FALSE(m_watch->Read(mark)) << "rollback journal";
  EXPECT_FALSE(m_watch->Read(mark)) << "rollback journal, again";

  CComPtr<IDataInitialize> notASession;
  ASSERT_EQ(S_OK, CreateDataInitialize(&notASession));
  CommitWatch* watch = nullptr;
  EXPECT_EQ(E_INVALIDARG, CommitWatch::Open(notASession, watch));
  EXPECT_EQ(nullptr, watch);
}

}  // namespace
