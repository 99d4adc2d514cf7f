/*
 * Exercises the OLE DB record set templates against a fresh SQLite database made for each test.
 * Small accessor classes supply the bound columns and the command texts; wrapped in a record set
 * they read, wrapped in a record table they also insert and update. A statement runs on
 * construction or on an explicit open, MoveFirst and MoveNext then fill the column members, and
 * for writes the status in each column decides whether it takes part. Results are mostly checked
 * by path through a helper rather than through the session under test, and failures are expected
 * as ExceptionDB, kept apart from "no row".
 */
#include "support/record_set.h"

#include <gtest/gtest.h>

#include "support/column_crypto.h"
#include "support/shared_record_sets.h"
#include "tests/fixtures/database.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using kalvex::test::ExecDirect;
using kalvex::test::QueryDirect;
using Qub::OLEDB::ExceptionDB;
using Qub::OLEDB::OLEDBRecordSet;
using Qub::OLEDB::OLEDBRecordTable;

// The server list, plain: id, address, port, place.
class CServerTestAccessor : public CVusViewAccessor<CServerTestAccessor> {
 public:
  // Run when a record set is opened without a statement. The select list must keep the order of
  // the column map below, because columns are bound by position and not by name.
  static constexpr const char16_t* kDefaultCommand = u"SELECT Field1,Field2,Field3,Field4 FROM USysTable14 ORDER BY Field4";
  // This text becomes the stored command, the one Requery runs with its argument in place of the
  // question mark.
  CServerTestAccessor() : CVusViewAccessor(u"SELECT Field1,Field2,Field3,Field4 FROM USysTable14 WHERE Field1=?") {}

  Qub::OLEDB::I4Column m_id;
  // The template argument counts bytes, not characters: 16 bytes are eight UTF-16 units, one of
  // them the terminator.
  Qub::OLEDB::WStrColumn<16> m_address;  // seven characters and the terminator
  Qub::OLEDB::I2Column m_port;
  Qub::OLEDB::R8Column m_place;

  // Besides binding, the map is what SetAllStatus walks, so a column left out of it would be
  // neither fetched nor reset.
  BEGIN_COLUMN_MAP(CServerTestAccessor)
    COLUMN_ENTRY(1, m_id)
    COLUMN_ENTRY(2, m_address)
    COLUMN_ENTRY(3, m_port)
    COLUMN_ENTRY(4, m_place)
  END_COLUMN_MAP()
};

// The restriction switches of a policy: cipher-text columns.
class CSwitchTestAccessor : public CCryptoViewAccessor<CSwitchTestAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand = u"SELECT Field1,Field2,Field3,Field4,Field5 FROM USysTable33";
  CSwitchTestAccessor() : CCryptoViewAccessor(u"SELECT Field1,Field2,Field3,Field4,Field5 FROM USysTable33 WHERE Field1=?") {}

  Qub::OLEDB::I4Column m_id;
  Qub::OLEDB::I4Column m_policy;
  Qub::OLEDB::StrColumn<45> m_taskManager;
  Qub::OLEDB::StrColumn<45> m_registry;
  Qub::OLEDB::StrColumn<45> m_controlPanel;

  BEGIN_COLUMN_MAP(CSwitchTestAccessor)
    COLUMN_ENTRY(1, m_id)
    COLUMN_ENTRY(2, m_policy)
    COLUMN_ENTRY(3, m_taskManager)
    COLUMN_ENTRY(4, m_registry)
    COLUMN_ENTRY(5, m_controlPanel)
  END_COLUMN_MAP()

  void Set(Qub::OLEDB::StrColumn<45>& column, const char* text) {
    // The copy has no bound of its own: text and its terminator must fit the column's buffer.
    // Setting the status to OK is what makes the next insert or update write the column.
    std::strcpy(column.value, text);
    column.length = std::strlen(text);
    column.status = DBSTATUS_S_OK;
  }
};

// Gives each test its own database file, data source and session, so keys start at 1 and tests can
// name them outright.
class RecordSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tables must exist before the data source opens the file, and the source must be open
    // before it can hand out a session.
    kalvex::test::CreateEmptyDatabase(m_path);
    ASSERT_EQ(S_OK, m_source.Open(kalvex::test::ConnectionStringFor(m_path)));
    m_source.OpenSession(m_session);
  }
  // Goes by the file path and not through m_session, so it shows what has reached the database,
  // not what a rowset still holds back.
  std::string Query(const std::string& sql) { return QueryDirect(m_path, sql); }

  // Declaration order matters: m_path is built from m_dir, and destruction runs in reverse, so
  // session and source are gone before the directory object is destroyed.
  kalvex::test::TempDir m_dir;
  std::string m_path = m_dir.File("kalvex.db");
  Qub::OLEDB::OLEDBDataSource m_source;
  Qub::OLEDB::OLEDBSession m_session;
};

