/*
 * Writes rows through the schema accessors and compares what comes back, decrypted, with what was
 * put in. The tests fill a table through an accessor or one of the fixture's Add functions, open a
 * record set on a fixed or filled-in statement, call Requery with an id where the statement takes
 * one, and decrypt with the same m_crypto that wrote the row. Conditions on encrypted columns
 * compare cipher texts, which works because equal values encrypt alike under one key. The last
 * test needs no rows and looks only at column buffers.
 */
#include "schema/engine_accessors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "schema/host_in_list.h"
#include "schema/policy_info_accessors.h"
#include "schema/statement_text.h"
#include "tests/schema/tables_database.h"

namespace {

using kalvex::test::TablesDatabase;
using Qub::OLEDB::OLEDBRecordSet;
using Qub::OLEDB::OLEDBRecordTable;
using Qub::Schema::Fill;
using namespace Qub::Schema;

// Helpers on top of the tables fixture. Rows and filled-in statements both use the inherited
// m_crypto; with different keys their cipher texts would not match.
class EngineAccessorsTest : public TablesDatabase {
 protected:
  CStringW Domains(const CStringW& host) {
    CStringW list;
    return Qub::BuildEncryptedDomainList(list, host, m_crypto);
  }
  // Inserts one rule of a policy into the table of T, which must have m_idPolicy, m_name and
  // m_access; the tests use it for processes and devices.
  template <class T>
  void AddRule(LONG policy, const CStringW& name, SHORT access) {
    OLEDBCryptoRecordTable<T> table(m_session, &m_crypto);
    // Has to come before the fields are filled: SetAllStatus also puts every length to 0 and would
    // wipe the one set for m_access below.
    table.SetAllStatus(DBSTATUS_S_IGNORE);
    table.m_idPolicy.value = policy;
    Qub::SetEncryptedStringTruncated<2047>(&m_crypto, name, table.m_name);
    table.m_access.length = static_cast<DBLENGTH>(m_crypto.EncryptShort(&access, table.m_access.value, 42));
    T::InsertRow(table);
  }
  // Collects text(rs) for each row and sorts the result, so a comparison does not depend on the
  // order in which the statement returns rows. The order is that of text: "443" comes before "80".
  template <class R, class F>
  std::vector<std::u16string> Rows(R& rs, F&& text) {
    std::vector<std::u16string> rows;
    // MoveNext is compared with S_OK because the end of the rowset, DB_S_ENDOFROWSET, is itself a
    // success code; a test for mere success would not stop there.
    for (bool row = rs.MoveFirst(); row; row = rs.MoveNext() == S_OK) rows.push_back(text(rs));
    std::sort(rows.begin(), rows.end());
    return rows;
  }
};

// The inner query offers a matching cache entry with Ord 1 and a fallback with Ord 2, and LIMIT 1
// keeps the first. With no entry the type is the fallback 5, which differs from -1, so the code is
// 4; once an entry of type -1 exists, the code is 2.
TEST_F(EngineAccessorsTest, DecisionRowReadAgainAfterTheCacheChanges) {
  const LONG policy = AddPolicy(0, 0);
  SetDefaultPolicy(policy);
  // A statement of the engine's shape: code, type of the deciding entry,
  // source of the policy, policy id.
  CStringW sql =
      u"SELECT (CASE WHEN TType.Type='?ALLOWNO' THEN 2 ELSE 4 END),TType.Type,1,(SELECT Field1 FROM USysTable9) FROM "
      u"(SELECT Type FROM (SELECT Field4 AS Type,1 AS Ord FROM USysTable15 WHERE Field2 IN (?URL) UNION SELECT "
      u"'?NOTFOUND' AS Type,2 AS Ord) ORDER BY Ord LIMIT 1) AS TType";
  // These two values go inside quotes already present in the statement, while the list for ?URL
  // brings its own quotes around each item.
  Fill(sql, u"?ALLOWNO", EncryptedInt(&m_crypto, -1));
  Fill(sql, u"?NOTFOUND", EncryptedInt(&m_crypto, 5));
  Fill(sql, u"?URL", Domains(u"www.example.com"));

  auto rs = std::make_unique<OLEDBCryptoRecordSet<CCheckAllowForKnownUrlAccessor>>(m_session, &m_crypto, sql.c_str());
  ASSERT_TRUE(rs->MoveFirst());
  EXPECT_EQ(4, rs->m_code.value);
  EXPECT_EQ(5, DecInt(rs->m_type.value));
  EXPECT_EQ(1, rs->m_source.value);
  EXPECT_EQ(policy, rs->m_policyId.value);

  AddCacheEntry(u"example.com", -1);
  // The old rowset is closed and its command released before the same text is opened on the same
  // object, so the next row comes from a new run that sees the added entry.
  rs->Close();
  rs->ReleaseCommand();
  rs->OpenCommand(sql.c_str());
  ASSERT_TRUE(rs->MoveFirst());
  EXPECT_EQ(2, rs->m_code.value);
  EXPECT_EQ(-1, DecInt(rs->m_type.value));
}

TEST_F(EngineAccessorsTest, CachedCategoryNumbersOfAHostAndItsParents) {
  const LONG a = AddCategory(101), b = AddCategory(102), c = AddCategory(103);
  AddCacheEntry(u"example.com", 6, {a, b});
  AddCacheEntry(u"www.example.com", 6, {b});
  AddCacheEntry(u"other.com", 6, {c});
  CStringW sql = CCacheCategortCuidAccessor::kDefaultCommand;
  Fill(sql, u"?URL", Domains(u"www.example.com"));
  OLEDBCryptoRecordSet<CCacheCategortCuidAccessor> rs(m_session, &m_crypto, sql.c_str());
  std::set<LONG> numbers;
  for (bool row = rs.MoveFirst(); row; row = rs.MoveNext() == S_OK) {
    EXPECT_TRUE(numbers.insert(DecInt(rs.m_category.value)).second);  // distinct
  }
  EXPECT_EQ((std::set<LONG>{101, 102}), numbers);
}

TEST_F(EngineAccessorsTest, CacheAndListRowsByTheirIds) {
  const LONG entry = AddCacheEntry(u"example.com", 6, {}, 46100.25);
  // Passes a null where other tests pass statement text; the set still has a statement to run, as
  // the read by id below shows.
  OLEDBCryptoRecordSet<CCacheUrlAccessor> cache(m_session, &m_crypto, static_cast<const char16_t*>(nullptr));
  EXPECT_FALSE(cache.MoveFirst());  // the parameter 0 names no row
  ASSERT_TRUE(cache.Requery(entry));
  EXPECT_EQ(u"example.com", DecText(cache.m_url.value));
  double written = 0;
  m_crypto.Decrypt(cache.m_time.value, written);
  // An exact comparison is right here: 46100.25 has an exact binary form, and encryption has to
  // give back the same number.
  EXPECT_EQ(46100.25, written);

  const LONG item = AddListEntry(u"black.example", -1, 42);
  OLEDBCryptoRecordSet<CListUrlAccessor> list(m_session, &m_crypto, false);
  ASSERT_TRUE(list.Requery(item));
  EXPECT_EQ(item, list.m_id.value);
  EXPECT_EQ(42, list.m_idPolicy.value);  // ordinal 6 in the second entry
  EXPECT_EQ(u"black.example", DecText(list.m_url.value));
  EXPECT_EQ(-1, DecInt(list.m_type.value));
}

// Two rows share policy 7 and kind 2, with limits 100/200 and 300/600. Asking for kind 2 must give
// both, and asking for kind 1 none, which shows that the kind takes part in the condition and not
// only the policy.
TEST_F(EngineAccessorsTest, TrafficLimitsOfOnePeriodKind) {
  OLEDBCryptoRecordTable<CTrafficLimitAccessor> table(m_session, &m_crypto);
  for (LONG in : {100, 300}) {
    // The same table object writes both rows, so each pass first puts the column states back to
    // the same start.
    table.SetAllStatus(DBSTATUS_S_IGNORE);
    table.m_idPolicy.value = 7;
    LONG kind = 2, out = in * 2;
    m_crypto.EncryptInt(&kind, table.m_kind.value, 45);
    m_crypto.EncryptInt(&in, table.m_limitIn.value, 45);
    m_crypto.EncryptInt(&out, table.m_limitOut.value, 45);
    CTrafficLimitAccessor::InsertRow(table);
  }
  // SQLite's typeof tells how this one value is stored, not how the column was declared, so it
  // shows that a number was written and not its text.
  EXPECT_EQ("integer", Query("SELECT typeof(Field2) FROM USysTable28 LIMIT 1"));
  CStringW sql;
  CTrafficLimitAccessor::GetSelectByPolicyAndTypeSql(sql, 7, 2, &m_crypto);
  OLEDBCryptoRecordSet<CTrafficLimitAccessor> rs(m_session, &m_crypto, sql.c_str());
  const auto rows = Rows(rs, [this](auto& r) {
    return platform::com::Utf8ToUtf16(std::to_string(DecInt(r.m_limitIn.value)) + "/" +
                                      std::to_string(DecInt(r.m_limitOut.value)));
  });
  EXPECT_EQ((std::vector<std::u16string>{u"100/200", u"300/600"}), rows);
  CTrafficLimitAccessor::GetSelectByPolicyAndTypeSql(sql, 7, 1, &m_crypto);
  OLEDBCryptoRecordSet<CTrafficLimitAccessor> none(m_session, &m_crypto, sql.c_str());
  EXPECT_FALSE(none.MoveFirst());
}

// Three statements of one pattern: each lists the rows a policy does not link. Before Requery they
// list everything, as no links exist for policy 0; after Requery(policy) the linked row drops out.
// The numbers in the link rows are row ids, given in order of insertion from 1.
TEST_F(EngineAccessorsTest, WhatAPolicyDoesNotLink) {
  const LONG policy = 5;
  // Extensions 1 and 2, the policy links 2.
  OLEDBCryptoRecordTable<CExtensionAccessor> extensions(m_session, &m_crypto);
  for (const char16_t* name : {u"exe", u"zip"}) {
    extensions.SetAllStatus(DBSTATUS_S_IGNORE);
    ExtensionTable::SetName(extensions, name);
    ExtensionTable::InsertRow(extensions);
  }
  OLEDBRecordTable<CPolicyExtensionAccessor> links(m_session);
  links.OpenDefault();
  // The braces set value, status and length together. The status must be given here, since a newly
  // constructed column starts as DBSTATUS_S_IGNORE.
  links.m_idPolicy = {policy, DBSTATUS_S_OK, 0};
  links.m_idLinked = {2, DBSTATUS_S_OK, 0};
  links.InsertRow();
  OLEDBCryptoRecordSet<CExtensionSmallAccessor> small(m_session, &m_crypto);
  auto extensionText = [this](auto& r) { return DecText(r.m_extension.value); };
  EXPECT_EQ((std::vector<std::u16string>{u"exe", u"zip"}), Rows(small, extensionText));
  ASSERT_TRUE(small.Requery(policy));
  EXPECT_EQ((std::vector<std::u16string>{u"exe"}), Rows(small, extensionText));

  // Terms of categories 1 and 2, the policy allows 1.
  const LONG allowed = AddCategory(1), other = AddCategory(2);
  // Terms are left out through their category: "school" belongs to the allowed one and disappears
  // after Requery, while "casino" stays.
  AllowCategory(policy, allowed);
  OLEDBCryptoRecordTable<CTermsAccessor> terms(m_session, &m_crypto);
  for (auto [term, category] : {std::pair{u"casino", other}, std::pair{u"school", allowed}}) {
    terms.SetAllStatus(DBSTATUS_S_IGNORE);
    Qub::SetEncryptedStringTruncated<511>(&m_crypto, term, terms.m_term);
    terms.m_idCategory.value = category;
    TermsTable::InsertRow(terms);
  }
  OLEDBCryptoRecordSet<CTermsNameAccessor> names(m_session, &m_crypto);
  auto termText = [this](auto& r) { return DecText(r.m_term.value); };
  EXPECT_EQ((std::vector<std::u16string>{u"casino", u"school"}), Rows(names, termText));  // parameter 0
  ASSERT_TRUE(names.Requery(policy));
  EXPECT_EQ((std::vector<std::u16string>{u"casino"}), Rows(names, termText));

  // Ports 1 and 2, the policy links 1.
  OLEDBCryptoRecordTable<CServicePortsAccessor> ports(m_session, &m_crypto);
  for (LONG port : {80, 443}) {
    ports.SetAllStatus(DBSTATUS_S_IGNORE);
    ServicePortsTable::SetPort(ports, port);
    ServicePortsTable::InsertRow(ports);
  }
  OLEDBRecordTable<CPolicyPortsAccessor> portLinks(m_session);
  portLinks.OpenDefault();
  portLinks.m_idPolicy = {policy, DBSTATUS_S_OK, 0};
  // Row id 1 is port 80, the first inserted, so 443 is what remains for the policy.
  portLinks.m_idLinked = {1, DBSTATUS_S_OK, 0};
  portLinks.InsertRow();
  OLEDBCryptoRecordSet<CServicePortsSmallAccessor> portSet(m_session, &m_crypto);
  auto portText = [this](auto& r) { return platform::com::Utf8ToUtf16(std::to_string(DecInt(r.m_port.value))); };
  EXPECT_EQ((std::vector<std::u16string>{u"443", u"80"}), Rows(portSet, portText));
  ASSERT_TRUE(portSet.Requery(policy));
  EXPECT_EQ((std::vector<std::u16string>{u"443"}), Rows(portSet, portText));
}

// Builds one policy with two users in one group, two process rules and one device rule, then reads
// it through the views that join users to their policy. Such views repeat the policy's data for
// each user.
TEST_F(EngineAccessorsTest, UsersProcessesDevicesAndStandby) {
  OLEDBCryptoRecordTable<CPolicyAccessor> policies(m_session, &m_crypto);
  policies.SetAllStatus(DBSTATUS_S_IGNORE);
  policies.SetStandbyMode(2).SetStandbyTime(0.75);
  // The qualified name selects the accessor's own InsertRow, even where the table class has a
  // function of that name.
  policies.CPolicyAccessor::InsertRow();
  // Takes the highest id as that of the row just inserted, so no other policy may be added between
  // these two lines.
  const LONG policy = MaxId("USysTable4");
  const LONG group = AddGroup(policy);
  const LONG first = AddUser(u"S-1-5-21-3-3-3-1001", group);
  AddUser(u"S-1-5-21-3-3-3-1002", group);
  AddRule<CProcessesAccessor>(policy, u"game.exe", 1);
  AddRule<CProcessesAccessor>(policy, u"chat.exe", 2);
  AddRule<CDevicesAccessor>(policy, u"/dev/sr0", 1);

  OLEDBCryptoRecordSet<CShortUserAccessor> users(m_session, &m_crypto);
  auto sidText = [this](auto& r) { return DecText(r.m_sid.value); };
  EXPECT_EQ((std::vector<std::u16string>{u"S-1-5-21-3-3-3-1001", u"S-1-5-21-3-3-3-1002"}), Rows(users, sidText));
  // The parameter narrows the set to one user. Without it both are listed, unlike the cache set
  // above, which was empty until its Requery.
  ASSERT_TRUE(users.Requery(first));
  EXPECT_EQ((std::vector<std::u16string>{u"S-1-5-21-3-3-3-1001"}), Rows(users, sidText));

  CStringW sql = CAllProcessesAccessor::kDefaultCommand;
  // AddRule stored the access with EncryptShort, so the value to compare with is encrypted as a
  // short too. Access 1 selects game.exe, once for each of the two users, and leaves out chat.exe
  // with access 2.
  Fill(sql, u"?ACCESS", EncryptedShort(&m_crypto, 1));
  OLEDBCryptoRecordSet<CAllProcessesAccessor> blocked(m_session, &m_crypto, sql.c_str());
  EXPECT_EQ((std::vector<std::u16string>{u"S-1-5-21-3-3-3-1001 game.exe", u"S-1-5-21-3-3-3-1002 game.exe"}),
            Rows(blocked, [this](auto& r) { return DecText(r.m_sid.value) + u" " + DecText(r.m_process.value); }));

  // Renders a rule as name:access for both record sets. Adding the access to '0' gives a readable
  // digit only for 0 to 9; the rules here use 1 and 2.
  auto ruleText = [this](auto& r) {
    LONG access = 0;
    m_crypto.Decrypt(r.m_access.value, access);
    return DecText(r.m_name.value) + u":" + static_cast<char16_t>(u'0' + access);
  };
  OLEDBCryptoRecordSet<CProcessesAccessor> processes(m_session, &m_crypto);
  EXPECT_EQ((std::vector<std::u16string>{u"chat.exe:2", u"game.exe:1"}), Rows(processes, ruleText));
  OLEDBCryptoRecordSet<CDevicesAccessor> devices(m_session, &m_crypto);
  EXPECT_EQ((std::vector<std::u16string>{u"/dev/sr0:1"}), Rows(devices, ruleText));

  OLEDBCryptoRecordSet<CPolicyNearStandbyPCAccessor> standby(m_session, &m_crypto);
  int rows = 0;
  // The comma puts ++rows after the assignment to row, so the count rises once for each row
  // visited, the last one included.
  for (bool row = standby.MoveFirst(); row; row = standby.MoveNext() == S_OK, ++rows) {
    SHORT mode = 0;
    double time = 0;
    m_crypto.Decrypt(standby.m_standbyMode.value, mode);
    m_crypto.Decrypt(standby.m_standbyTime.value, time);
    EXPECT_EQ(2, mode);
    EXPECT_EQ(0.75, time);
  }
  EXPECT_EQ(2, rows);  // one per user of the policy
}

// The content type 3 is stored with the file type and the rule 1 with the policy's link to it, so
// a row holding both shows that the two tables were joined. The link's file type 1 is the id of
// the first row inserted.
TEST_F(EngineAccessorsTest, FileTypeRulesAndTimeLimits) {
  OLEDBCryptoRecordTable<CFileTypesAccessor> types(m_session, &m_crypto);
  types.SetAllStatus(DBSTATUS_S_IGNORE);
  FileTypesTable::SetContentType(types, 3);
  FileTypesTable::InsertRow(types);
  OLEDBCryptoRecordTable<CFileTypesInPolicyAccessor> rules(m_session, &m_crypto);
  rules.OpenDefault();
  // All columns are set to ignore and then only the three given a value are switched to OK one by
  // one. Run after the assignments, this call would undo their statuses and the length of m_rule.
  rules.SetAllStatus(DBSTATUS_S_IGNORE);
  rules.m_idPolicy = {6, DBSTATUS_S_OK, 0};
  rules.m_idFileType = {1, DBSTATUS_S_OK, 0};
  LONG block = 1;
  rules.m_rule.length = static_cast<DBLENGTH>(m_crypto.EncryptInt(&block, rules.m_rule.value, 45));
  rules.m_rule.status = DBSTATUS_S_OK;
  rules.InsertRow();

  OLEDBCryptoRecordSet<CFileTypesAndContentInPolicyAccessor> rs(m_session, &m_crypto);
  EXPECT_FALSE(rs.MoveFirst());  // run with the parameter 0
  ASSERT_TRUE(rs.Requery(6));
  // The fields are named by position: the policy id and file type id are plain numbers, the third
  // and fourth are encrypted.
  EXPECT_EQ(6, rs.m_first.value);
  EXPECT_EQ(1, rs.m_second.value);
  EXPECT_EQ(1, DecInt(rs.m_third.value));   // the rule
  EXPECT_EQ(3, DecInt(rs.m_fourth.value));  // the content type

  OLEDBCryptoRecordTable<CTimeLimitAccessor> limits(m_session, &m_crypto);
  limits.SetAllStatus(DBSTATUS_S_IGNORE);
  limits.m_second.value = 6;
  LONG kind = 2, value = 45;
  m_crypto.EncryptInt(&kind, limits.m_third.value, 45);
  m_crypto.EncryptInt(&value, limits.m_fourth.value, 45);
  CTimeLimitAccessor::InsertRow(limits);
  // The object that wrote the row now reads it: OpenDefault opens it for reading and MoveFirst
  // fetches the first row into the same fields.
  limits.OpenDefault();
  ASSERT_TRUE(limits.MoveFirst());
  EXPECT_EQ(6, limits.m_second.value);
  EXPECT_EQ(2, DecInt(limits.m_third.value));
  EXPECT_EQ(45, DecInt(limits.m_fourth.value));
}

}  // namespace

