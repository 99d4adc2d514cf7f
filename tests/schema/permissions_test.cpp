/*
 * Checks the statements that find a user's permission and a policy's description. The fixture
 * prepares the permission statement, each test adds actions, policies, groups and users, and Check
 * fills in the sid, runs the statement and returns its single row or nothing. The tests cover the
 * action codes, the choice between a user's own and the default policy, the key used for the
 * encrypted values, and the description in both languages.
 */
#include "schema/permissions.h"

#include "schema/statement_text.h"

#include <gtest/gtest.h>

#include <optional>

#include "tests/schema/tables_database.h"

namespace {

using kalvex::test::TablesDatabase;
using Qub::Schema::GetCheckAllowForUserSql;
using Qub::Schema::GetPolicyInfoSql;
using Qub::Schema::InitCheckAllowForUserSql;

// A copy of the result row that outlives the record set; allowCookies is already decrypted, the
// other three are stored plain.
struct Permission {
  LONG policy;
  SHORT userIsFound;
  LONG code;
  LONG allowCookies;
};

class PermissionsTest : public TablesDatabase {
 protected:
  void SetUp() override {
    TablesDatabase::SetUp();
    // Runs before each test and thus many times in one process, so repeating the preparation must
    // do no harm.
    InitCheckAllowForUserSql(&m_crypto);
  }
  // Returns nullopt if the statement gives no row, and expects the end of the rowset right after
  // the first one: a user must never get two permissions.
  std::optional<Permission> Check(const CStringW& sid) {
    CStringW sql;
    GetCheckAllowForUserSql(sql, sid, &m_crypto);
    OLEDBCryptoRecordSet<CCheckAllowForUserAccessor> rs(m_session, &m_crypto, sql.c_str());
    if (!rs.MoveFirst()) return std::nullopt;
    Permission p{rs.m_idPolicy.value, rs.m_userIsFound.value, rs.m_actionCode.value, DecInt(rs.m_allowCookies.value)};
    EXPECT_EQ(DB_S_ENDOFROWSET, rs.MoveNext());
    return p;
  }
};

// With field7 at 0 the code is 1 + 2 * allow, plus 1 without monitoring: allow 1 and monitor 0
// give 4. With field7 at 1 allow has no effect, and monitor alone decides between 6 and 7.
TEST_F(PermissionsTest, CodesOfTheKnownAction) {
  struct Case {
    LONG field7, allow, monitor, code;
  };
  const Case cases[] = {
      {0, 0, 1, 1}, {0, 0, 0, 2}, {0, 1, 1, 3}, {0, 1, 0, 4},
      {1, 0, 1, 6}, {1, 1, 1, 6}, {1, 0, 0, 7}, {1, 1, 0, 7},
  };
  SetDefaultPolicy(AddPolicy(AddAction(1, 0), AddAction(1, 0)));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "field7 " << c.field7 << " allow " << c.allow << " monitor " << c.monitor);
    const LONG policy = AddPolicy(AddAction(c.allow, c.monitor, c.field7), AddAction(0, 0), 0, n % 2);
    // n goes up here, after its parity chose the cookie flag, which is why the check below uses n
    // - 1. The second case has flag 1 and sid ending in 1001, and is checked with (2 - 1) % 2 = 1.
    const CStringW sid = u"S-1-5-21-5-5-5-" + Qub::Schema::Decimal(1000 + n++);
    AddUser(sid, AddGroup(policy));
    const std::optional<Permission> p = Check(sid);
    ASSERT_TRUE(p);
    EXPECT_EQ(c.code, p->code);
    EXPECT_EQ(policy, p->policy);
    EXPECT_EQ(1, p->userIsFound);
    EXPECT_EQ((n - 1) % 2, p->allowCookies);
  }
}

