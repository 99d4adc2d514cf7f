// The provider over SQLite at its interfaces: connection strings, error
// records, command texts, value conversions and deferred updates.
#include "platform/oledb/oledb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "platform/oledb/connection_string.h"
#include "platform/oledb/sqlite_connection.h"
#include "platform/oledb/values.h"
#include "tests/fixtures/provider_session.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using platform::oledb::ConnectionOptions;
using platform::oledb::ParseConnectionString;

TEST(ConnectionString, ReadsThePathAndOptions) {
  struct Case {
    const char* name;
    const char16_t* text;
    const char* path;  // null: refused
    int timeout;
  };
  constexpr Case kCases[] = {
      {"plain", u"Provider=MSDASQL.1;Extended Properties=\"DRIVER=SQLite3 ODBC Driver;Database=/d/k.db;Timeout=1000;\"",
       "/d/k.db", 1000},
      {"braced with metacharacters",
       u"Provider=MSDASQL.1;Extended Properties=\"Database={/d/a;b=}}c\"\"d.db};Timeout=5;\"", "/d/a;b=}c\"d.db", 5},
      {"keys in any case", u"extended properties=\"DATABASE={/x.db};timeout=7\"", "/x.db", 7},
      {"unclosed brace", u"Extended Properties=\"Database={/x.db;Timeout=7\"", nullptr, 0},
      {"unclosed quote", u"Extended Properties=\"Database=/x.db", nullptr, 0},
      {"no database", u"Provider=MSDASQL.1;Extended Properties=\"Timeout=7\"", nullptr, 0},
      {"bad timeout", u"Extended Properties=\"Database=/x.db;Timeout=soon\"", nullptr, 0},
      {"text after a closing brace", u"Extended Properties=\"Database={/x.db}junk;\"", nullptr, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::optional<ConnectionOptions> options = ParseConnectionString(c.text);
    if (c.path == nullptr) {
      EXPECT_FALSE(options.has_value());
      continue;
    }
    ASSERT_TRUE(options.has_value());
    EXPECT_EQ(c.path, options->path);
    EXPECT_EQ(c.timeout, options->busyTimeoutMs);
  }
}

TEST(Values, WriteBindingConvertsAndReportsStatus) {
  auto integer = [](sqlite3_int64 v) { return platform::oledb::Value{SQLITE_INTEGER, v, 0, {}}; };
  auto text = [](const char* v) { return platform::oledb::Value{SQLITE_TEXT, 0, 0, v}; };
  struct Case {
    const char* name;
    platform::oledb::Value value;
    DBTYPE type;
    DBLENGTH maxLen;
    DBSTATUS status;
    DBLENGTH length;
    const char* bytes;  // the value bytes expected, as text for STR
  };
  const Case kCases[] = {
      {"int to I4", integer(-5), DBTYPE_I4, 4, DBSTATUS_S_OK, 4, nullptr},
      {"too big for I2", integer(40000), DBTYPE_I2, 2, DBSTATUS_E_DATAOVERFLOW, 0, nullptr},
      {"numeral text to I4", text(" 42 "), DBTYPE_I4, 4, DBSTATUS_S_OK, 4, nullptr},
      {"word to I4", text("4x"), DBTYPE_I4, 4, DBSTATUS_E_CANTCONVERTVALUE, 0, nullptr},
      {"text to STR", text("abc"), DBTYPE_STR, 8, DBSTATUS_S_OK, 3, "abc"},
      {"text cut to STR", text("abcdef"), DBTYPE_STR, 4, DBSTATUS_S_TRUNCATED, 6, "abc"},
      {"int to STR", integer(12), DBTYPE_STR, 8, DBSTATUS_S_OK, 2, "12"},
      {"null", platform::oledb::Value{}, DBTYPE_STR, 8, DBSTATUS_S_ISNULL, 0, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    struct {
      char value[16];
      DBSTATUS status;
      DBLENGTH length;
    } record{};
    DBBINDING b;
    b.iOrdinal = 1;
    b.obValue = offsetof(decltype(record), value);
    b.obStatus = offsetof(decltype(record), status);
    b.obLength = offsetof(decltype(record), length);
    b.dwPart = DBPART_VALUE | DBPART_LENGTH | DBPART_STATUS;
    b.cbMaxLen = c.maxLen;
    b.wType = c.type;
    EXPECT_EQ(c.status, platform::oledb::WriteBinding(c.value, b, reinterpret_cast<BYTE*>(&record)));
    EXPECT_EQ(c.status, record.status);
    EXPECT_EQ(c.length, record.length);
    if (c.bytes != nullptr) {
      EXPECT_STREQ(c.bytes, record.value);
    }
    if (c.type == DBTYPE_I4 && c.status == DBSTATUS_S_OK) {
      LONG v;
      std::memcpy(&v, record.value, 4);
      EXPECT_EQ(c.value.type == SQLITE_INTEGER ? -5 : 42, v);
    }
  }
}

// A data source on a scratch database with one table.
class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(m_path.c_str(), &db));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "CREATE TABLE T (Id INTEGER PRIMARY KEY AUTOINCREMENT, Name TEXT UNIQUE)",
                                      nullptr, nullptr, nullptr));
    sqlite3_close(db);
    kalvex::test::OpenProviderSession(m_path, m_dataSource, m_session);
  }

  // Executes `sql`; the rowset, if any, goes to `rowset`.
  HRESULT Execute(const char16_t* sql, CComPtr<IRowset>* rowset = nullptr, DBROWCOUNT* affected = nullptr,
                  bool deferred = false) {
    CComPtr<IDBCreateCommand> creator;
    m_session.QueryInterface(&creator);
    CComPtr<IUnknown> unknown;
    creator->CreateCommand(nullptr, IID_ICommandText, &unknown);
    CComPtr<ICommandText> command;
    command.Attach(static_cast<ICommandText*>(unknown.Detach()));
    command->SetCommandText(DBGUID_DEFAULT, sql);
    if (deferred) {
      CComPtr<ICommandProperties> properties;
      command.QueryInterface(&properties);
      DBPROP props[2] = {{DBPROP_IRowsetChange, DBPROPOPTIONS_REQUIRED, 0, {}},
                         {DBPROP_IRowsetUpdate, DBPROPOPTIONS_REQUIRED, 0, {}}};
      for (DBPROP& p : props) p.vValue.vt = VT_BOOL, p.vValue.boolVal = VARIANT_TRUE;
      DBPROPSET set{props, 2, DBPROPSET_ROWSET};
      properties->SetProperties(1, &set);
    }
    CComPtr<IUnknown> result;
    const HRESULT hr = command->Execute(nullptr, IID_IRowset, nullptr, affected, &result);
    if (rowset != nullptr && result) rowset->Attach(static_cast<IRowset*>(result.Detach()));
    return hr;
  }

  kalvex::test::TempDir m_dir;
  std::string m_path = m_dir.File("p.db");
  CComPtr<IDBInitialize> m_dataSource;
  CComPtr<IOpenRowset> m_session;
};

