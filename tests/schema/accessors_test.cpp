/*
 * Runs the SQL of the schema accessors on a temporary database and checks that the columns read
 * end up in the expected record members. Rows go in through direct SQL with values encrypted by
 * m_crypto, and what the record sets fetch is decrypted with that same context, so the two sides
 * agree only while they share it. Several tests give the columns of a row different numbers, so
 * that a swapped binding shows up as a wrong value. SetUp adds one settings row; the tests insert
 * what else they need.
 */
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

#include "schema/directory_accessors.h"
#include "schema/policy_accessors.h"
#include "schema/policy_row.h"
#include "schema/strings.h"
#include "tests/schema/settings_database.h"

namespace {

using kalvex::test::SettingsDatabase;

class Accessors : public SettingsDatabase {
 protected:
  void SetUp() override {
    SettingsDatabase::SetUp();
    // The accessors that EveryCommandRunsOnTheShippedSchema expects to give a row depend on this
    // one. The 2 comes back from the default command of CManagerVrelLongAccessor<long>.
    InsertSettingsRow(2);
  }

  // The default command runs and binds; for a view, Requery runs the
  // stored command. Returns whether the default command gave a row.
  template <class T>
  bool Opens() {
    SCOPED_TRACE(typeid(T).name());
    bool row = false;
    // An exception is recorded as a failure and row stays false, so the remaining accessors still
    // run.
    EXPECT_NO_THROW({
      if constexpr (std::is_base_of_v<CCryptoAccessor<T>, T>) {
        // Accessors derived from CCryptoAccessor need a cipher context at construction and the
        // others take none; if constexpr compiles only the branch that fits T.
        OLEDBCryptoRecordSet<T> set(m_session, &m_crypto);
        row = RunBoth(set);
      } else {
        Qub::OLEDB::OLEDBRecordSet<T> set(m_session);
        row = RunBoth(set);
      }
    });
    return row;
  }
  template <class Set>
  bool RunBoth(Set& set) {
    // Taken before Requery, which moves the set on to the rows of another command.
    const bool row = set.MoveFirst();
    if constexpr (Set::kIsView) {
      // The result is dropped because 1 may match no row; here only an exception counts as a
      // failure.
      if (!set.m_storedCommand.empty()) set.Requery(1);
    }
    return row;
  }