namespace {

// Every column to `status` with length 0; the values stay as they were.
template <class T>
void ExpectSetAllStatus(Qub::OLEDB::OLEDBSession& session, const char* name) {
  // All accessors are checked within one test, so the trace tells which of them a failure belongs
  // to.
  SCOPED_TRACE(name);
  Qub::OLEDB::OLEDBRecordTable<T> record(session);  // not opened
  int columns = 0;
  record.ForEachColumn([&](ULONG, auto& column) {
    EXPECT_EQ(static_cast<DBSTATUS>(DBSTATUS_S_IGNORE), column.status);  // as constructed
    // Marks each column with a known byte and a length other than 0, so that both a changed value
    // and a length left alone would show.
    std::memset(&column.value, 0x41, sizeof column.value);
    column.length = 7;
    ++columns;
  });
  // The returned reference must be the accessor part of this very record, not a copy.
  EXPECT_EQ(static_cast<T*>(&record), &record.SetAllStatus(DBSTATUS_S_OK));
  record.ForEachColumn([&](ULONG, auto& column) {
    EXPECT_EQ(static_cast<DBSTATUS>(DBSTATUS_S_OK), column.status);
    EXPECT_EQ(0u, column.length);
    EXPECT_EQ(0x41, reinterpret_cast<const unsigned char*>(&column.value)[0]);
  });
  // Without this check an accessor whose ForEachColumn visits nothing would pass with no column
  // looked at.
  EXPECT_GT(columns, 0);
}

// The list is kept by hand: an accessor is covered only once it has a line here.
TEST_F(EngineAccessorsTest, SetAllStatusOfEveryAccessor) {
  ExpectSetAllStatus<CCheckAllowForKnownUrlAccessor>(m_session, "decision");
  ExpectSetAllStatus<CCacheCategortCuidAccessor>(m_session, "cached categories");
  ExpectSetAllStatus<CCacheUrlAccessor>(m_session, "cache");
  ExpectSetAllStatus<CListUrlAccessor>(m_session, "lists");
  ExpectSetAllStatus<CWorkTimesAccessor>(m_session, "work times");
  ExpectSetAllStatus<CTrafficLimitAccessor>(m_session, "traffic limits");
  ExpectSetAllStatus<CLogSumTrafficUserAccessor>(m_session, "traffic sums");
  ExpectSetAllStatus<CPolicyNearStandbyPCAccessor>(m_session, "standby");
  ExpectSetAllStatus<CShortUserAccessor>(m_session, "users");
  ExpectSetAllStatus<CAllProcessesAccessor>(m_session, "all processes");
  ExpectSetAllStatus<CProcessesAccessor>(m_session, "processes");
  ExpectSetAllStatus<CDevicesAccessor>(m_session, "devices");
  ExpectSetAllStatus<CFileTypesAndContentInPolicyAccessor>(m_session, "file types");
  ExpectSetAllStatus<CTimeLimitAccessor>(m_session, "time limits");
  ExpectSetAllStatus<CExtensionSmallAccessor>(m_session, "extensions");
  ExpectSetAllStatus<CTermsNameAccessor>(m_session, "terms");
  ExpectSetAllStatus<CServicePortsSmallAccessor>(m_session, "ports");
  // The accessors of the other views that share these layouts.
  ExpectSetAllStatus<CServicePortsAccessor>(m_session, "service ports");
  ExpectSetAllStatus<CCacheUrlForTypeAccessor>(m_session, "cached or listed types");
  ExpectSetAllStatus<CPolicyBOOLAccessor>(m_session, "policy flag");
  ExpectSetAllStatus<CPolicyLongAccessor>(m_session, "policy integer");
  // int and long are distinct types even where they have the same size, so each gives its own
  // instantiation to check.
  ExpectSetAllStatus<CManagerVrelLongAccessor<int>>(m_session, "settings integer");
  ExpectSetAllStatus<CManagerVrelLongAccessor<long>>(m_session, "settings long");
}

}  // namespace