TEST_F(RecordSetTest, NewRecordIsIgnoredAndSetAllStatusFollowsTheMap) {
  // The false keeps the constructor from running a statement, so the record can be seen in its
  // initial state.
  OLEDBRecordSet<CServerTestAccessor> rs(m_session, false);
  EXPECT_EQ(DBSTATUS_S_IGNORE, rs.m_id.status);
  EXPECT_EQ(DBSTATUS_S_IGNORE, rs.m_place.status);
  EXPECT_EQ(0, rs.m_param);
  // A leftover length, to show that SetAllStatus resets lengths to 0 along with the statuses.
  rs.m_address.length = 6;
  rs.SetAllStatus(DBSTATUS_S_OK);
  EXPECT_EQ(DBSTATUS_S_OK, rs.m_id.status);
  EXPECT_EQ(DBSTATUS_S_OK, rs.m_address.status);
  EXPECT_EQ(0u, rs.m_address.length);
}

TEST_F(RecordSetTest, DefaultCommandRequeryAndForwardFetch) {
  ExecDirect(m_path,
             "INSERT INTO USysTable14 (Field2,Field3,Field4) VALUES ('ten','80','10'),('two','8080','2'),('one',53,1)");
  OLEDBRecordSet<CServerTestAccessor> rs(m_session);
  std::vector<std::u16string> order;
  // MoveNext has to be compared with S_OK: DB_S_ENDOFROWSET is a success code too, and a SUCCEEDED
  // test would never end the loop.
  for (bool row = rs.MoveFirst(); row; row = rs.MoveNext() == S_OK) order.push_back(rs.m_address.value);
  // Quoted numerals are stored as numbers, so the places sort numerically.
  EXPECT_EQ((std::vector<std::u16string>{u"one", u"two", u"ten"}), order);
  EXPECT_EQ(DB_S_ENDOFROWSET, rs.MoveNext());
  EXPECT_TRUE(rs.MoveFirst()) << "restart";
  EXPECT_EQ(u"one", std::u16string(rs.m_address.value));

  // Switches from the default command to the stored one with key 2. Keys follow insertion order,
  // so that is the row 'two' with port 8080, although it also comes second by place.
  EXPECT_TRUE(rs.Requery(2));
  EXPECT_EQ(2, rs.m_id.value);
  EXPECT_EQ(8080, rs.m_port.value);
  EXPECT_EQ(2.0, rs.m_place.value);
  EXPECT_EQ(DB_S_ENDOFROWSET, rs.MoveNext());
  // No row has key 99. The id must then read 0 and not the 2 left by the previous fetch.
  EXPECT_FALSE(rs.Requery(99));
  EXPECT_EQ(0, rs.m_id.value) << "the record is cleared before a fetch";
}

TEST_F(RecordSetTest, StatementConstructorBecomesTheStoredCommand) {
  ExecDirect(m_path, "INSERT INTO USysTable14 (Field2,Field3,Field4) VALUES ('a',1,5),('b',2,6)");
  OLEDBRecordSet<CServerTestAccessor> rs(m_session, u"SELECT Field1,Field2,Field3,Field4 FROM USysTable14 WHERE Field4=?");
  // The constructor has already run the statement with m_param still 0, and the places are 5 and
  // 6, so nothing matches. Requery(6) runs the same text again and finds 'b'.
  EXPECT_FALSE(rs.MoveFirst()) << "first run with the parameter 0";
  EXPECT_TRUE(rs.Requery(6));
  EXPECT_EQ(u"b", std::u16string(rs.m_address.value));

  // A null statement means the default command. Had the stored command run instead, its parameter
  // 0 would match no key and MoveFirst would fail. The stored command stays the one from the
  // accessor's constructor.
  OLEDBRecordSet<CServerTestAccessor> byDefault(m_session, static_cast<const char16_t*>(nullptr));
  EXPECT_TRUE(byDefault.MoveFirst());
  EXPECT_EQ(u"SELECT Field1,Field2,Field3,Field4 FROM USysTable14 WHERE Field1=?", byDefault.m_storedCommand);
}