  // Action `id` with the given allow, monitoring and Field7 flags.
  void InsertAction(int id, LONG allow, LONG monitor, LONG field7) {
    // The description ends in the single character u'0' + id, so id has to stay within 0 to 9: id
    // 2 gives "known 2". Field1 is stored plain, the flags and texts as cipher text.
    Exec("INSERT INTO USysTable5 (Field1,Field2,Field3,Field4,Field5,Field7) VALUES(" + std::to_string(id) + ",'" +
         EncInt(allow) + "','" + EncInt(monitor) + "','" + EncText(u"known " + std::u16string(1, u'0' + id)) + "','" +
         EncText(u"известно") + "','" + EncInt(field7) + "')");
  }
  // Policy `id` whose known action is `action`.
  void InsertPolicy(int id, int action, int unknownAction = 1) {
    // Field7 holds the policy's own id encrypted, so a test can tell from it which policy row was
    // read. Field10 is 0 and Field17 is 1 to keep those two apart, and Field9 is a plain 9, not
    // cipher text.
    Exec("INSERT INTO USysTable4 (Field1,Field2,Field3,Field4,Field6,Field7,Field9,Field10,Field17) VALUES(" +
         std::to_string(id) + "," + std::to_string(action) + "," + std::to_string(unknownAction) + ",0,'" + EncInt(1) +
         "','" + EncInt(id) + "',9,'" + EncInt(0) + "','" + EncInt(1) + "')");
  }
  // The placeholders are replaced by cipher text, not by the plain values. The match in SQL works
  // because equal texts encrypt to equal cipher texts under one key.
  CStringW CheckAllowFor(const std::u16string& sid) {
    CStringW sql = CCheckAllowForUserAccessor::kDefaultCommand;
    sql.Replace(u"?TRUE", platform::com::Utf8ToUtf16(EncInt(1)));
    sql.Replace(u"?USID", platform::com::Utf8ToUtf16(EncText(sid)));
    return sql;
  }
};

// Checks that each statement runs and binds, not what it returns. With almost no data most results
// carry no meaning and are ignored; those of the settings table must give the row from SetUp.
TEST_F(Accessors, EveryCommandRunsOnTheShippedSchema) {
  EXPECT_FALSE(Opens<CPolicyBOOLAccessor>());
  Opens<CPolicyLongAccessor>();
  Opens<CPolicyShortAccessor>();
  Opens<CPolicyDateTimeAccessor>();
  Opens<CPolicyGUIDAccessor>();
  Opens<CPolicyTextAccessor>();
  EXPECT_TRUE(Opens<CManagerVrelLongAccessor<int>>());
  EXPECT_TRUE(Opens<CManagerVrelLongAccessor<long>>());
  Opens<CDefaultPolicyAccessor>();
  Opens<CUrlCategoryAccessor>();
  Opens<CAuthorizeAccessor>();
  Opens<CCheckAllowForUserAccessor>();
  Opens<CPolicyInfoAccessor>();
  Opens<CSystemPolicyAccessor>();
  Opens<CFileTypesInPolicyAccessor>();
  Opens<CFilterTimesAccessor>();
  Opens<CPolicyCategoryAccessor>();
  Opens<CPolicyExtensionAccessor>();
  Opens<CPolicyPortsAccessor>();
  Opens<CGroupAccessor>();
  Opens<CUserAccessor>();
  Opens<CActionAccessor>();
  Opens<CCategoryAccessor>();
  Opens<CTermsAccessor>();
  Opens<CFileTypesAccessor>();
  Opens<CFileTypesStringAccessor>();
  Opens<CExtensionAccessor>();
  Opens<CServicePortsAccessor>();
  Opens<CStringsAccessor>();
  Opens<CCategoryStringAccessor>();
  Opens<CPolicyAccessor>();
  EXPECT_TRUE(Opens<CManagerVrel_Data_Accessor>());
}

TEST_F(Accessors, OneColumnViewsReadTheColumnOfTheirStatement) {
  InsertAction(1, 1, 0, 0);
  InsertPolicy(4, 1);
  // The accessor binds a single column and the statement passed in decides which one, so one type
  // can serve several columns.
  OLEDBCryptoRecordSet<CPolicyBOOLAccessor> flag(m_session, &m_crypto,
                                                 u"SELECT Field17 FROM USysTable4 WHERE Field1=?");
  EXPECT_FALSE(flag.MoveFirst()) << "the first run has the parameter 0";
  ASSERT_TRUE(flag.Requery(4));
  EXPECT_EQ(1, Dec<LONG>(flag.m_value.value)) << "Field17, not Field10";

  OLEDBCryptoRecordSet<CManagerVrelLongAccessor<int>> status(m_session, &m_crypto, u"SELECT Field13 FROM USysTable1");
  ASSERT_TRUE(status.MoveFirst());
  EXPECT_EQ(Stop, Dec<LONG>(status.m_value.value));
  // This statement has no parameter, so 12345 filters nothing and the same row comes back.
  ASSERT_TRUE(status.Requery(12345));
  EXPECT_EQ(Stop, Dec<LONG>(status.m_value.value));
  OLEDBCryptoRecordSet<CManagerVrelLongAccessor<long>> locality(m_session, &m_crypto);
  ASSERT_TRUE(locality.MoveFirst());
  EXPECT_EQ(2, Dec<LONG>(locality.m_value.value));

  Exec("INSERT INTO USysTable9 VALUES(4)");
  OLEDBCryptoRecordSet<CDefaultPolicyAccessor> byDefault(m_session, &m_crypto);
  ASSERT_TRUE(byDefault.MoveFirst());
  EXPECT_EQ(4, byDefault.m_id.value);
  // Asking for an id that is absent shows that Requery really filters and does not just return the
  // first row again.
  EXPECT_FALSE(byDefault.Requery(3));
  EXPECT_TRUE(byDefault.Requery(4));
}

TEST_F(Accessors, CheckAllowFindsTheUsersPolicyAndActionCode) {
  struct Action {
    LONG allow, monitor, field7;
    LONG code;
  };
  // With field7 at 0 the code is 1 + 2 * allow, plus 1 when monitor is 0: allow 1 and monitor 0
  // give 4. With field7 at 1 allow no longer matters, and monitor picks 6 when set or 7 when
  // clear.
  const Action kActions[] = {{0, 1, 0, 1}, {0, 0, 0, 2}, {1, 1, 0, 3}, {1, 0, 0, 4}, {0, 1, 1, 6}, {1, 0, 1, 7}};
  // Each round links one user to one action. For i = 3, user S-1-5-21-3 is in group 23, which has
  // policy 13, which uses action 4.
  for (int i = 0; i < 6; ++i) {
    InsertAction(i + 1, kActions[i].allow, kActions[i].monitor, kActions[i].field7);
    InsertPolicy(10 + i, i + 1);
    Exec("INSERT INTO USysTable3 (Field1,Field2) VALUES(" + std::to_string(20 + i) + "," + std::to_string(10 + i) +
         ")");
    Exec("INSERT INTO USysTable10 (Field2,Field3) VALUES('" + EncText(u"S-1-5-21-" + std::u16string(1, u'0' + i)) +
         "'," + std::to_string(20 + i) + ")");
  }
  // Policy 13 is the default and uses action 4 (allow 1, monitor 0), hence policy 13 and code 4 in
  // both default cases below.
  Exec("INSERT INTO USysTable9 VALUES(13)");
  // This user has a row but no group, so m_userIsFound is 1 although the default policy applies;
  // for a user without a row it is 0.
  Exec("INSERT INTO USysTable10 (Field2,Field3) VALUES('" + EncText(u"S-1-5-21-nogroup") + "',NULL)");
  struct Case {
    const char* name;
    std::u16string sid;
    LONG policy;
    SHORT found;
    LONG code;
  };
  const Case kCases[] = {
      {"monitored, denied", u"S-1-5-21-0", 10, 1, 1},
      {"denied", u"S-1-5-21-1", 11, 1, 2},
      {"allowed, monitored", u"S-1-5-21-2", 12, 1, 3},
      {"allowed", u"S-1-5-21-3", 13, 1, 4},
      {"Field7, monitored", u"S-1-5-21-4", 14, 1, 6},
      {"Field7, allow ignored", u"S-1-5-21-5", 15, 1, 7},
      {"unknown user: default policy", u"S-1-5-21-none", 13, 0, 4},
      {"user without group: default policy", u"S-1-5-21-nogroup", 13, 1, 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The SID is part of the statement text, so each case needs a record set of its own.
    OLEDBCryptoRecordSet<CCheckAllowForUserAccessor> allow(m_session, &m_crypto, CheckAllowFor(c.sid).c_str());
    ASSERT_TRUE(allow.MoveFirst());
    EXPECT_EQ(c.policy, allow.m_idPolicy.value);
    EXPECT_EQ(c.found, allow.m_userIsFound.value);
    EXPECT_EQ(c.code, allow.m_actionCode.value);
    // InsertPolicy stored the policy id in this column, which proves that the settings come from
    // the same row as m_idPolicy.
    EXPECT_EQ(c.policy, Dec<LONG>(allow.m_allowCookies.value));
    EXPECT_STREQ("9", allow.m_indefiniteAction.value) << "the plain action id, read as text";
    // One row per user: the default policy must not appear as a second row beside the user's own.
    EXPECT_EQ(DB_S_ENDOFROWSET, allow.MoveNext());
  }
}

TEST_F(Accessors, PolicyInfoOfAUsersGroup) {
  InsertAction(1, 1, 0, 0);
  InsertAction(2, 0, 1, 0);
  // Different actions for known and unknown let the two description columns be told apart below.
  InsertPolicy(4, 1, 2);
  const LONG name = AddString(u"Детская", m_session, &m_crypto);
  // Field4 holds the id of a string, which the view resolves to the text. No WHERE is needed, as
  // policy 4 is the only one inserted.
  Exec("UPDATE USysTable4 SET Field4=" + std::to_string(name));
  Exec("INSERT INTO USysTable3 (Field1,Field2) VALUES(7,4)");
  Exec("INSERT INTO USysTable10 (Field2,Field3) VALUES('" + EncText(u"S-1-5-21-9") + "',7)");
  CStringW sql = CPolicyInfoAccessor::kDefaultCommand;
  sql.Replace(u"?USID", platform::com::Utf8ToUtf16(EncText(u"S-1-5-21-9")));
  OLEDBCryptoRecordSet<CPolicyInfoAccessor> info(m_session, &m_crypto, sql.c_str());
  ASSERT_TRUE(info.MoveFirst());
  EXPECT_EQ(u"Детская", DecText(info.m_name.value));
  EXPECT_EQ(1, Dec<LONG>(info.m_denyBanner.value));
  EXPECT_EQ(4, Dec<LONG>(info.m_allowCookies.value));
  EXPECT_EQ(u"known 1", DecText(info.m_descriptionKnown.value));
  EXPECT_EQ(u"known 2", DecText(info.m_descriptionUnknown.value));
}

TEST_F(Accessors, ColumnsLandInTheirRecordEntries) {
  Exec("INSERT INTO USysTable10 (Field1,Field2,Field3,Field4) VALUES(5,'" + EncText(u"S-1-5-32-544") + "',6,'" +
       EncText(u"Администратор") + "')");
  OLEDBCryptoRecordSet<CUserAccessor> user(m_session, &m_crypto, false);
  ASSERT_TRUE(user.Requery(5));
  EXPECT_EQ(5, user.m_id.value);
  EXPECT_EQ(6, user.m_idGroup.value);
  EXPECT_EQ(u"S-1-5-32-544", DecText(user.m_sid.value));
  EXPECT_EQ(u"Администратор", DecText(user.m_name.value));

  Exec("INSERT INTO USysTable8 VALUES(3,'" + EncText(u"казино") + "',11)");
  OLEDBCryptoRecordSet<CTermsAccessor> term(m_session, &m_crypto, false);
  // The argument is matched against the category in Field3, not the term's id in Field1: 11 finds
  // the row whose id is 3.
  ASSERT_TRUE(term.Requery(11));
  EXPECT_EQ(3, term.m_id.value);
  EXPECT_EQ(11, term.m_idCategory.value);
  EXPECT_EQ(u"казино", DecText(term.m_term.value));
}

TEST_F(Accessors, FileTypeWithoutNameInTheLocalityIsLeftOutOfTheNamedView) {
  const LONG english = AddString(u"Video", m_session, &m_crypto);
  // This string also gets an id, but the named view finds no text for it in its locality.
  const LONG russian = AddStringForLocality(u"Аудио", m_session, &m_crypto);
  Exec("INSERT INTO USysTable19 VALUES(1," + std::to_string(english) + ",'" + EncInt(5) + "'),(2," +
       std::to_string(russian) + ",'" + EncInt(6) + "')");
  OLEDBCryptoRecordSet<CFileTypesStringAccessor> named(m_session, &m_crypto);
  ASSERT_TRUE(named.MoveFirst());
  EXPECT_EQ(1, named.m_id.value);
  EXPECT_EQ(u"Video", DecText(named.m_name.value));
  EXPECT_EQ(5, Dec<LONG>(named.m_contentType.value));
  EXPECT_EQ(DB_S_ENDOFROWSET, named.MoveNext());
  // The stored command applies the same restriction as the default one, so asking for id 2
  // directly does not bring the row back.
  EXPECT_FALSE(named.Requery(2));

  // The accessor without names still lists both rows, so it is the look-up of the name that drops
  // the second.
  OLEDBCryptoRecordSet<CFileTypesAccessor> all(m_session, &m_crypto);
  ASSERT_TRUE(all.MoveFirst());
  EXPECT_EQ(S_OK, all.MoveNext());
  EXPECT_EQ(2, all.m_id.value);
}

TEST_F(Accessors, IgnoredColumnsStayOutOfARowsetWrite) {
  Exec("INSERT INTO USysTable33 VALUES(1,4,'" + EncInt(1) + "','" + EncInt(1) + "','" + EncInt(1) + "','" + EncInt(1) +
       "','" + EncInt(1) + "','" + EncInt(0) + "')");
  const std::string before = Query("SELECT Field2||Field3||Field4||Field5||Field6||Field7 FROM USysTable33");
  {
    // The inner block destroys the table before the checks below read the database by its path.
    OLEDBCryptoRecordTable<CSystemPolicyAccessor> table(m_session, &m_crypto);
    table.OpenDefault();
    ASSERT_TRUE(table.MoveFirst());
    // Ignore every column first, then mark the one to write; UpdateRow writes only columns whose
    // status is DBSTATUS_S_OK.
    table.SetAllStatus(DBSTATUS_S_IGNORE);
    const LONG on = 1;
    // The length has to be set along with the value: EncryptInt returns the length of the cipher
    // text it puts in the buffer.
    table.m_network.length = m_crypto.EncryptInt(&on, table.m_network.value, sizeof table.m_network.value);
    table.m_network.status = DBSTATUS_S_OK;
    table.m_taskManager.value[0] = 0;  // ignored: not written
    table.UpdateRow();
  }
  EXPECT_EQ(1, Dec<LONG>(Query("SELECT Field8 FROM USysTable33")));
  EXPECT_EQ(before, Query("SELECT Field2||Field3||Field4||Field5||Field6||Field7 FROM USysTable33"));
}

TEST_F(Accessors, LinkTablesInsertThroughTheRowset) {
  // Both columns of the link are plain numbers, so a record table without a cipher is enough.
  Qub::OLEDB::OLEDBRecordTable<CPolicyCategoryAccessor> links(m_session);
  links.OpenDefault();
  links.SetAllStatus(DBSTATUS_S_OK);
  links.m_idPolicy.value = 4;
  links.m_idLinked.value = 17;
  links.InsertRow();
  EXPECT_EQ("4|17", Query("SELECT Field1||'|'||Field2 FROM USysTable6"));
}

}  // namespace
