#include "support/kept_command.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/exceptions.h"
#include "tests/fixtures/database.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using kalvex::test::ExecDirect;
using Qub::OLEDB::CKeptCommand;
using Qub::OLEDB::CKeptRun;
using Qub::OLEDB::ExceptionDB;

class KeptCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kalvex::test::CreateEmptyDatabase(m_path);
    ExecDirect(m_path, "INSERT INTO USysTable8 (Field2,Field3) VALUES ('a',1),('b',2),('c',2)");
    ASSERT_EQ(S_OK, m_source.Open(kalvex::test::ConnectionStringFor(m_path)));
    m_source.OpenSession(m_session);
  }

  // The Field2 texts of the rows whose Field3 is `group`, in order.
  std::string Run(CKeptCommand& command, const std::u16string& group) {
    CKeptRun run(command);
    command.BindText(1, group);
    std::string texts;
    while (command.Step()) texts += command.Row().Text(0);
    return texts;
  }

  kalvex::test::TempDir m_dir;
  std::string m_path = m_dir.File("kalvex.db");
  Qub::OLEDB::OLEDBDataSource m_source;
  Qub::OLEDB::OLEDBSession m_session;
};

TEST_F(KeptCommandTest, RunsAgainWithNewValuesAndSeesEveryCommit) {
  CKeptCommand command(m_session, u"SELECT Field2 FROM USysTable8 WHERE Field3=? ORDER BY Field1");
  EXPECT_EQ("bc", Run(command, u"2"));
  EXPECT_EQ("a", Run(command, u"1"));
  EXPECT_EQ("", Run(command, u"3"));
  // Another connection's commit between two runs.
  ExecDirect(m_path, "INSERT INTO USysTable8 (Field2,Field3) VALUES ('d',2)");
  EXPECT_EQ("bcd", Run(command, u"2"));
  // A run left half-way is ended by its scope: the next starts afresh.
  // While it runs, no value may change under it.
  {
    CKeptRun run(command);
    command.BindText(1, u"2");
    ASSERT_TRUE(command.Step());
    EXPECT_THROW(command.BindText(1, u"1"), ExceptionDB);
    ASSERT_TRUE(command.Step());
    EXPECT_STREQ("c", command.Row().Text(0));
  }
  EXPECT_EQ("bcd", Run(command, u"2"));
}

TEST_F(KeptCommandTest, NullColumnsAndTheReadTransactionOfTheSession) {
  ExecDirect(m_path, "INSERT INTO USysTable8 (Field2,Field3) VALUES (NULL,NULL)");
  CKeptCommand begin(m_session, u"BEGIN");
  CKeptCommand commit(m_session, u"COMMIT");
  CKeptCommand nulls(m_session, u"SELECT Field2,Field3 FROM USysTable8 WHERE Field2 IS NULL");
  CKeptCommand count(m_session, u"SELECT COUNT(*) FROM USysTable8");
  {
    CKeptRun run(nulls);
    ASSERT_TRUE(nulls.Step());
    EXPECT_TRUE(nulls.Row().IsNull(0));
    EXPECT_STREQ("", nulls.Row().Text(0));
    EXPECT_EQ(0, nulls.Row().Int(1));
  }
  // Inside BEGIN ... COMMIT the runs share one snapshot: a commit of
  // another connection shows after the COMMIT only.
  auto rows = [&] {
    CKeptRun run(count);
    EXPECT_TRUE(count.Step());
    return count.Row().Int(0);
  };
  { CKeptRun run(begin); begin.Step(); }
  EXPECT_EQ(4, rows());
  ExecDirect(m_path, "INSERT INTO USysTable8 (Field2,Field3) VALUES ('e',5)");
  EXPECT_EQ(4, rows());
  { CKeptRun run(commit); commit.Step(); }
  EXPECT_EQ(5, rows());
}

TEST_F(KeptCommandTest, ErrorsAreThrownWithTheEnginesText) {
  CKeptCommand command(m_session, u"SELECT Field2 FROM USysTable8 WHERE Field3=?");
  // A locked file fails the run; the command runs again once it is free.
  sqlite3* other = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(m_path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; "
                                           "UPDATE USysTable8 SET Field3=3", nullptr, nullptr, nullptr));
  try {
    Run(command, u"2");
    FAIL() << "a locked database read as rows";
  } catch (const ExceptionDB& e) {
    EXPECT_EQ(E_FAIL, e.m_hr);
    EXPECT_NE(std::u16string::npos, e.m_text.find(u"database is locked"));
  }
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ("bc", Run(command, u"2"));

  try {
    CKeptCommand bad(m_session, u"SELECT Field1 FROM NoSuchTable");
    FAIL() << "a bad statement was prepared";
  } catch (const ExceptionDB& e) {
    EXPECT_EQ(DB_E_ERRORSINCOMMAND, e.m_hr);
    EXPECT_NE(std::u16string::npos, e.m_text.find(u"no such table: NoSuchTable"));
  }
  EXPECT_THROW(command.BindText(2, u"x"), ExceptionDB);

  // After an inner abort of the session's transaction nothing runs until
  // the outermost level ends.
  m_session.BeginTransaction();
  m_session.BeginTransaction();
  m_session.AbortTransaction();
  try {
    Run(command, u"2");
    FAIL() << "a statement ran inside an aborted transaction";
  } catch (const ExceptionDB& e) {
    EXPECT_EQ(XACT_E_ABORTED, e.m_hr);
  }
  EXPECT_THROW(m_session.CommitTransaction(), ExceptionDB);
  EXPECT_EQ("bc", Run(command, u"2"));
}

}  // namespace