TEST_F(RecordSetTest, ColumnStatusesOfFetchedValues) {
  ExecDirect(m_path, "INSERT INTO USysTable14 (Field2,Field3,Field4) VALUES ('eight ch',NULL,2.5)");
  OLEDBRecordSet<CServerTestAccessor> rs(m_session);
  ASSERT_TRUE(rs.MoveFirst());
  // 'eight ch' needs 16 bytes without its terminator, but the buffer holds 16 with it. Seven
  // characters arrive, while length still tells how much there was. Truncation is only a status
  // here, not an exception.
  EXPECT_EQ(DBSTATUS_S_TRUNCATED, rs.m_address.status);
  EXPECT_EQ(16u, rs.m_address.length) << "the full length in bytes";
  EXPECT_EQ(u"eight c", std::u16string(rs.m_address.value));
  EXPECT_EQ(DBSTATUS_S_ISNULL, rs.m_port.status);
  // A null leaves 0 in the value, so the status is the one way to tell it from a stored 0.
  EXPECT_EQ(0, rs.m_port.value);
  EXPECT_EQ(DBSTATUS_S_OK, rs.m_place.status);
  EXPECT_EQ(2.5, rs.m_place.value);
}

TEST_F(RecordSetTest, NullColumnOfTheNextRowKeepsNoValueOfTheRowBefore) {
  ExecDirect(m_path, "INSERT INTO USysTable33 (Field2,Field3) VALUES (1,'QUJD'),(2,NULL)");
  OLEDBRecordSet<CSwitchTestAccessor> rs(m_session);
  ASSERT_TRUE(rs.MoveFirst());
  // The first row fills the buffer, so that the null in the second row has something to leave
  // behind if the record is not cleared between fetches.
  EXPECT_STREQ("QUJD", rs.m_taskManager.value);
  ASSERT_EQ(S_OK, rs.MoveNext());
  EXPECT_EQ(2, rs.m_policy.value);
  EXPECT_EQ(DBSTATUS_S_ISNULL, rs.m_taskManager.status);
  EXPECT_STREQ("", rs.m_taskManager.value) << "the cipher text of the first row is still in the record";
}

TEST_F(RecordSetTest, DatabaseErrorsAreThrownNotTakenForNoRow) {
  ExecDirect(m_path, "INSERT INTO USysTable14 (Field2,Field3,Field4) VALUES ('a',70000,1)");
  // Declared outside the try block so that the column statuses can still be read after the
  // exception.
  OLEDBRecordSet<CServerTestAccessor> rs(m_session);
  try {
    rs.MoveFirst();  // 70000 does not fit the 16-bit port
    FAIL() << "an unreadable row was reported as no row";
  } catch (const ExceptionDB& e) {
    // The provider's DB_S_ERRORSOCCURRED is a success code: carried out of
    // a COM method it would report the failure as success.
    EXPECT_EQ(DB_E_ERRORSOCCURRED, e.m_hr);
    EXPECT_EQ(IID_IRowset, e.m_iid);
  }
  // The largest 16-bit port value is 32767. The column status names the culprit, which the
  // exception's code alone does not.
  EXPECT_EQ(DBSTATUS_E_DATAOVERFLOW, rs.m_port.status);

  try {
    // The constructor runs the statement, so the exception comes from this line and no record set
    // exists afterwards. The provider's own message must survive in m_text.
    OLEDBRecordSet<CServerTestAccessor> bad(m_session, u"SELECT Field1 FROM NoSuchTable");
    FAIL() << "a bad statement ran";
  } catch (const ExceptionDB& e) {
    EXPECT_EQ(DB_E_ERRORSINCOMMAND, e.m_hr);
    EXPECT_NE(std::u16string::npos, e.m_text.find(u"Source: \"Kalvex SQLite provider\""));
    EXPECT_NE(std::u16string::npos, e.m_text.find(u"Description: \"no such table: NoSuchTable\""));
  }
}

TEST_F(RecordSetTest, LockedDatabaseIsAnErrorNotAnEmptyResult) {
  ExecDirect(m_path, "INSERT INTO USysTable14 (Field2,Field3,Field4) VALUES ('a',1,1)");
  sqlite3* other = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(m_path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr));
  // A second connection takes the database exclusively and writes in an open transaction, which
  // shuts the session under test out.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; "
                                           "UPDATE USysTable14 SET Field3=2", nullptr, nullptr, nullptr));
  try {
    // The lock is already hit in the constructor. MoveFirst in the failure message is reached only
    // if that did not throw, and then tells which wrong answer was given.
    OLEDBRecordSet<CServerTestAccessor> rs(m_session);
    FAIL() << "a locked database read as " << (rs.MoveFirst() ? "a row" : "no row");
  } catch (const ExceptionDB& e) {
    EXPECT_EQ(E_FAIL, e.m_hr);
    EXPECT_NE(std::u16string::npos, e.m_text.find(u"database is locked"));
  }
  // In exclusive locking mode SQLite keeps its file locks after a transaction ends, so the
  // connection must be closed as well as rolled back before others can read.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // The same session is used again on purpose: a lock error must not leave it unusable.
  OLEDBRecordSet<CServerTestAccessor> rs(m_session);
  EXPECT_TRUE(rs.MoveFirst());
}

