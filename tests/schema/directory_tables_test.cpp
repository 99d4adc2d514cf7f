/*
 * Exercises the table helpers for groups, users, actions, categories and terms, and checks their
 * effect with direct SQL. A helper works on a record table whose column statuses choose what an
 * update writes, so callers reset them with SetAllStatus before setting columns. Despite their
 * names, the Get...Sql helpers that take a record table run their statement at once, while the
 * GetSelect... ones only return text for a record set to run.
 */
#include "schema/directory_tables.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/com/com_error.h"
#include "tests/schema/tables_database.h"

namespace {

using kalvex::test::TablesDatabase;
using Qub::OLEDB::ExceptionDB;
using Qub::OLEDB::OLEDBRecordTable;
using namespace Qub::Schema;

class DirectoryTablesTest : public TablesDatabase {};

TEST_F(DirectoryTablesTest, GroupUpdateWritesOnlyChangedColumns) {
  const LONG group = AddGroup(1, u"first");
  // One table and one group serve all cases, so each starts from the row the last one left:
  // "policy alone" still expects the name "second".
  OLEDBCryptoRecordTable<CGroupAccessor> table(m_session, &m_crypto);
  struct Case {
    const char* name;
    std::optional<LONG> policy;
    const char16_t* groupName;
    std::string expected;  // policy|name after the update
  };
  const Case cases[] = {
      {"name alone", std::nullopt, u"second", "1|second"},
      {"policy alone", 4, nullptr, "4|second"},
      {"both", 6, u"third", "6|third"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this reset, columns set for an earlier case would be written again.
    table.SetAllStatus(DBSTATUS_S_IGNORE);
    // The value alone would not be written; DBSTATUS_S_OK is what puts the column into the SET
    // list. SetName marks its own column.
    if (c.policy) table.m_idPolicy = {*c.policy, DBSTATUS_S_OK, 0};
    if (c.groupName) GroupTable::SetName(table, c.groupName);
    GroupTable::UpdateRow(table, group);
    const std::string name = Query("SELECT Field3 FROM USysTable3 WHERE Field1=" + std::to_string(group));
    EXPECT_EQ(c.expected, Query("SELECT Field2 FROM USysTable3") + "|" +
                              platform::com::Utf16ToUtf8(DecText(name.c_str())));
  }
  table.SetAllStatus(DBSTATUS_S_IGNORE);
  EXPECT_THROW(GroupTable::UpdateRow(table, group), ExceptionDB);  // an empty SET list
}

TEST_F(DirectoryTablesTest, GroupNamesAreCutAt1023) {
  OLEDBCryptoRecordTable<CGroupAccessor> table(m_session, &m_crypto);
  // 1023 is the longest name kept whole; 1024 and 2000 both come out as 1023.
  for (size_t length : {1023u, 1024u, 2000u}) {
    SCOPED_TRACE(length);
    GroupTable::SetName(table, CStringW(length, u'g'));
    EXPECT_EQ(1023u, DecText(table.m_name.value).size());
  }
}

TEST_F(DirectoryTablesTest, ReassignAndDeleteGroupsAndUsers) {
  const LONG a = AddGroup(5), b = AddGroup(5), c = AddGroup(2);
  OLEDBCryptoRecordTable<CGroupAccessor> groups(m_session, &m_crypto);
  // Moves every group from policy 5 to policy 1: 5,5,2 becomes 1,1,2, and group c is untouched.
  GroupTable::GetReassignPolicySql(groups, 5, 1);
  EXPECT_EQ("1,1,2", Query("SELECT group_concat(Field2) FROM (SELECT Field2 FROM USysTable3 ORDER BY Field1)"));
  // Reassigning a policy to itself must leave the group as it was.
  GroupTable::GetReassignPolicySql(groups, 2, 2);
  EXPECT_EQ("2", Query("SELECT Field2 FROM USysTable3 WHERE Field1=" + std::to_string(c)));

  AddUser(u"S-1-5-21-9-9-9-1", a);
  const LONG second = AddUser(u"S-1-5-21-9-9-9-2", a);
  AddUser(u"S-1-5-21-9-9-9-3", b);
  OLEDBCryptoRecordTable<CUserAccessor> users(m_session, &m_crypto);
  // Deletes by user id, so the other user of group a stays: three rows become two. The delete by
  // group then leaves only the user of b.
  UserTable::GetDeleteSql(users, second);
  EXPECT_EQ(2, Count("USysTable10"));
  UserTable::GetDeleteByGroupSql(users, a);
  EXPECT_EQ(1, Count("USysTable10"));
  GroupTable::GetDeleteSql(groups, a);
  EXPECT_EQ(2, Count("USysTable3"));

  OLEDBCryptoRecordSet<CUserAccessor> byGroup(m_session, &m_crypto, UserTable::GetSelectByGroupSql(b).c_str());
  ASSERT_TRUE(byGroup.MoveFirst());
  EXPECT_EQ(u"S-1-5-21-9-9-9-3", DecText(byGroup.m_sid.value));
}

TEST_F(DirectoryTablesTest, UsersAreFoundByTheirWholeSid) {
  // The prefix has 9 characters, so 90 digits make 99, the longest SID this test stores.
  const CStringW sid99 = u"S-1-5-21-" + CStringW(90, u'1');
  ASSERT_EQ(99, sid99.GetLength());
  const LONG group = AddGroup(1);
  AddUser(u"S-1-5-21-4-4-4-500", group, CStringW(300, u'n'));
  AddUser(sid99, group);
  struct Case {
    CStringW sid;
    bool found;
  };
  // The whole SID must match exactly: a lower-case s finds nothing, and neither does an empty
  // text.
  for (const Case& c : {Case{u"S-1-5-21-4-4-4-500", true}, Case{u"s-1-5-21-4-4-4-500", false}, Case{sid99, true},
                        Case{u"", false}}) {
    SCOPED_TRACE(platform::com::Utf16ToUtf8(std::u16string_view(c.sid)));
    OLEDBCryptoRecordSet<CUserAccessor> rs(m_session, &m_crypto, UserTable::GetSelectBySidSql(c.sid, &m_crypto).c_str());
    EXPECT_EQ(c.found, rs.MoveFirst());
    if (c.found) {
      EXPECT_EQ(c.sid, DecText(rs.m_sid.value));
    }
  }
  // The name went in with 300 characters and is cut to 255, unlike a SID, which is refused when
  // too long.
  EXPECT_EQ(255u, DecText(Query("SELECT Field4 FROM USysTable10 WHERE Field1=1").c_str()).size());

  // A SID too long for its column is refused, not cut into one that no
  // look-up by the full text finds.
  OLEDBCryptoRecordTable<CUserAccessor> table(m_session, &m_crypto);
  table.SetAllStatus(DBSTATUS_S_IGNORE);
  try {
    UserTable::SetSid(table, sid99 + u"2");
    ADD_FAILURE() << "no error";
  } catch (const _com_error& e) {
    EXPECT_EQ(E_INVALIDARG, e.Error());
  }
  // The column stays ignored after the refusal, so a later update would not write it.
  EXPECT_EQ(static_cast<DBSTATUS>(DBSTATUS_S_IGNORE), table.m_sid.status);
}

TEST_F(DirectoryTablesTest, CategoriesTermsAndActions) {
  EXPECT_EQ(0, ActionTable::CountRows(m_session));
  AddAction(1, 0);
  AddAction(0, 1);
  EXPECT_EQ(2, ActionTable::CountRows(m_session));
  // Cipher texts can be compared directly because equal values encrypt alike. The second action
  // has the two flags the other way round from the first.
  EXPECT_EQ(EncInt(0) + "|" + EncInt(1), Query("SELECT Field2||'|'||Field3 FROM USysTable5 WHERE Field1=2"));

  const LONG games = AddCategory(40, 77), news = AddCategory(41);
  EXPECT_EQ(EncInt(40) + "|77", Query("SELECT Field2||'|'||Field3 FROM USysTable7 WHERE Field1=1"));
  AllowCategory(1, games);
  AllowCategory(2, games);
  AllowCategory(1, news);
  OLEDBRecordTable<CPolicyCategoryAccessor> links(m_session);
  // 40 is the number stored encrypted in Field2 of the category, not its row id, which is why the
  // cipher is needed. The links of both policies to games go and the one to news stays.
  PolicyCategoryTable::GetDeleteByCuidSql(links, 40, &m_crypto);
  EXPECT_EQ(std::to_string(news), Query("SELECT group_concat(Field2) FROM USysTable6"));

  OLEDBCryptoRecordTable<CTermsAccessor> terms(m_session, &m_crypto);
  for (LONG category : {12L, 12L, 13L}) {
    terms.SetAllStatus(DBSTATUS_S_IGNORE);
    Qub::SetEncryptedStringTruncated<511>(&m_crypto, u"term", terms.m_term);
    // Only the value is set and the status stays DBSTATUS_S_IGNORE; the check on Field3 below
    // shows that InsertRow writes the category all the same.
    terms.m_idCategory.value = category;
    TermsTable::InsertRow(terms);
  }
  TermsTable::GetDeleteByCategorySql(terms, 12);
  EXPECT_EQ("13", Query("SELECT group_concat(Field3) FROM USysTable8"));
}

}  // namespace