TEST_F(ProviderTest, FailuresLeaveErrorRecordsWithTheEngineText) {
  EXPECT_EQ(DB_E_ERRORSINCOMMAND, Execute(u"SELEC 1"));
  CComPtr<IErrorInfo> info;
  ASSERT_EQ(S_OK, GetErrorInfo(0, &info));
  CComPtr<IErrorRecords> records;
  ASSERT_EQ(S_OK, info.QueryInterface(&records));
  ULONG count = 0;
  ASSERT_EQ(S_OK, records->GetRecordCount(&count));
  ASSERT_EQ(1u, count);
  CComPtr<IErrorInfo> record;
  ASSERT_EQ(S_OK, records->GetErrorInfo(0, 0x0409, &record));
  CComBSTR description, source;
  record->GetDescription(&description);
  record->GetSource(&source);
  EXPECT_EQ(std::u16string(u"near \"SELEC\": syntax error"), std::u16string(description.m_str));
  EXPECT_EQ(std::u16string(u"Kalvex SQLite provider"), std::u16string(source.m_str));
  CComPtr<IErrorInfo> beyond;
  EXPECT_EQ(DB_E_BADVALUES, records->GetErrorInfo(1, 0x0409, &beyond));

  CComPtr<ISupportErrorInfo> support;
  ASSERT_EQ(S_OK, m_session.QueryInterface(&support));
  EXPECT_EQ(S_OK, support->InterfaceSupportsErrorInfo(IID_IOpenRowset));
}

TEST_F(ProviderTest, CommandTexts) {
  struct Case {
    const char* name;
    const char16_t* sql;
    HRESULT hr;
  };
  constexpr Case kCases[] = {
      {"two statements", u"INSERT INTO T (Name) VALUES ('a'); DELETE FROM T", DB_E_ERRORSINCOMMAND},
      {"empty", u"", DB_E_NOCOMMAND},
      {"only a comment", u"-- nothing", DB_E_ERRORSINCOMMAND},
      {"trailing semicolon", u"INSERT INTO T (Name) VALUES ('a');", S_OK},
      {"duplicate", u"INSERT INTO T (Name) VALUES ('a')", DB_E_INTEGRITYVIOLATION},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.hr, Execute(c.sql));
  }
  DBROWCOUNT affected = 0;
  EXPECT_EQ(S_OK, Execute(u"UPDATE T SET Name='b'", nullptr, &affected));
  EXPECT_EQ(1, affected);
}