TEST_F(RecordSetTest, StatementsWithoutRows) {
  ExecDirect(m_path, "INSERT INTO USysTable8 (Field2,Field3) VALUES ('a',1),('b',1)");
  OLEDBRecordTable<CSwitchTestAccessor> table(m_session);
  // With false no columns are bound, which a statement without a result needs. The two deleted
  // rows show up in RowsAffected, and no rowset is kept.
  EXPECT_EQ(S_OK, table.Open(u"DELETE FROM USysTable8", false));
  EXPECT_EQ(2, table.RowsAffected());
  EXPECT_FALSE(table.m_spRowset);
  try {
    // Asking for binding when the statement yields no rowset is an error, not an empty result.
    table.Open(u"DELETE FROM USysTable8", true);
    FAIL() << "bound a statement without rows";
  } catch (const ExceptionDB& e) {
    EXPECT_EQ(E_FAIL, e.m_hr);
  }
  // Without binding the rows can still be counted.
  ExecDirect(m_path, "INSERT INTO USysTable33 (Field2) VALUES (1)");
  // Unbound, MoveFirst still reports that a row exists but copies nothing, so the id stays 0
  // although the row's key is 1.
  table.OpenDefault(false);
  EXPECT_TRUE(table.MoveFirst());
  EXPECT_EQ(0, table.m_id.value);
}

TEST_F(RecordSetTest, InsertAndUpdateThroughTheRowsetLeaveIgnoredColumns) {
  OLEDBRecordTable<CSwitchTestAccessor> table(m_session);
  table.OpenDefault();
  // Everything starts as ignored and only the columns to be written are switched on. The key is
  // then assigned by the database, and Field5, never set, becomes NULL.
  table.SetAllStatus(DBSTATUS_S_IGNORE);
  table.m_policy.value = 7;
  table.m_policy.status = DBSTATUS_S_OK;
  table.Set(table.m_taskManager, "AAAA");
  table.Set(table.m_registry, "BBBB");
  table.InsertRow();
  EXPECT_EQ("1|7|AAAA|BBBB|NULL",
            Query("SELECT Field1||'|'||Field2||'|'||Field3||'|'||Field4||'|'||IFNULL(Field5,'NULL') FROM USysTable33"));

  // UpdateRow writes the current row, so one must be fetched first. The fetch also sets the
  // statuses to those of the row read, which is why they go back to ignored before the single
  // change.
  ASSERT_TRUE(table.Requery(1));
  EXPECT_EQ(std::string("AAAA"), table.m_taskManager.value);
  table.SetAllStatus(DBSTATUS_S_IGNORE);
  table.Set(table.m_registry, "CCCC");
  table.UpdateRow();
  EXPECT_EQ("7|AAAA|CCCC", Query("SELECT Field2||'|'||Field3||'|'||Field4 FROM USysTable33"));
}

// A table that inserts row after row keeps its statement between rows: rows
// with other columns, a refused row and an update in between change nothing
// of what each insert writes.
TEST_F(RecordSetTest, InsertsRowAfterRowWithChangingColumnsAndAFailure) {
  ExecDirect(m_path,
             "CREATE TRIGGER refuse BEFORE INSERT ON USysTable33 WHEN NEW.Field2=0 BEGIN SELECT RAISE(ABORT,'no'); END");
  OLEDBRecordTable<CSwitchTestAccessor> table(m_session);
  // WHERE 0 yields a rowset with all columns but no rows: enough to insert through, without
  // reading the table.
  table.Open(u"SELECT Field1,Field2,Field3,Field4,Field5 FROM USysTable33 WHERE 0");
  struct Row {
    LONG policy;
    const char* taskManager;  // null: not written
    bool refused;
  };
  // The second row leaves out the column the first one wrote, so a kept 'A1' would show. The third
  // has policy 0 and is stopped by the trigger; the two after it must go in as if nothing had
  // happened.
  const Row rows[] = {{1, "A1", false}, {2, nullptr, false}, {0, "X", true}, {3, "A3", false}, {4, "A4", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.policy);
    table.SetAllStatus(DBSTATUS_S_IGNORE);
    table.m_policy = {row.policy, DBSTATUS_S_OK, 0};
    if (row.taskManager != nullptr) table.Set(table.m_taskManager, row.taskManager);
    if (row.refused) {
      EXPECT_THROW(table.InsertRow(), ExceptionDB);
    } else {
      table.InsertRow();
    }
  }
  // Policy 0 is absent because its insert was aborted, and the dash for policy 2 shows a true NULL
  // rather than the text of the row before.
  EXPECT_EQ("1:A1,2:-,3:A3,4:A4",
            Query("SELECT group_concat(Field2||':'||IFNULL(Field3,'-'), ',') FROM (SELECT * FROM USysTable33 ORDER BY "
                  "Field2)"));
}

