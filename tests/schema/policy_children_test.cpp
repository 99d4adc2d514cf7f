/*
 * Fills the per-policy child tables through their accessors, runs the copy, delete, select and
 * count routines on them, and checks the stored rows with plain SQL. The fixture's Add helpers
 * write rows over the shared m_session, most of them encrypting values with m_crypto, and Tables()
 * wraps these helpers and the routines under test into one description per table. The copy test
 * walks that list with the same steps for each table: fill, copy, compare, delete. The comparisons
 * work on cipher text as stored, so they need equal values to encrypt to equal text. The remaining
 * tests pin argument order, column order, SQL text and the join that yields device rules.
 */
#include "schema/policy_children.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "support/device_access.h"
#include "tests/schema/tables_database.h"

namespace {

using kalvex::test::TablesDatabase;
using Qub::OLEDB::OLEDBRecordSet;
using Qub::OLEDB::OLEDBRecordTable;
using namespace Qub::Schema;

// The copy test uses these two and policy 4 as a bystander. Policy 9 has no rows before the copy,
// so a routine that swapped its arguments would copy nothing from 9 to 3 and leave 9 empty, which
// the comparison catches.
constexpr LONG kBase = 3;
constexpr LONG kNew = 9;

class PolicyChildrenTest : public TablesDatabase {
 protected:
  // Writes one row of switches. The defaults go in first and the task manager switch is laid over
  // them, so a test can tell the one value it chose from the values SetDefaults gave.
  void AddSwitches(LONG policy, LONG taskManager) {
    OLEDBCryptoRecordTable<CSystemPolicyAccessor> table(m_session, &m_crypto);
    table.SetAllStatus(DBSTATUS_S_IGNORE);
    table.m_idPolicy.value = policy;
    SystemPolicyTable::SetDefaults(table);
    SystemPolicyTable::SetBlockTaskManager(table, taskManager);
    SystemPolicyTable::InsertRow(table);
  }
  // Works for accessors that have m_idPolicy, m_name and m_access, here processes and devices.
  // Name and access are stored encrypted, the policy id as a plain number, which is why SQL can
  // filter on it.
  template <class T>
  void AddRule(LONG policy, const CStringW& name, SHORT access) {
    OLEDBCryptoRecordTable<T> table(m_session, &m_crypto);
    table.SetAllStatus(DBSTATUS_S_IGNORE);
    // Only the value is set and the status stays at ignore. The row still gets its policy id, as
    // the tests find it by that column, so T::InsertRow does not need the column marked.
    table.m_idPolicy.value = policy;
    Qub::SetEncryptedStringTruncated<2047>(&m_crypto, name, table.m_name);
    // EncryptShort writes the cipher text into the column's buffer and returns the length that
    // goes with it. Access is a SHORT here, unlike the LONG values of the limit tables, and has to
    // be read back at the same width.
    table.m_access.length = static_cast<DBLENGTH>(m_crypto.EncryptShort(&access, table.m_access.value, 42));
    T::InsertRow(table);
  }
  // The day comes last in the arguments but first among the stored values: (8, 3600, 7200, 0) ends
  // up as 0, 3600, 7200 in Field3 to Field5.
  void AddWorkTime(LONG policy, LONG from, LONG to, LONG day) {
    OLEDBCryptoRecordTable<CWorkTimesAccessor> table(m_session, &m_crypto);
    table.SetAllStatus(DBSTATUS_S_IGNORE);
    CWorkTimesAccessor::SetWorkTime(table, policy, from, to, day);
    CWorkTimesAccessor::InsertRow(table);
  }
  // Link rows hold two plain numbers, so this uses the record table without crypto. It opens the
  // table and inserts through the record itself, not through a static InsertRow of the accessor as
  // the other helpers do.
  template <class T>
  void AddLink(LONG policy, LONG item) {
    OLEDBRecordTable<T> table(m_session);
    table.OpenDefault();
    table.SetAllStatus(DBSTATUS_S_IGNORE);
    // Value, status, length. Both links are marked as set, and this has to come after
    // SetAllStatus, which would turn them back to ignored.
    table.m_idPolicy = {policy, DBSTATUS_S_OK, 0};
    table.m_idLinked = {item, DBSTATUS_S_OK, 0};
    table.InsertRow();
  }
  void AddTrafficLimit(LONG policy, LONG kind, LONG in, LONG out) {
    OLEDBCryptoRecordTable<CTrafficLimitAccessor> table(m_session, &m_crypto);
    table.SetAllStatus(DBSTATUS_S_IGNORE);
    table.m_idPolicy.value = policy;
    // EncryptInt takes the address of the by-value parameter and fills the column buffer. The
    // returned length is stored beside the text for each of the three values.
    table.m_kind.length = static_cast<DBLENGTH>(m_crypto.EncryptInt(&kind, table.m_kind.value, 45));
    table.m_limitIn.length = static_cast<DBLENGTH>(m_crypto.EncryptInt(&in, table.m_limitIn.value, 45));
    table.m_limitOut.length = static_cast<DBLENGTH>(m_crypto.EncryptInt(&out, table.m_limitOut.value, 45));
    CTrafficLimitAccessor::InsertRow(table);
  }
  void AddTimeLimit(LONG policy, LONG kind, LONG value) {
    OLEDBCryptoRecordTable<CTimeLimitAccessor> table(m_session, &m_crypto);
    table.SetAllStatus(DBSTATUS_S_IGNORE);
    // This accessor names its columns by place: m_second takes the policy id, m_third the kind and
    // m_fourth the limit value. They match Field2, Field3 and Field4 in the table list below.
    table.m_second.value = policy;
    table.m_third.length = static_cast<DBLENGTH>(m_crypto.EncryptInt(&kind, table.m_third.value, 45));
    table.m_fourth.length = static_cast<DBLENGTH>(m_crypto.EncryptInt(&value, table.m_fourth.value, 45));
    CTimeLimitAccessor::InsertRow(table);
  }