TEST_F(PermissionsTest, WhichPolicyApplies) {
  // Allow 1 and monitor 1 give code 3, while the first user's own policy gives 1, so the code
  // alone tells which policy was applied.
  const LONG defaultPolicy = AddPolicy(AddAction(1, 1), AddAction(0, 0));
  SetDefaultPolicy(defaultPolicy);
  const LONG noAction = AddPolicy(999, AddAction(0, 0));
  AddUser(u"S-1-5-21-1-1-1-1", AddGroup(AddPolicy(AddAction(0, 1), AddAction(0, 0))));
  const LONG orphan = AddUser(u"S-1-5-21-1-1-1-2", 0);
  // A null group falls back to the default policy, but a group id without a row gives no result at
  // all.
  Exec("UPDATE USysTable10 SET Field3=NULL WHERE Field1=" + std::to_string(orphan));
  AddUser(u"S-1-5-21-1-1-1-3", 4242);  // names no group
  AddUser(u"S-1-5-21-1-1-1-4", AddGroup(noAction));

  const std::optional<Permission> unknown = Check(u"S-1-5-21-1-1-1-99");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(0, unknown->userIsFound);
  EXPECT_EQ(defaultPolicy, unknown->policy);
  EXPECT_EQ(3, unknown->code);

  const std::optional<Permission> withoutGroup = Check(u"S-1-5-21-1-1-1-2");
  ASSERT_TRUE(withoutGroup);
  EXPECT_EQ(1, withoutGroup->userIsFound);
  EXPECT_EQ(defaultPolicy, withoutGroup->policy);

  EXPECT_EQ(1, Check(u"S-1-5-21-1-1-1-1")->code);
  EXPECT_FALSE(Check(u"S-1-5-21-1-1-1-3"));  // a group id that names no group
  EXPECT_FALSE(Check(u"S-1-5-21-1-1-1-4"));  // the known action row is missing
}

// The cipher texts must come from the key passed to GetCheckAllowForUserSql, not from the one used
// in preparation. The encrypted 1 of each key serves as the mark: the second statement must hold
// the other key's and not the fixture's.
TEST_F(PermissionsTest, StatementFollowsTheCallersKey) {
  CStringW first;
  GetCheckAllowForUserSql(first, u"S-1-5-18", &m_crypto);
  InitCheckAllowForUserSql(nullptr);  // a second preparation changes nothing
  CColumnCrypto other;
  const BYTE material[] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(1, other.DeriveKeys(material, sizeof material));
  CStringW second;
  GetCheckAllowForUserSql(second, u"S-1-5-18", &other);
  const std::u16string trueHere = platform::com::Utf8ToUtf16(EncInt(1));
  char buffer[45] = {};
  LONG one = 1;
  other.EncryptInt(&one, buffer, sizeof buffer);
  const std::u16string trueThere = platform::com::Utf8ToUtf16(buffer);
  EXPECT_NE(std::u16string::npos, first.find(trueHere));
  EXPECT_EQ(std::u16string::npos, second.find(trueHere));
  EXPECT_NE(std::u16string::npos, second.find(trueThere));
  EXPECT_EQ(std::u16string::npos, second.find(u"?TRUE"));
  EXPECT_EQ(std::u16string::npos, second.find(u"?USID"));
}

TEST_F(PermissionsTest, PolicyInformation) {
  InsertSettingsRow(2);
  const LONG name = AddString(u"Kids", m_session, &m_crypto);
  const LONG known = AddAction(1, 0, 0, u"Allowed", u"Разрешено");
  const LONG unknown = AddAction(0, 0, 0, u"Blocked", u"Заблокировано");
  const LONG policy = AddPolicy(known, unknown, 0, 1, name);
  // Action 4711 does not exist, so this policy must give no row, although its name and known
  // action are valid.
  const LONG broken = AddPolicy(known, 4711, 0, 1, name);
  for (bool localized : {false, true}) {
    SCOPED_TRACE(localized);
    CStringW sql;
    CStringW viaFunction;
    // Both ways to build the statement must give the same text.
    EXPECT_EQ(GetPolicyInfoSql(viaFunction, policy, localized), CPolicyInfoAccessor::GetSelectSql(sql, policy, localized));
    OLEDBCryptoRecordSet<CPolicyInfoAccessor> rs(m_session, &m_crypto,
                                                 CPolicyInfoAccessor::GetSelectSql(sql, policy, localized).c_str());
    ASSERT_TRUE(rs.MoveFirst());
    EXPECT_EQ(u"Kids", DecText(rs.m_name.value));
    EXPECT_EQ(0, DecInt(rs.m_denyBanner.value));
    EXPECT_EQ(1, DecInt(rs.m_allowCookies.value));
    EXPECT_EQ(localized ? u"Разрешено" : u"Allowed", DecText(rs.m_descriptionKnown.value));
    EXPECT_EQ(localized ? u"Заблокировано" : u"Blocked", DecText(rs.m_descriptionUnknown.value));
    OLEDBCryptoRecordSet<CPolicyInfoAccessor> none(m_session, &m_crypto,
                                                   CPolicyInfoAccessor::GetSelectSql(sql, broken, localized).c_str());
    EXPECT_FALSE(none.MoveFirst());
  }
}

}  // namespace