TEST_F(RecordSetTest, UpdateRowFailuresAreReported) {
  struct Case {
    const char* name;
    int open;  // 0 never opened, 1 opened without binding, 2 bound but no current row
    HRESULT hr;
  };
  constexpr Case kCases[] = {
      {"never opened", 0, E_NOINTERFACE},
      {"opened without binding", 1, DB_E_BADACCESSORHANDLE},
      {"no current row", 2, E_INVALIDARG},
  };
  ExecDirect(m_path, "INSERT INTO USysTable33 (Field2,Field3) VALUES (1,'X')");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    OLEDBRecordTable<CSwitchTestAccessor> table(m_session);
    // Case 0 skips the open altogether, case 1 opens with false, and case 2 binds but never calls
    // MoveFirst, so no row is current.
    if (c.open > 0) table.OpenDefault(c.open == 2);
    table.Set(table.m_taskManager, "Y");
    try {
      table.UpdateRow();
      FAIL() << "the update reported success";
    } catch (const ExceptionDB& e) {
      EXPECT_EQ(c.hr, e.m_hr);
    }
    // Whatever the reason for the failure, the stored row must be untouched.
    EXPECT_EQ("X", Query("SELECT Field3 FROM USysTable33"));
  }
  try {
    OLEDBRecordTable<CSwitchTestAccessor> table(m_session);
    // A row of a join belongs to no single table, so it is refused at the open, before any write
    // is tried.
    table.Open(u"SELECT USysTable33.Field1,Field2,Field3,Field4,Field5 FROM USysTable33, USysTable9");
    FAIL() << "a join opened as an updatable table";
  } catch (const ExceptionDB& e) {
    EXPECT_EQ(DB_E_ERRORSOCCURRED, e.m_hr);
  }
}

// An accessor with SQL writers of the rowset writers' names.
class CPolicyTestAccessor : public CCryptoViewAccessor<CPolicyTestAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand = u"SELECT Field1,Field2 FROM USysTable4";
  Qub::OLEDB::I4Column m_id;
  Qub::OLEDB::I4Column m_known;
  BEGIN_COLUMN_MAP(CPolicyTestAccessor)
    COLUMN_ENTRY(1, m_id)
    COLUMN_ENTRY(2, m_known)
  END_COLUMN_MAP()

  void UpdateRow(LONG id) {
    const std::u16string sql = u"UPDATE USysTable4 SET Field2=" + platform::com::Utf8ToUtf16(std::to_string(m_known.value)) +
                               u" WHERE Field1=" + platform::com::Utf8ToUtf16(std::to_string(id));
    Open(sql.c_str(), false);
  }
  void InsertRow() { Open(u"INSERT INTO USysTable4 (Field2) VALUES (99)", false); }
};

TEST_F(RecordSetTest, AccessorWritersStandBesideTheRowsetWriters) {
  ExecDirect(m_path, "INSERT INTO USysTable4 (Field2) VALUES (1),(2)");
  OLEDBRecordTable<CPolicyTestAccessor> table(m_session);
  table.m_known.value = 7;
  table.UpdateRow(2);  // the accessor's statement
  EXPECT_EQ("1,7", Query("SELECT group_concat(Field2) FROM USysTable4"));
  // Both InsertRow methods can be called without arguments, so the class name is needed to reach
  // the accessor's. The two UpdateRow methods are told apart by their argument.
  table.CPolicyTestAccessor::InsertRow();
  EXPECT_EQ("1,7,99", Query("SELECT group_concat(Field2) FROM USysTable4"));
  table.OpenDefault();
  ASSERT_TRUE(table.MoveFirst());
  table.SetAllStatus(DBSTATUS_S_IGNORE);
  // The first row is current, so the 1 becomes 5 while the 7 and 99 written by SQL stay.
  table.m_known.value = 5;
  table.m_known.status = DBSTATUS_S_OK;
  table.UpdateRow();  // the rowset's write of the current row
  EXPECT_EQ("5,7,99", Query("SELECT group_concat(Field2) FROM USysTable4"));
}

