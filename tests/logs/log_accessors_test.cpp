/*
 * These tests write rows through the accessors' tables into a test database and read them back
 * through record sets, through counting calls or straight from the columns. The fixture's Add
 * methods each build one record: statuses are reset to ignored first, then the wanted columns are
 * filled, then the row is inserted. Row ids follow the order of insertion, so a test that asks for
 * row 2 relies on the order of its own Add calls.
 */
#include "logs/log_accessors.h"

#include <gtest/gtest.h>

#include "schema/engine_accessors.h"
#include "schema/statement_text.h"
#include "support/conversions.h"
#include "tests/schema/tables_database.h"

namespace {

using kalvex::test::TablesDatabase;
using Qub::OLEDB::OLEDBRecordSet;
using Qub::OLEDB::OLEDBRecordTable;
using Qub::Schema::Fill;

// The single quote would end an SQL literal early, so a lookup by this name finds its rows only if
// the name reaches the statement as a value and not as spliced text.
constexpr char16_t kQuoted[] = u"O'Brien";

class LogAccessorsTest : public TablesDatabase {
 protected:
  // One hour of a user's traffic, written through the traffic table.
  void AddUserTraffic(const CStringW& user, double hour, LONG in, LONG out) {
    OLEDBRecordTable<CLogTrafficUserAccessor> table(m_session);
    table.OpenDefault();
    // This must come before the columns are filled: it marks every column as left out of the
    // insert, and each assignment below turns one back on. Called later, it would discard them.
    table.SetAllStatus(DBSTATUS_S_IGNORE);
    table.SetUserName(user);
    table.m_hour = {hour, DBSTATUS_S_OK, 0};
    table.m_in = {in, DBSTATUS_S_OK, 0};
    table.m_out = {out, DBSTATUS_S_OK, 0};
    table.InsertRow();
  }
  void AddUrlLog(const CStringW& user, const CStringW& domain, LONG time, LONG sent, LONG scheme) {
    OLEDBRecordTable<CLogUrlAccessor> table(m_session);
    table.OpenDefault();
    table.SetAllStatus(DBSTATUS_S_IGNORE);
    // Fills a fixed text column in place. The value must fit the column with its terminator, and
    // the length is in bytes without the terminator: "a.example" has 9 units and so a length of
    // 18.
    auto text = [](auto& column, const CStringW& value) {
      std::copy(value.begin(), value.end(), column.value);
      column.value[value.size()] = 0;
      column.length = value.size() * 2;
      column.status = DBSTATUS_S_OK;
    };
    text(table.m_username, user);
    text(table.m_domain, domain);
    table.m_time = {time, DBSTATUS_S_OK, 0};
    table.m_sent = {sent, DBSTATUS_S_OK, 0};
    table.m_scheme = {scheme, DBSTATUS_S_OK, 0};
    table.InsertRow();
  }
  void AddTermLog(const CStringW& user, const CStringW& term) {
    OLEDBRecordTable<CLogTermsAccessor> table(m_session);
    table.OpenDefault();
    table.SetAllStatus(DBSTATUS_S_IGNORE);
    std::copy(user.begin(), user.end(), table.m_username.value);
    table.m_username.status = DBSTATUS_S_OK;
    table.m_username.length = user.size() * 2;
    std::copy(term.begin(), term.end(), table.m_term.value);
    table.m_term.status = DBSTATUS_S_OK;
    table.m_term.length = term.size() * 2;
    // Zeroes the whole buffer, so the copied text ends in a zero, and resets status and length, so
    // both must be set after it. The page receives the same text as the term.
    table.m_page = {};
    std::copy(term.begin(), term.end(), table.m_page.value);
    table.m_page.status = DBSTATUS_S_OK;
    table.m_page.length = term.size() * 2;
    table.InsertRow();
  }
  void AddRequest(const CStringW& domain, const CStringW& sid) {
    // The table encrypts with the fixture's own m_crypto, the same object the test later counts
    // and decrypts with. Unlike the other Add methods, this one does not call OpenDefault before
    // handing the table over.
    OLEDBCryptoRecordTable<CLastBlockedURLAccessor> table(m_session, &m_crypto);
    table.SetAllStatus(DBSTATUS_S_IGNORE);
    table.SetUrl(domain.c_str(), domain.GetLength());
    table.SetUserSid(sid.c_str(), sid.GetLength());
    CLastBlockedURLAccessor::InsertRecord(table);
  }
};

// The inbound amounts are powers of two, so a sum shows which rows went into it: month 1+2+4=7,
// week 2+4=6, day 4. The 8 stays out because 46001.0 lies after 46000.5. The outbound amounts are
// ten times as large and must give the same selection.
TEST_F(LogAccessorsTest, TrafficSumsOfAUserWithAQuoteAreBound) {
  const double now = 46000.5;  // the present moment
  AddUserTraffic(kQuoted, 45990.0, 1, 10);  // this month only
  AddUserTraffic(kQuoted, 45998.0, 2, 20);  // this week
  AddUserTraffic(kQuoted, 46000.25, 4, 40);  // today
  AddUserTraffic(kQuoted, 46001.0, 8, 80);   // after the present moment
  // These two users would add 100 and 1000 to the sums if the name were cut at its quote or read
  // as part of the condition.
  AddUserTraffic(u"O", 46000.25, 100, 1000);
  AddUserTraffic(u"O'Brien' OR ''='", 46000.25, 100, 1000);

  // The command is a template: the four time bounds are filled in as number text, and 17
  // significant digits bring a double back unchanged. The user name is not filled in but passed to
  // OpenForUser, so one finished command serves several users.
  CStringW sql = CLogSumTrafficUserAccessor::kDefaultCommand;
  Fill(sql, u"?STARTMONTH", Qub::DoubleToString(45989.0, 17));
  Fill(sql, u"?STARTWEEK", Qub::DoubleToString(45997.0, 17));
  Fill(sql, u"?STARTDAY", Qub::DoubleToString(46000.0, 17));
  Fill(sql, u"?NOW", Qub::DoubleToString(now, 17));
  OLEDBRecordSet<CLogSumTrafficUserAccessor> rs(m_session, false);
  CLogSumTrafficUserAccessor::OpenForUser(rs, sql, kQuoted);
  ASSERT_TRUE(rs.MoveFirst());
  EXPECT_EQ(7, rs.m_monthIn.value);
  EXPECT_EQ(70, rs.m_monthOut.value);
  EXPECT_EQ(6, rs.m_weekIn.value);
  EXPECT_EQ(60, rs.m_weekOut.value);
  EXPECT_EQ(4, rs.m_dayIn.value);
  EXPECT_EQ(40, rs.m_dayOut.value);

  // The same record set is opened again for another user. A sum over no rows still yields one row,
  // so MoveFirst succeeds and the absence shows only in the null status.
  CLogSumTrafficUserAccessor::OpenForUser(rs, sql, u"nobody");
  ASSERT_TRUE(rs.MoveFirst());
  EXPECT_EQ(static_cast<DBSTATUS>(DBSTATUS_S_ISNULL), rs.m_dayIn.status);
}

TEST_F(LogAccessorsTest, ConditionalCounts) {
  AddUrlLog(kQuoted, u"a.example", 100, 0, 1);
  AddUrlLog(kQuoted, u"b.example", 200, 1, 1);
  AddUrlLog(u"other", u"c.example", 300, 0, 2);
  // Two of the three rows were written with sent 0, the first and the last.
  EXPECT_EQ(2, GetRowCountWhere(m_session, u"USysTable12", u"Field10='0'"));
  EXPECT_EQ(0, GetRowCountWhere(m_session, u"USysTable12", u"Field9>1000"));
  EXPECT_EQ(2, GetRowCountWhere(m_session, u"USysTable12", u"Field2=?1", {kQuoted}));
  // The values are numbered from 1 in the order of the list. Of the quoted user's times 100 and
  // 200 only the second reaches 150.
  EXPECT_EQ(1, GetRowCountWhere(m_session, u"USysTable12", u"Field2=?1 AND (Field9>=?2)", {kQuoted, u"150"}));
  // As a bound value this is merely a name that nobody has. Spliced into the condition it would
  // match all three rows.
  EXPECT_EQ(0, GetRowCountWhere(m_session, u"USysTable12", u"Field2=?1", {u"x' OR '1'='1"}));
  // A failing statement must surface as an exception, so that a caller cannot mistake it for a
  // count of zero.
  EXPECT_THROW(GetRowCountWhere(m_session, u"USysTable99", u"1=1"), Qub::OLEDB::ExceptionDB);
}

TEST_F(LogAccessorsTest, LogRowsOfAUserWithAQuote) {
  AddUrlLog(kQuoted, u"a.example", 100, 0, 1);
  // The other users' names are the quoted name cut before and after its quote, so a truncated
  // comparison would return the wrong row. The end-of-rowset checks below rule out extra rows.
  AddUrlLog(u"O", u"b.example", 200, 0, 1);
  AddTermLog(kQuoted, u"casino");
  AddTermLog(u"O'", u"poker");
  OLEDBRecordSet<CLogUrlAccessor> urls(m_session, false);
  CLogUrlAccessor::OpenByUser(urls, kQuoted);
  ASSERT_TRUE(urls.MoveFirst());
  EXPECT_EQ(std::u16string(u"a.example"), urls.m_domain.value);
  EXPECT_EQ(100, urls.m_time.value);
  EXPECT_EQ(DB_S_ENDOFROWSET, urls.MoveNext());
  OLEDBRecordSet<CLogTermsAccessor> terms(m_session, false);
  CLogTermsAccessor::OpenByUser(terms, kQuoted);
  ASSERT_TRUE(terms.MoveFirst());
  EXPECT_EQ(std::u16string(u"casino"), terms.m_term.value);
  EXPECT_EQ(std::u16string(u"casino"), terms.m_page.value);  // ordinal 9, declared fourth
  EXPECT_EQ(DB_S_ENDOFROWSET, terms.MoveNext());
}

TEST_F(LogAccessorsTest, ShortViewConvertsTimeAndScheme) {
  AddUrlLog(u"u", u"a.example", 1700000000, 0, 3);
  OLEDBRecordSet<CShortLogUrlAccessor> rs(m_session);
  ASSERT_TRUE(rs.MoveFirst());
  // The time was written as a LONG and is read here as a double, which holds a whole number of
  // this size exactly.
  EXPECT_EQ(1700000000.0, rs.m_time.value);
  EXPECT_EQ(3, rs.m_scheme.value);
  EXPECT_EQ(std::u16string(u"a.example"), rs.m_domain.value);
}

TEST_F(LogAccessorsTest, UnblockRequests) {
  AddRequest(u"blocked.example", u"S-1-5-21-1-2-3-1001");
  AddRequest(u"", u"S-1-5-18");
  AddRequest(u"blocked.example", u"S-1-5-21-1-2-3-1002");
  EXPECT_EQ(2, CLastBlockedURLAccessor::CountByUrl(u"blocked.example", m_session, &m_crypto));
  EXPECT_EQ(1, CLastBlockedURLAccessor::CountByUrl(u"", m_session, &m_crypto));
  // The comparison respects case, so the two rows for the lower-case name do not count.
  EXPECT_EQ(0, CLastBlockedURLAccessor::CountByUrl(u"BLOCKED.example", m_session, &m_crypto));

  OLEDBCryptoRecordTable<CLastBlockedURLAccessor> table(m_session, &m_crypto);
  table.OpenDefault();
  ASSERT_TRUE(table.MoveFirst());  // the newest first
  EXPECT_EQ(3, table.m_id.value);
  EXPECT_EQ(u"S-1-5-21-1-2-3-1002", DecText(table.m_sid.value));
  // Deletes only row 3, the record the table stands on. Row 1 has the same URL and must remain,
  // hence the count of 1 afterwards.
  CLastBlockedURLAccessor::DeleteById(table, table.m_id.value);
  EXPECT_EQ(1, CLastBlockedURLAccessor::CountByUrl(u"blocked.example", m_session, &m_crypto));
  EXPECT_EQ("", Query("SELECT Field2 FROM USysTable24 WHERE Field1=2"));
}

TEST_F(LogAccessorsTest, TrafficRowsAndUserNamesCutAt255) {
  AddUserTraffic(CStringW(300, u'u'), 46000.0, 1, 2);
  AddUserTraffic(u"short", 46000.0, -1, 2);  // an unsigned volume keeps its bit pattern
  EXPECT_EQ("255", Query("SELECT length(Field2) FROM USysTable27 WHERE Field1=1"));
  OLEDBRecordSet<CLogTrafficUserAccessor> rs(m_session, false);
  // Looks the row up by its id: the second insert has id 2, and an id that was not inserted gives
  // false rather than an error.
  ASSERT_TRUE(rs.Requery(2));
  EXPECT_EQ(std::u16string(u"short"), rs.m_username.value);
  EXPECT_EQ(-1, rs.m_in.value);
  EXPECT_FALSE(rs.Requery(99));

  OLEDBRecordTable<CLogTrafficAccessor> hours(m_session);
  hours.OpenDefault();
  hours.SetAllStatus(DBSTATUS_S_IGNORE);
  hours.m_hour = {46000.0, DBSTATUS_S_OK, 0};
  hours.m_in = {5, DBSTATUS_S_OK, 0};
  hours.InsertRow();
  OLEDBRecordSet<CLogTrafficAccessor> read(m_session, false);
  ASSERT_TRUE(read.Requery(1));
  EXPECT_EQ(46000.0, read.m_hour.value);
  EXPECT_EQ(5, read.m_in.value);
  EXPECT_FALSE(read.Requery(2));
}

TEST_F(LogAccessorsTest, CategoriesOfALogRow) {
  OLEDBRecordTable<CLogCatUrlAccessor> table(m_session);
  table.OpenDefault();
  for (auto [row, category] : {std::pair<LONG, LONG>{1, 10}, std::pair<LONG, LONG>{1, 11}, std::pair<LONG, LONG>{2, 12}}) {
    // One opened table serves all three inserts, so the statuses are reset for each row before its
    // two columns are set.
    table.SetAllStatus(DBSTATUS_S_IGNORE);
    table.m_idLogUrl = {row, DBSTATUS_S_OK, 0};
    table.m_idCategory = {category, DBSTATUS_S_OK, 0};
    table.InsertRow();
  }
  OLEDBRecordSet<CLogCatUrlAccessor> rs(m_session, false);
  // The lookup here goes by the log row and not by the record's own id, so 1 yields both of its
  // categories, 10 and 11, and leaves out the 12 of row 2.
  ASSERT_TRUE(rs.Requery(1));
  EXPECT_EQ(10, rs.m_idCategory.value);
  ASSERT_EQ(S_OK, rs.MoveNext());
  EXPECT_EQ(11, rs.m_idCategory.value);
  EXPECT_EQ(DB_S_ENDOFROWSET, rs.MoveNext());
}

}  // namespace