  // One policy child table: how to fill a policy, copy and delete, and
  // where the policy id and one copied value stand.
  struct Table {
    const char* name;
    std::string table;
    // Field1 for the three link tables and Field2 for the others, so no query may assume one fixed
    // column.
    std::string policyColumn;
    // An SQL expression, not a column list: it joins the values of one row into one text. In the
    // tables keyed by Field2 it leaves out Field1, so a copied row is not required to have the
    // same Field1 as its source.
    std::string valueColumns;
    std::function<void(LONG policy)> fill;
    // The new policy comes before the base, the same order the copy routines take. The callbacks
    // pass both on unchanged, so a mix-up inside a routine is not hidden here.
    std::function<void(LONG newPolicy, LONG basePolicy)> copy;
    std::function<void(LONG policy)> remove;
  };
  // The callbacks capture this, so the list must not outlive the fixture object. Each copy and
  // remove callback builds its own record table, so no column value or status left by one step can
  // help the next one to pass.
  std::vector<Table> Tables() {
    return {
        {"switches", "USysTable33", "Field2", "Field3||Field4||Field5||Field6||Field7||Field8",
         [this](LONG p) { AddSwitches(p, 1); },
         [this](LONG n, LONG b) {
           OLEDBCryptoRecordTable<CSystemPolicyAccessor> t(m_session, &m_crypto);
           // The call runs the copy itself, although its name speaks of SQL: the new policy's rows
           // exist as soon as it returns. The same holds for the other GetCopyFromBasePolicySql
           // calls in this list.
           SystemPolicyTable::GetCopyFromBasePolicySql(t, n, b);
         },
         [this](LONG p) {
           OLEDBCryptoRecordTable<CSystemPolicyAccessor> t(m_session, &m_crypto);
           SystemPolicyTable::DeleteByPolicy(t, p);
         }},
        {"processes", "USysTable34", "Field2", "Field3||Field4",
         [this](LONG p) {
           // Two rows with different names and access values, so a copy that stops after the first
           // row or mixes values between rows gives another joined text.
           AddRule<CProcessesAccessor>(p, u"game.exe", 1);
           AddRule<CProcessesAccessor>(p, u"chat.exe", 2);
         },
         [this](LONG n, LONG b) {
           OLEDBCryptoRecordTable<CProcessesAccessor> t(m_session, &m_crypto);
           CProcessesAccessor::GetCopyFromBasePolicySql(t, n, b);
         },
         [this](LONG p) {
           OLEDBCryptoRecordTable<CProcessesAccessor> t(m_session, &m_crypto);
           CProcessesAccessor::DeleteByPolicy(t, p);
         }},
        {"devices", "USysTable35", "Field2", "Field3||Field4",
         [this](LONG p) { AddRule<CDevicesAccessor>(p, u"\\Device\\CdRom0", 1); },
         [this](LONG n, LONG b) {
           OLEDBCryptoRecordTable<CDevicesAccessor> t(m_session, &m_crypto);
           CDevicesAccessor::GetCopyFromBasePolicySql(t, n, b);
         },
         [this](LONG p) {
           OLEDBCryptoRecordTable<CDevicesAccessor> t(m_session, &m_crypto);
           CDevicesAccessor::DeleteByPolicy(t, p);
         }},
        {"extension links", "USysTable21", "Field1", "Field2",
         [this](LONG p) {
           AddLink<CPolicyExtensionAccessor>(p, 4);
           AddLink<CPolicyExtensionAccessor>(p, 5);
         },
         [this](LONG n, LONG b) {
           OLEDBRecordTable<CPolicyExtensionAccessor> t(m_session);
           PolicyExtensionTable::GetCopyFromBasePolicySql(t, n, b);
         },
         [this](LONG p) {
           OLEDBRecordTable<CPolicyExtensionAccessor> t(m_session);
           // As with the copies, this performs the delete and does not hand back a statement.
           // GetSelectByPolicySql, used further down, does return text, so the name alone does not
           // tell which kind a routine is.
           PolicyExtensionTable::GetDeleteByPolicySql(t, p);
         }},
        {"port links", "USysTable23", "Field1", "Field2", [this](LONG p) { AddLink<CPolicyPortsAccessor>(p, 8); },
         [this](LONG n, LONG b) {
           OLEDBRecordTable<CPolicyPortsAccessor> t(m_session);
           PolicyPortsTable::GetCopyFromBasePolicySql(t, n, b);
         },
         [this](LONG p) {
           OLEDBRecordTable<CPolicyPortsAccessor> t(m_session);
           PolicyPortsTable::GetDeleteByPolicySql(t, p);
         }},
        {"category links", "USysTable6", "Field1", "Field2", [this](LONG p) { AllowCategory(p, 11); },
         [this](LONG n, LONG b) {
           OLEDBRecordTable<CPolicyCategoryAccessor> t(m_session);
           PolicyCategoryTable::GetCopyFromBasePolicySql(t, n, b);
         },
         [this](LONG p) {
           OLEDBRecordTable<CPolicyCategoryAccessor> t(m_session);
           PolicyCategoryTable::GetDeleteByPolicySql(t, p);
         }},
        {"work times", "USysTable2", "Field2", "Field3||Field4||Field5",
         [this](LONG p) {
           // The two rows differ in each of their three values, and within a row the values differ
           // too. A copy that exchanged two columns would therefore change the joined text.
           AddWorkTime(p, 3600, 7200, 0);
           AddWorkTime(p, 28800, 61200, 2);
         },
         [this](LONG n, LONG b) {
           OLEDBCryptoRecordTable<CWorkTimesAccessor> t(m_session, &m_crypto);
           CWorkTimesAccessor::GetCopyFromBasePolicySql(t, n, b);
         },
         [this](LONG p) {
           OLEDBCryptoRecordTable<CWorkTimesAccessor> t(m_session, &m_crypto);
           CWorkTimesAccessor::GetDeleteByPolicySql(t, p);
         }},
        {"traffic limits", "USysTable28", "Field2", "Field3||Field4||Field5",
         [this](LONG p) {
           AddTrafficLimit(p, 1, 100, 200);
           AddTrafficLimit(p, 3, 1000, 2000);
         },
         [this](LONG n, LONG b) {
           OLEDBCryptoRecordTable<CTrafficLimitAccessor> t(m_session, &m_crypto);
           CTrafficLimitAccessor::GetCopyFromBasePolicySql(t, n, b);
         },
         [this](LONG p) {
           OLEDBCryptoRecordTable<CTrafficLimitAccessor> t(m_session, &m_crypto);
           CTrafficLimitAccessor::GetDeleteByPolicySql(t, p);
         }},
        {"time limits", "USysTable30", "Field2", "Field3||Field4", [this](LONG p) { AddTimeLimit(p, 1, 90); },
         [this](LONG n, LONG b) {
           OLEDBCryptoRecordTable<CTimeLimitAccessor> t(m_session, &m_crypto);
           CTimeLimitAccessor::GetCopyFromBasePolicySql(t, n, b);
         },
         [this](LONG p) {
           OLEDBCryptoRecordTable<CTimeLimitAccessor> t(m_session, &m_crypto);
           CTimeLimitAccessor::GetDeleteByPolicySql(t, p);
         }},
    };
  }
  // Reduces a policy's rows to one text. Sorting by the joined value makes it independent of
  // insertion order; extension links 4 and 5, for instance, give "4|5". In SQLite a NULL in one
  // column makes the row's value NULL, and group_concat then skips that row.
  std::string Values(const Table& t, LONG policy) {
    return Query("SELECT group_concat(v, '|') FROM (SELECT " + t.valueColumns + " AS v FROM " + t.table + " WHERE " +
                 t.policyColumn + "=" + std::to_string(policy) + " ORDER BY v)");
  }
};

TEST_F(PolicyChildrenTest, CopyFromBaseGoesFromBaseToNew) {
  for (const Table& t : Tables()) {
    SCOPED_TRACE(t.name);
    t.fill(kBase);
    t.fill(4);  // another policy's rows stay out of the copy
    const std::string base = Values(t, kBase);
    // Without this, a helper that stored nothing would let the test pass, because an empty base
    // equals an empty copy.
    ASSERT_FALSE(base.empty());
    t.copy(kNew, kBase);
    EXPECT_EQ(base, Values(t, kNew));
    // The base must keep its rows: a routine that moved them to the new policy would satisfy the
    // line above but fail here.
    EXPECT_EQ(base, Values(t, kBase));
    // The joined text can miss a row whose value is NULL, while COUNT still sees it, so the number
    // of rows is compared as well.
    EXPECT_EQ(Count(t.table + " WHERE " + t.policyColumn + "=" + std::to_string(kBase)),
              Count(t.table + " WHERE " + t.policyColumn + "=" + std::to_string(kNew)));

    t.copy(20, 21);  // a base without rows copies nothing and raises nothing
    EXPECT_EQ(0, Count(t.table + " WHERE " + t.policyColumn + "=20"));

    // Deleting the base after the copy shows two things: the copied rows stand on their own, and
    // the delete is limited to one policy. Policy 4 was filled by the same callback as the base,
    // so the base text serves for it too.
    t.remove(kBase);
    EXPECT_EQ(0, Count(t.table + " WHERE " + t.policyColumn + "=" + std::to_string(kBase)));
    EXPECT_EQ(base, Values(t, kNew));
    EXPECT_EQ(base, Values(t, 4));
  }
}

// Each table gets a link and its mirror image, (2,7) and (7,2) as policy and item. Deleting item 7
// of policy 2 must leave "7:2". If the arguments were read as policy first, the other link would
// go and "2:7" would remain; with only one link present, a wrong order would merely delete
// nothing.
TEST_F(PolicyChildrenTest, DeleteOneTakesTheItemFirst) {
  AddLink<CPolicyExtensionAccessor>(2, 7);
  AddLink<CPolicyExtensionAccessor>(7, 2);
  AddLink<CPolicyPortsAccessor>(2, 7);
  AddLink<CPolicyPortsAccessor>(7, 2);
  AllowCategory(2, 7);
  AllowCategory(7, 2);
  OLEDBRecordTable<CPolicyExtensionAccessor> extensions(m_session);
  PolicyExtensionTable::GetDeleteOneSql(extensions, 7, 2);
  OLEDBRecordTable<CPolicyPortsAccessor> ports(m_session);
  PolicyPortsTable::GetDeleteOneSql(ports, 7, 2);
  OLEDBRecordTable<CPolicyCategoryAccessor> categories(m_session);
  PolicyCategoryTable::GetDeleteOneSql(categories, 7, 2);
  for (const char* table : {"USysTable21", "USysTable23", "USysTable6"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ("7:2", Query(std::string("SELECT Field1||':'||Field2 FROM ") + table));
  }
}

// Pins the statement text first, then runs one of the statements. Ids are written into the text as
// decimals without a range check, so -1 appears as it is.
TEST_F(PolicyChildrenTest, SelectBuilders) {
  EXPECT_EQ(u"SELECT Field1,Field2,Field3,Field4,Field5,Field6,Field7,Field8 FROM USysTable33 WHERE Field2=-1",
            SystemPolicyTable::GetSelectByPolicySql(-1));
  EXPECT_EQ(u"SELECT Field1,Field2,Field3,Field4 FROM USysTable34 WHERE Field2=5",
            CProcessesAccessor::GetSelectByPolicySql(5));
  EXPECT_EQ(u"SELECT Field1,Field2,Field3,Field4 FROM USysTable35 WHERE Field2=5",
            CDevicesAccessor::GetSelectByPolicySql(5));
  // This table is keyed by Field1 and the item in Field2, so the first argument, 4, belongs to
  // Field1 and the second, 12, to Field2.
  EXPECT_EQ(u"SELECT Field1,Field2,Field3 FROM USysTable31 WHERE Field1=4 AND Field2=12",
            FileTypesInPolicyTable::GetSelectByPolicyAndTypeSql(4, 12));

  AddSwitches(6, 1);
  OLEDBCryptoRecordSet<CSystemPolicyAccessor> rs(m_session, &m_crypto, SystemPolicyTable::GetSelectByPolicySql(6).c_str());
  ASSERT_TRUE(rs.MoveFirst());
  EXPECT_EQ(6, rs.m_idPolicy.value);
  EXPECT_EQ(1, DecInt(rs.m_taskManager.value));
  // AddSwitches sets just the task manager, so these five hold what SetDefaults wrote.
  for (const char* v : {rs.m_registryEditor.value, rs.m_controlPanel.value, rs.m_runProgram.value,
                        rs.m_startSearch.value, rs.m_network.value}) {
    EXPECT_STREQ(EncInt(0).c_str(), v);  // the same cipher text of 0 each
  }
}

// Checks that a policy without rows counts as 0, then how arguments map to columns, and last that
// the record set reads them back into the right members.
TEST_F(PolicyChildrenTest, WorkTimeColumnsAndCount) {
  EXPECT_EQ(0, CWorkTimesAccessor::CountByPolicy(m_session, 8));
  AddWorkTime(8, 3600, 7200, 0);
  AddWorkTime(8, 28800, 61200, 2);
  EXPECT_EQ(2, CWorkTimesAccessor::CountByPolicy(m_session, 8));
  // Row 1 is the first of the two inserts. Comparing with freshly made cipher text works only
  // because encryption gives the same text for the same number.
  EXPECT_EQ(EncInt(0) + "|" + EncInt(3600) + "|" + EncInt(7200),
            Query("SELECT Field3||'|'||Field4||'|'||Field5 FROM USysTable2 WHERE Field1=1"));
  // Read back: the day from the last column, the interval from the middle.
  OLEDBCryptoRecordSet<CWorkTimesAccessor> rs(m_session, &m_crypto);
  ASSERT_TRUE(rs.Requery(8));
  // Requery already stands on the first row, so this step reaches the second one, 28800 to 61200
  // on day 2. Reading without it would give 3600 to 7200.
  ASSERT_EQ(S_OK, rs.MoveNext());
  EXPECT_EQ(8, rs.m_idPolicy.value);
  EXPECT_EQ(28800, DecInt(rs.m_timeFrom.value));
  EXPECT_EQ(61200, DecInt(rs.m_timeTo.value));
  EXPECT_EQ(2, DecInt(rs.m_dayOfWeek.value));
}

// In this table the day takes Field2, where the policy's work times keep the policy id, and the
// interval follows in Field3 and Field4.
TEST_F(PolicyChildrenTest, FilterTimesKeepTheDayInField2) {
  OLEDBCryptoRecordTable<CFilterTimesAccessor> table(m_session, &m_crypto);
  table.SetAllStatus(DBSTATUS_S_IGNORE);
  LONG day = 6, from = 60, to = 120;
  // The returned lengths are dropped here, unlike in AddTimeLimit, and the full cipher text still
  // reaches the row.
  m_crypto.EncryptInt(&day, table.m_dayOfWeek.value, 45);
  m_crypto.EncryptInt(&from, table.m_timeFrom.value, 45);
  m_crypto.EncryptInt(&to, table.m_timeTo.value, 45);
  FilterTimesTable::InsertRow(table);
  EXPECT_EQ(EncInt(6) + "|" + EncInt(60) + "|" + EncInt(120),
            Query("SELECT Field2||'|'||Field3||'|'||Field4 FROM USysTable25"));
}

// Covers three catalogue tables. Row ids count up from 1 in each, and the later checks and deletes
// rely on that.
TEST_F(PolicyChildrenTest, CataloguesInsertAndDeleteById) {
  OLEDBCryptoRecordTable<CFileTypesAccessor> types(m_session, &m_crypto);
  types.SetAllStatus(DBSTATUS_S_IGNORE);
  types.m_idString.value = 31;
  FileTypesTable::SetContentType(types, 4);
  FileTypesTable::InsertRow(types);
  // The same record goes in again with only the string id set anew. This second row is the one
  // left after file type 1 is deleted at the end.
  types.m_idString.value = 32;
  FileTypesTable::InsertRow(types);
  EXPECT_EQ("31|" + EncInt(4), Query("SELECT Field2||'|'||Field3 FROM USysTable19 WHERE Field1=1"));

  struct Case {
    const char* name;
    size_t length;
    size_t stored;
  };
  // A name holds at most 64 characters: 63 and 64 pass whole, and 100 is cut to 64. The name is
  // one repeated letter, so only its length is checked.
  const Case cases[] = {{"63 characters", 63, 63}, {"64 characters", 64, 64}, {"100 characters", 100, 64}};
  OLEDBCryptoRecordTable<CExtensionAccessor> extensions(m_session, &m_crypto);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CStringW name(c.length, u'x');
    extensions.SetAllStatus(DBSTATUS_S_IGNORE);
    extensions.m_idFileType.value = 1;
    extensions.m_idString.value = 40;
    ExtensionTable::SetName(extensions, name.c_str());
    ExtensionTable::InsertRow(extensions);
    // The highest id belongs to the row inserted just above, as ids grow with each insert.
    const std::string cipher = Query("SELECT Field3 FROM USysTable20 WHERE Field1=" + std::to_string(MaxId("USysTable20")));
    EXPECT_EQ(c.stored, DecText(cipher.c_str()).size());
  }
  EXPECT_EQ("1|40", Query("SELECT Field2||'|'||Field4 FROM USysTable20 WHERE Field1=1"));

  OLEDBCryptoRecordTable<CServicePortsAccessor> ports(m_session, &m_crypto);
  ports.SetAllStatus(DBSTATUS_S_IGNORE);
  ServicePortsTable::SetPort(ports, 8080);
  ports.m_idName.value = 50;
  ports.m_idDescription.value = 51;
  ServicePortsTable::InsertRow(ports);
  EXPECT_EQ(EncInt(8080) + "|50|51", Query("SELECT Field2||'|'||Field3||'|'||Field4 FROM USysTable22"));

  // The three name cases made rows 1, 2 and 3; removing the middle one must leave "1,3", which
  // shows the delete matches the id exactly.
  ExtensionTable::DeleteById(extensions, 2);
  FileTypesTable::DeleteById(types, 1);
  EXPECT_EQ("1,3", Query("SELECT group_concat(Field1) FROM USysTable20"));
  EXPECT_EQ("2", Query("SELECT group_concat(Field1) FROM USysTable19"));
}

// Rules are stored per policy but loaded per user: two users in a group with the policy and three
// device rules give 2 * 3 = 6 entries. The third user's policy has no rules, so that user adds
// none.
TEST_F(PolicyChildrenTest, DeviceRulesLoadOncePerUserOfThePolicy) {
  const LONG policy = AddPolicy(0, 0);
  const LONG other = AddPolicy(0, 0);
  const LONG group = AddGroup(policy);
  AddUser(u"S-1-5-21-1-1-1-1001", group);
  AddUser(u"S-1-5-21-1-1-1-1002", group);
  AddUser(u"S-1-5-21-1-1-1-1003", AddGroup(other));
  AddRule<CDevicesAccessor>(policy, u"/dev/sda", 0);
  AddRule<CDevicesAccessor>(policy, u"/dev/sdb", 1);
  AddRule<CDevicesAccessor>(policy, u"/dev/sr0", 2);

  // The list starts with an old entry to show that loading replaces its content. If the loader
  // appended, the size would be 7.
  Qub::DeviceRuleList rules{{u"stale", u"stale", 0}};
  Qub::LoadDeviceRules(rules, m_session, &m_crypto);
  ASSERT_EQ(6u, rules.size());
  // A multiset keeps duplicates, so a rule delivered twice gives a count of 2 and fails; a set
  // would hide it.
  std::multiset<std::u16string> seen;
  for (const Qub::DeviceRule& r : rules) {
    // The mode becomes one digit by adding it to the character 0, which is enough for the modes 0
    // to 2 used here and works up to 9.
    seen.insert(r.userSid + u"|" + r.devicePath + u"|" + static_cast<char16_t>(u'0' + r.mode));
  }
  for (const char16_t* sid : {u"S-1-5-21-1-1-1-1001", u"S-1-5-21-1-1-1-1002"}) {
    EXPECT_EQ(1u, seen.count(std::u16string(sid) + u"|/dev/sda|0"));
    EXPECT_EQ(1u, seen.count(std::u16string(sid) + u"|/dev/sdb|1"));
    EXPECT_EQ(1u, seen.count(std::u16string(sid) + u"|/dev/sr0|2"));
  }
}

}  // namespace