TEST_F(RecordSetTest, DeferredTableWritesOnUpdate) {
  // The second argument true defers writes: InsertRow only queues a row, and nothing reaches the
  // table until IRowsetUpdate is told to send it.
  OLEDBRecordTable<CSwitchTestAccessor> table(m_session, true);
  table.OpenDefault();
  table.SetAllStatus(DBSTATUS_S_IGNORE);
  table.m_policy.value = 3;
  table.m_policy.status = DBSTATUS_S_OK;
  table.InsertRow();
  table.InsertRow();
  EXPECT_EQ("0", Query("SELECT COUNT(*) FROM USysTable33"));
  CComPtr<IRowsetUpdate> update;
  ASSERT_EQ(S_OK, table.m_spRowset.QueryInterface(&update));
  DBCOUNTITEM count = 0;
  // A row count of 0 with no handles means all pending changes, here the two inserts, both with
  // policy 3 because the record keeps its values between them.
  EXPECT_EQ(S_OK, update->Update(DB_NULL_HCHAPTER, 0, nullptr, &count, nullptr, nullptr));
  EXPECT_EQ(2u, count);
  EXPECT_EQ("2", Query("SELECT COUNT(*) FROM USysTable33 WHERE Field2=3"));
}

TEST_F(RecordSetTest, OutsideTextIsBoundNotSpliced) {
  const char16_t* kName = u"O'Brien'); DELETE FROM USysTable14; --";
  ExecDirect(m_path, "INSERT INTO USysTable14 (Field2,Field3,Field4) VALUES ('keep',1,1)");
  OLEDBRecordTable<CServerTestAccessor> writer(m_session);
  // The parameter must be set before Open, since Open runs the statement at once.
  writer.SetParameterText(1, kName);
  writer.Open(u"INSERT INTO USysTable14 (Field2,Field3,Field4) VALUES (?,2,2)", false);
  OLEDBRecordSet<CServerTestAccessor> reader(m_session, false);
  reader.SetParameterText(1, kName);
  // The count comes first in the select list, so it lands in m_id. The name is longer than
  // m_address holds, which cuts the text but does not fail the row.
  reader.OpenCommand(u"SELECT COUNT(*),Field2,Field3,Field4 FROM USysTable14 WHERE Field2=?");
  ASSERT_TRUE(reader.MoveFirst());
  EXPECT_EQ(1, reader.m_id.value);
  // Two rows mean that the DELETE inside the name was stored as text and 'keep' survived.
  EXPECT_EQ("2", Query("SELECT COUNT(*) FROM USysTable14"));
  try {
    // Two question marks and no SetParameterText call: the run must be refused instead of quietly
    // matching nothing.
    OLEDBRecordSet<CSwitchTestAccessor> unbound(m_session, u"SELECT Field1,Field2,Field3,Field4,Field5 FROM USysTable33 WHERE Field3=? AND Field4=?");
    FAIL() << "a statement ran with a parameter left unset";
  } catch (const ExceptionDB& e) {
    EXPECT_EQ(DB_E_PARAMNOTOPTIONAL, e.m_hr);
  }
}

// A statement run again reads what the database holds now, with the
// parameters it is given now; another text, or a failed run, builds a new
// command.
TEST_F(RecordSetTest, RunAgainExecutesTheSameCommandAgain) {
  OLEDBRecordTable<CServerTestAccessor> writer(m_session);
  writer.Open(u"SELECT Field1,Field2,Field3,Field4 FROM USysTable14 WHERE 0");
  // Not opened yet, so the first RunAgain in the loop also has to run the default command for the
  // first time.
  OLEDBRecordSet<CLastIdentityAccessor> identity(m_session, false);
  for (LONG expected = 1; expected <= 3; ++expected) {
    writer.SetAllStatus(DBSTATUS_S_IGNORE);
    writer.m_port = {static_cast<SHORT>(expected), DBSTATUS_S_OK, 0};
    writer.InsertRow();
    // The command text does not change between rounds, yet the answer must go from 1 to 3. A
    // rowset kept from the first run would go on saying 1.
    ASSERT_TRUE(identity.RunAgain());
    EXPECT_EQ(expected, identity.m_id.value);
  }
  ASSERT_TRUE(identity.RunAgain(u"SELECT COUNT(*) FROM USysTable14"));
  EXPECT_EQ(3, identity.m_id.value);
  // The failed run must not linger: the statement that worked before is given again and has to
  // work again.
  EXPECT_THROW(identity.RunAgain(u"SELECT nothing FROM USysTable14"), ExceptionDB);
  ASSERT_TRUE(identity.RunAgain(u"SELECT COUNT(*) FROM USysTable14"));
  EXPECT_EQ(3, identity.m_id.value);

  OLEDBRecordSet<CServerTestAccessor> byPort(m_session, false);
  // Same text, new parameter each time. Ports 1 to 3 exist, so 2 and 3 are found and 9 is not,
  // which also shows that an earlier match is not carried over.
  for (const char16_t* port : {u"2", u"3", u"9"}) {
    byPort.SetParameterText(1, port);
    const bool found = byPort.RunAgain(u"SELECT Field1,Field2,Field3,Field4 FROM USysTable14 WHERE Field3=?");
    EXPECT_EQ(port[0] != u'9', found);
    if (found) {
      EXPECT_EQ(port[0] - u'0', byPort.m_port.value);
    }
  }
}