// Long command texts are converted once per connection and kept, and their
// statements are found by a hash of samples of the text: texts of one
// length that differ only at the end, or only between the samples, still
// run their own statements, also after more of them passed than are kept.
TEST_F(ProviderTest, LongCommandTextsKeepTheirOwnStatements) {
  struct Case {
    const char* name;
    size_t before;  // characters of padding before the one that differs
  };
  constexpr Case kCases[] = {{"differing at the end", 300}, {"differing between the samples", 70}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::u16string before(c.before, u'x');
    const std::u16string after(300 - c.before, u'y');
    auto insert = [&](int i) {
      return u"INSERT INTO T (Name) VALUES ('" + before + char16_t(u'a' + i) + after + u"')";
    };
    for (int i = 0; i < 12; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(S_OK, Execute(insert(i).c_str()));
      EXPECT_EQ(DB_E_INTEGRITYVIOLATION, Execute(insert(i).c_str()));
      if (i > 0) {
        EXPECT_EQ(DB_E_INTEGRITYVIOLATION, Execute(insert(i - 1).c_str()));
      }
    }
    DBROWCOUNT affected = 0;
    EXPECT_EQ(S_OK, Execute((u"DELETE FROM T WHERE Name LIKE '" + before + u"_" + after + u"'").c_str(), nullptr,
                            &affected));
    EXPECT_EQ(12, affected);
  }
}

TEST_F(ProviderTest, IdentityTokenOutsideQuotesOnly) {
  ASSERT_EQ(S_OK, Execute(u"INSERT INTO T (Name) VALUES ('x')"));
  CComPtr<IRowset> rowset;
  ASSERT_EQ(S_OK, Execute(u"SELECT '@@IDENTITY', @@identity", std::addressof(rowset)));
  CComPtr<IAccessor> accessor;
  ASSERT_EQ(S_OK, rowset.QueryInterface(&accessor));
  struct {
    char text[16];
    LONG id;
  } record{};
  DBBINDING b[2];
  b[0].iOrdinal = 1, b[0].obValue = 0, b[0].dwPart = DBPART_VALUE, b[0].cbMaxLen = 16, b[0].wType = DBTYPE_STR;
  b[1].iOrdinal = 2, b[1].obValue = 16, b[1].dwPart = DBPART_VALUE, b[1].cbMaxLen = 4, b[1].wType = DBTYPE_I4;
  HACCESSOR handle = 0;
  ASSERT_EQ(S_OK, accessor->CreateAccessor(DBACCESSOR_ROWDATA, 2, b, 0, &handle, nullptr));
  HROW row = 0;
  HROW* rows = &row;
  DBCOUNTITEM obtained = 0;
  ASSERT_EQ(S_OK, rowset->GetNextRows(DB_NULL_HCHAPTER, 0, 1, &obtained, &rows));
  ASSERT_EQ(S_OK, rowset->GetData(row, handle, &record));
  EXPECT_STREQ("@@IDENTITY", record.text);
  EXPECT_EQ(1, record.id);
  EXPECT_EQ(DB_S_ENDOFROWSET, rowset->GetNextRows(DB_NULL_HCHAPTER, 0, 1, &obtained, &rows));
  EXPECT_EQ(0u, obtained);
}

TEST_F(ProviderTest, DeferredUpdateIsAllOrNothing) {
  ASSERT_EQ(S_OK, Execute(u"INSERT INTO T (Name) VALUES ('taken')"));
  CComPtr<IRowset> rowset;
  ASSERT_EQ(S_OK, Execute(u"SELECT Name FROM T", std::addressof(rowset), nullptr, true));
  CComPtr<IAccessor> accessor;
  rowset.QueryInterface(&accessor);
  struct {
    char name[16];
    DBSTATUS status;
  } record{};
  DBBINDING b;
  b.iOrdinal = 1, b.obValue = 0, b.obStatus = 16, b.dwPart = DBPART_VALUE | DBPART_STATUS, b.cbMaxLen = 16,
  b.wType = DBTYPE_STR;
  HACCESSOR handle = 0;
  ASSERT_EQ(S_OK, accessor->CreateAccessor(DBACCESSOR_ROWDATA, 1, &b, 0, &handle, nullptr));
  CComPtr<IRowsetChange> change;
  ASSERT_EQ(S_OK, rowset.QueryInterface(&change));
  std::strcpy(record.name, "new");
  ASSERT_EQ(S_OK, change->InsertRow(DB_NULL_HCHAPTER, handle, &record, nullptr));
  std::strcpy(record.name, "taken");
  ASSERT_EQ(S_OK, change->InsertRow(DB_NULL_HCHAPTER, handle, &record, nullptr));
  CComPtr<IRowsetUpdate> update;
  ASSERT_EQ(S_OK, rowset.QueryInterface(&update));
  EXPECT_EQ(DB_E_INTEGRITYVIOLATION, update->Update(DB_NULL_HCHAPTER, 0, nullptr, nullptr, nullptr, nullptr));
  CComPtr<IRowset> count;
  ASSERT_EQ(S_OK, Execute(u"SELECT COUNT(*) FROM T WHERE Name='new'", std::addressof(count)));
  CComPtr<IAccessor> countAccessor;
  count.QueryInterface(&countAccessor);
  DBBINDING c;
  c.iOrdinal = 1, c.dwPart = DBPART_VALUE, c.cbMaxLen = 4, c.wType = DBTYPE_I4;
  HACCESSOR countHandle = 0;
  countAccessor->CreateAccessor(DBACCESSOR_ROWDATA, 1, &c, 0, &countHandle, nullptr);
  HROW row = 0;
  HROW* rows = &row;
  DBCOUNTITEM obtained = 0;
  count->GetNextRows(DB_NULL_HCHAPTER, 0, 1, &obtained, &rows);
  LONG n = -1;
  count->GetData(row, countHandle, &n);
  EXPECT_EQ(0, n) << "the first pending insert was kept although the second failed";
}

