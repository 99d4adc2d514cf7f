/*
 * Writes and reads the server rows of USysTable14 through CServerTarnAccessor against a real
 * database file. Each test gets a new database and one open session. Rows go in through
 * ServerTable and come back through ServerSet, while ExecDirect and QueryDirect go around the
 * accessor to plant rows or look at what was stored. Before an insert the statuses are set to
 * ignore and then the wanted columns are filled, in that order, because a column takes part by its
 * status.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/com/unicode.h"
#include "schema/directory_accessors.h"
#include "tests/fixtures/database.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using kalvex::test::ConnectionStringFor;
using kalvex::test::CreateEmptyDatabase;
using kalvex::test::ExecDirect;
using kalvex::test::QueryDirect;
using ServerTable = Qub::OLEDB::OLEDBRecordTable<CServerTarnAccessor>;
using ServerSet = Qub::OLEDB::OLEDBRecordSet<CServerTarnAccessor>;

class ServerList : public ::testing::Test {
 protected:
  void SetUp() override {
    CreateEmptyDatabase(m_path);
    // A fatal assertion, so that no test body runs on a source that failed to open.
    ASSERT_EQ(S_OK, m_source.Open(ConnectionStringFor(m_path)));
    m_source.OpenSession(m_session);
  }

  void Insert(const std::u16string& address, LONG port, LONG order) {
    ServerTable table(m_session);
    // Has to come before the values: run afterwards it would mark the filled columns as ignored
    // too.
    table.SetAllStatus(DBSTATUS_S_IGNORE);
    CServerTarnAccessor::SetAddress(table, address);
    table.m_port = {port, DBSTATUS_S_OK, 0};
    table.m_order = {order, DBSTATUS_S_OK, 0};
    CServerTarnAccessor::InsertRow(table);
  }

  struct Server {
    std::u16string address;
    LONG port;
    LONG order;
    bool operator==(const Server&) const = default;
  };
  std::vector<Server> ReadAll() {
    ServerSet servers(m_session);
    std::vector<Server> all;
    // MoveNext is compared with S_OK because the end, DB_S_ENDOFROWSET, is itself a success code;
    // a SUCCEEDED test would not stop the loop.
    for (bool more = servers.MoveFirst(); more; more = servers.MoveNext() == S_OK) {
      all.push_back({servers.m_address.value, servers.m_port.value, servers.m_order.value});
    }
    return all;
  }

  // Members are destroyed in reverse order: the session goes before its source, and both before
  // the directory that holds the database.
  kalvex::test::TempDir m_dir;
  std::string m_path = m_dir.File("kalvex.db");
  Qub::OLEDB::OLEDBDataSource m_source;
  Qub::OLEDB::OLEDBSession m_session;
};

TEST_F(ServerList, AddressIsCopiedUpTo511Characters) {
  struct Case {
    const char* name;
    std::u16string address;
    std::u16string stored;
  };
  // 600 characters are cut to 511 and 511 pass whole, which fixes the limit from both sides.
  // Quotes are copied as they are, without doubling.
  const Case kCases[] = {
      {"600 characters", std::u16string(600, u'a'), std::u16string(511, u'a')},
      {"511 characters", std::u16string(511, u'b'), std::u16string(511, u'b')},
      {"empty", u"", u""},
      {"with quotes", u"o'neil\".example", u"o'neil\".example"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ServerTable table(m_session);
    table.SetAllStatus(DBSTATUS_S_IGNORE);
    CServerTarnAccessor::SetAddress(table, c.address);
    EXPECT_EQ(c.stored, table.m_address.value);
    // The length counts bytes and leaves out the terminator: 511 characters give 1022, an empty
    // address gives 0.
    EXPECT_EQ(c.stored.size() * 2, table.m_address.length);
    EXPECT_EQ(DBSTATUS_S_OK, table.m_address.status);
  }
}

TEST_F(ServerList, InsertedRowsComeBackInNumericOrder) {
  Insert(u"ten.example", 10010, 10);
  Insert(u"it's.example", 53, 2);
  Insert(std::u16string(600, u'z'), 8080, 1);
  // Inserted with orders 10, 2, 1 and read back as 1, 2, 10.
  EXPECT_EQ((std::vector<Server>{
                {std::u16string(511, u'z'), 8080, 1}, {u"it's.example", 53, 2}, {u"ten.example", 10010, 10}}),
            ReadAll());
  EXPECT_EQ("integer|integer",
            QueryDirect(m_path, "SELECT DISTINCT typeof(Field3)||'|'||typeof(Field4) FROM USysTable14"));

  // The record set binds nothing of the insert afterwards: Requery still
  // takes its integer parameter.
  ServerSet one(m_session, false);
  // The value 2 selects just the one row, so the MoveNext after it reports the end.
  ASSERT_TRUE(one.Requery(2));
  EXPECT_EQ(u"it's.example", std::u16string(one.m_address.value));
  EXPECT_EQ(DB_S_ENDOFROWSET, one.MoveNext());
}

TEST_F(ServerList, QuotedNumeralsFromOtherWritersSortAsNumbers) {
  ExecDirect(m_path,
             "INSERT INTO USysTable14 (Field2,Field3,Field4) VALUES('b','53','10'),('a','53','2'),('c','53','9')");
  const auto all = ReadAll();
  ASSERT_EQ(3u, all.size());
  // As text the orders would come back as 10, 2, 9.
  EXPECT_EQ((std::vector<LONG>{2, 9, 10}), (std::vector<LONG>{all[0].order, all[1].order, all[2].order}));
}

TEST_F(ServerList, RejectedInsertThrowsAndLeavesNoParameterBehind) {
  // The trigger makes SQLite refuse the insert itself, so the failure arises while the statement
  // runs with its values in place.
  ExecDirect(m_path, "CREATE TRIGGER refuse BEFORE INSERT ON USysTable14 BEGIN SELECT RAISE(ABORT, 'refused'); END");
  ServerTable table(m_session);
  table.SetAllStatus(DBSTATUS_S_IGNORE);
  CServerTarnAccessor::SetAddress(table, u"x.example");
  table.m_port = {1, DBSTATUS_S_OK, 0};
  table.m_order = {1, DBSTATUS_S_OK, 0};
  EXPECT_THROW(CServerTarnAccessor::InsertRow(table), Qub::OLEDB::ExceptionDB);
  ExecDirect(m_path, "DROP TRIGGER refuse; INSERT INTO USysTable14 (Field2,Field3,Field4) VALUES('y',1,1)");
  // The same table object is used again on purpose: values left over from the failed insert would
  // get in the way of the parameter of Requery.
  ASSERT_TRUE(table.Requery(1));
  EXPECT_EQ(u"y", std::u16string(table.m_address.value));
}

}  // namespace