TEST_F(RecordSetTest, LastIdentityIsKeptPerSession) {
  Qub::OLEDB::OLEDBSession other;
  m_source.OpenSession(other);
  // The query yields a row even before any insert; the missing identity is told by its null
  // status, not by MoveFirst.
  OLEDBRecordSet<CLastIdentityAccessor> none(other);
  EXPECT_TRUE(none.MoveFirst());
  EXPECT_EQ(DBSTATUS_S_ISNULL, none.m_id.status) << "nothing inserted through this session yet";

  OLEDBRecordTable<CServerTestAccessor> table(m_session);
  // Keys run across all connections: 'a' and 'b' get 1 and 2 here, 'c' gets 3 in the other session
  // and 'd' gets 4 outside both. Each session must report its own last key, 2 and 3.
  table.Open(u"INSERT INTO USysTable14 (Field2) VALUES ('a')", false);
  table.Open(u"INSERT INTO USysTable14 (Field2) VALUES ('b')", false);
  OLEDBRecordTable<CServerTestAccessor> elsewhere(other);
  elsewhere.Open(u"INSERT INTO USysTable14 (Field2) VALUES ('c')", false);
  ExecDirect(m_path, "INSERT INTO USysTable14 (Field2) VALUES ('d')");

  OLEDBRecordSet<CLastIdentityAccessor> mine(m_session);
  ASSERT_TRUE(mine.MoveFirst());
  EXPECT_EQ(2, mine.m_id.value);
  OLEDBRecordSet<CLastIdentityAccessor> theirs(other);
  ASSERT_TRUE(theirs.MoveFirst());
  EXPECT_EQ(3, theirs.m_id.value);
  OLEDBRecordSet<CLastIdentityAccessor> largest(m_session, u"SELECT MAX(Field1) FROM USysTable14");
  ASSERT_TRUE(largest.MoveFirst());
  EXPECT_EQ(4, largest.m_id.value) << "the largest key is not the row this session inserted";

  // An insert through the rowset counts as well.
  OLEDBRecordTable<CServerTestAccessor> rows(m_session);
  rows.OpenDefault();
  rows.SetAllStatus(DBSTATUS_S_IGNORE);
  // With all columns ignored the row consists of defaults only, yet it takes key 5 and counts as
  // this session's last insert.
  rows.InsertRow();
  OLEDBRecordSet<CLastIdentityAccessor> after(m_session);
  ASSERT_TRUE(after.MoveFirst());
  EXPECT_EQ(5, after.m_id.value);
}

TEST_F(RecordSetTest, ReusedSessionStartsWithoutIdentity) {
  {
    Qub::OLEDB::OLEDBSession first;
    m_source.OpenSession(first);
    OLEDBRecordTable<CServerTestAccessor> table(first);
    table.Open(u"INSERT INTO USysTable14 (Field2) VALUES ('a')", false);
  }  // its connection goes back to the pool
  Qub::OLEDB::OLEDBSession reused;
  m_source.OpenSession(reused);
  // SQLite remembers the last inserted key per connection, so a pooled one could still answer 1. A
  // new session must start with null whichever connection it receives.
  OLEDBRecordSet<CLastIdentityAccessor> fresh(reused);
  ASSERT_TRUE(fresh.MoveFirst());
  EXPECT_EQ(DBSTATUS_S_ISNULL, fresh.m_id.status);
  EXPECT_EQ(0, fresh.m_id.value);
}

TEST_F(RecordSetTest, PolicyOfUserFallsBackToTheDefault) {
  ExecDirect(m_path,
             "INSERT INTO USysTable9 (Field1) VALUES (1);"
             "INSERT INTO USysTable3 (Field2,Field3) VALUES (5,'g');"
             "INSERT INTO USysTable10 (Field2,Field3) VALUES ('SIDA',1);");
  struct Case {
    const char16_t* sid;
    LONG policy;
  };
  // SIDA is listed in USysTable10 and gets the 5 of the USysTable3 row. SIDB is listed nowhere and
  // gets 1, the value in USysTable9.
  constexpr Case kCases[] = {{u"SIDA", 5}, {u"SIDB", 1}};
  for (const Case& c : kCases) {
    CStringW sql = CPolicyIDAccessor::kDefaultCommand;
    // ?USID is a marker in the command text and not a bound parameter, so it must be replaced
    // before the constructor runs the statement.
    sql.Replace(u"?USID", c.sid);
    OLEDBRecordSet<CPolicyIDAccessor> rs(m_session, sql.c_str());
    ASSERT_TRUE(rs.MoveFirst());
    EXPECT_EQ(c.policy, rs.m_id.value);
  }
}