TEST_F(ProviderTest, LocalTransactionStates) {
  CComPtr<ITransactionLocal> local;
  ASSERT_EQ(S_OK, m_session.QueryInterface(&local));
  EXPECT_EQ(XACT_E_NOTRANSACTION, local->Commit(FALSE, XACTTC_SYNC, 0));
  EXPECT_EQ(XACT_E_NOTRANSACTION, local->Abort(nullptr, FALSE, FALSE));
  ASSERT_EQ(S_OK, local->StartTransaction(ISOLATIONLEVEL_READCOMMITTED, 0, nullptr, nullptr));
  EXPECT_EQ(XACT_E_XTIONEXISTS, local->StartTransaction(ISOLATIONLEVEL_READCOMMITTED, 0, nullptr, nullptr));
  EXPECT_EQ(S_OK, local->Commit(FALSE, XACTTC_SYNC, 0));
}

}  // namespace

namespace {

// The seam's statement cache: a statement used over and over stays prepared
// however many one-off texts pass through the connection.
TEST(SqliteConnection, KeepsTheStatementsInUse) {
  kalvex::test::TempDir dir;
  const std::string path = dir.File("cache.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
  sqlite3_close(db);
  ConnectionOptions options;
  options.path = path;
  std::unique_ptr<platform::oledb::SqliteConnection> connection;
  std::string error;
  ASSERT_EQ(SQLITE_OK, platform::oledb::SqliteConnection::Open(options, connection, error)) << error;

  // A statement counts its own runs: a newly prepared one starts at 0.
  int runs = 0;
  auto useHot = [&] {
    sqlite3_stmt* hot = nullptr;
    ASSERT_EQ(SQLITE_OK, connection->Prepare("SELECT 1", &hot, error));
    EXPECT_EQ(SQLITE_ROW, sqlite3_step(hot));
    EXPECT_EQ(++runs, sqlite3_stmt_status(hot, SQLITE_STMTSTATUS_RUN, 0));
    connection->Recycle(hot);
  };
  useHot();
  for (int i = 0; i < 600; ++i) {
    sqlite3_stmt* once = nullptr;
    ASSERT_EQ(SQLITE_OK, connection->Prepare("SELECT " + std::to_string(i + 2), &once, error));
    connection->Recycle(once);
    if (i % 10 == 0) useHot();
  }
  // The oldest one-off texts went; a recent one is still there.
  sqlite3_stmt* recent = nullptr;
  ASSERT_EQ(SQLITE_OK, connection->Prepare("SELECT 601", &recent, error));
  sqlite3_stmt* again = nullptr;
  connection->Recycle(recent);
  ASSERT_EQ(SQLITE_OK, connection->Prepare("SELECT 601", &again, error));
  EXPECT_EQ(recent, again);
  connection->Recycle(again);
}

}  // namespace

TEST(SqliteConnection, EngineKeepsNoMemoryStatistics) {
  // ctest runs each test in a process of its own: SQLite is still unused
  // here unless the whole program runs at once.
  if (!platform::oledb::ConfigureEngine()) GTEST_SKIP() << "SQLite was in use before this test";
  kalvex::test::TempDir dir;
  const std::string path = dir.File("stats.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr));
  EXPECT_EQ(0, sqlite3_memory_used());
  sqlite3_close(db);
  // Once SQLite is in use nothing is changed.
  EXPECT_FALSE(platform::oledb::ConfigureEngine());
}