TEST_F(RecordSetTest, GetRowCountCountsAndReportsErrors) {
  ExecDirect(m_path, "INSERT INTO USysTable5 (Field2) VALUES ('1'),('2'),('3'),('4'),('5');"
                     "INSERT INTO USysTable2 (Field2) VALUES (3),(3),(4)");
  struct Case {
    const char16_t* expression;
    LONG count;
  };
  // The expression is whatever may follow FROM, so it can carry a condition: of the values 3, 3
  // and 4, two equal 3 and none equals 9. Zero is a real answer, unlike the missing table below,
  // which throws.
  constexpr Case kCases[] = {
      {u"USysTable5", 5}, {u"USysTable8", 0}, {u"USysTable2 WHERE Field2=3", 2}, {u"USysTable2 WHERE Field2=9", 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(platform::com::Utf16ToUtf8(c.expression));
    EXPECT_EQ(c.count, GetRowCount(m_session, c.expression));
  }
  try {
    GetRowCount(m_session, u"USysTable99");
    FAIL() << "counted a missing table";
  } catch (const ExceptionDB& e) {
    EXPECT_EQ(DB_E_ERRORSINCOMMAND, e.m_hr);
  }
}

// Cipher only: no parameter, no stored command.
class CModuleTestAccessor : public CCryptoAccessor<CModuleTestAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand = u"SELECT Field1 FROM USysTable11";
  Qub::OLEDB::StrColumn<154> m_module;
  BEGIN_COLUMN_MAP(CModuleTestAccessor)
    COLUMN_ENTRY(1, m_module)
  END_COLUMN_MAP()
};

TEST_F(RecordSetTest, CipherOnlyAccessorRunsWithoutParameter) {
  ExecDirect(m_path, "INSERT INTO USysTable11 (Field1) VALUES ('QUJD')");
  // Reading needs no cipher: with a null pointer the column simply delivers its stored text, and
  // length counts the four characters without the terminator.
  OLEDBCryptoRecordSet<CModuleTestAccessor> rs(m_session, nullptr);
  ASSERT_TRUE(rs.MoveFirst());
  EXPECT_STREQ("QUJD", rs.m_module.value);
  EXPECT_EQ(4u, rs.m_module.length);
  static_assert(!Qub::OLEDB::IOLEDBRecordSet<CModuleTestAccessor>::kIsView);
}

TEST_F(RecordSetTest, CryptoRecordSetsCarryTheCallersCipher) {
  // The record sets hold only a pointer to this object, so it is declared first and outlives them.
  CColumnCrypto crypto;
  {
    OLEDBCryptoRecordTable<CSwitchTestAccessor> table(m_session, &crypto);
    EXPECT_EQ(&crypto, table.m_pCrypto);
    table.OpenDefault();
    table.SetAllStatus(DBSTATUS_S_IGNORE);
    const LONG blocked = 1;
    // EncryptInt writes the cipher text straight into the column's buffer and returns its length.
    // Length and status must both be set by hand here, as Set is not used.
    table.m_taskManager.length =
        table.m_pCrypto->EncryptInt(&blocked, table.m_taskManager.value, sizeof table.m_taskManager.value);
    table.m_taskManager.status = DBSTATUS_S_OK;
    table.InsertRow();
  }
  OLEDBCryptoRecordSet<CSwitchTestAccessor> rs(m_session, &crypto);
  EXPECT_EQ(&crypto, rs.m_pCrypto);
  ASSERT_TRUE(rs.MoveFirst());
  LONG value = 0;
  EXPECT_EQ(1, rs.m_pCrypto->Decrypt(rs.m_taskManager.value, value));
  EXPECT_EQ(DBSTATUS_S_ISNULL, rs.m_registry.status);
  OLEDBRecordSet<CSwitchTestAccessor> plain(m_session);
  EXPECT_EQ(nullptr, plain.m_pCrypto);
  // Equal plain values give equal cipher texts, so SQL finds them by text.
  const LONG again = 1;
  char text[45];
  // Encrypts the same number a second time, independently of the stored row, and looks for the
  // result by plain comparison. This works only while the cipher adds nothing random to its
  // output.
  crypto.EncryptInt(&again, text, sizeof text);
  EXPECT_EQ("1", Query(std::string("SELECT COUNT(*) FROM USysTable33 WHERE Field3='") + text + "'"));
}

}  // namespace
