// Policies through the Manager object: copies on a base policy, removal,
// the default policy, lookups by GUID and the action list.
#include <gtest/gtest.h>

#include <string>

#include "tests/manager/entity_rows.h"

namespace {

using kalvex::test::EntityTest;

// The dependent tables of a policy with the column holding its id.
struct Child {
  const char* table;
  const char* policyColumn;
  const char* insert;  // the other columns and values, "?" for the policy id
};
// Each insert text holds one "?", which FillChildren replaces with the policy id. The first seven
// tables are also the ones RemovePolicy empties for the policy; the rows of the last three outlive
// it.
constexpr Child kCopied[] = {
    {"USysTable2", "Field2", "(Field2,Field3,Field4,Field5) VALUES(?,'d','f','t')"},
    {"USysTable17", "Field6", "(Field2,Field3,Field4,Field5,Field6) VALUES('u','t','a','b',?)"},
    {"USysTable6", "Field1", "(Field1,Field2) VALUES(?,7)"},
    {"USysTable23", "Field1", "(Field1,Field2) VALUES(?,8)"},
    {"USysTable21", "Field1", "(Field1,Field2) VALUES(?,9)"},
    {"USysTable30", "Field2", "(Field2,Field3,Field4) VALUES(?,'k','v')"},
    {"USysTable28", "Field2", "(Field2,Field3,Field4,Field5) VALUES(?,'k','i','o')"},
    {"USysTable34", "Field2", "(Field2,Field3,Field4) VALUES(?,'n','a')"},
    {"USysTable35", "Field2", "(Field2,Field3,Field4) VALUES(?,'n','a')"},
    {"USysTable33", "Field2", "(Field2,Field3,Field4,Field5,Field6,Field7,Field8) VALUES(?,'1','2','3','4','5','6')"},
};

// Every test starts with one policy, Guid(1), which is also the default. Its row id is kept in
// m_base because the dependent tables refer to a policy by that id and not by its GUID.
class Policies : public EntityTest {
 protected:
  void SetUp() override {
    EntityTest::SetUp();
    AddString(1, 1, u"Стандартная");
    AddString(2, 1, u"Описание");
    m_base = AddPolicy(Guid(1), 1, 1, 2);
    // Removal needs a default policy to move groups to, so the fixture sets one from the start.
    SetDefaultPolicy(m_base);
  }

  // Gives `policy` one row in each dependent table, a file-type rule and
  // a group.
  void FillChildren(LONG policy) {
    for (const Child& c : kCopied) {
      std::string values = c.insert;
      // For policy 4 the first entry becomes "(Field2,Field3,Field4,Field5)
      // VALUES(4,'d','f','t')". An entry without a "?" would make replace throw, since find would
      // return npos.
      values.replace(values.find('?'), 1, std::to_string(policy));
      Exec(std::string("INSERT INTO ") + c.table + values);
    }
    // The rule and the group are written apart from kCopied because a copy must not take them
    // along.
    Exec("INSERT INTO USysTable31(Field1,Field2,Field3) VALUES(" + std::to_string(policy) + ",3,'x')");
    AddGroup(policy, u"g");
  }
  LONG Rows(const char* table, const char* column, LONG policy) {
    // Count takes everything after FROM, so the condition travels in the same string as the table
    // name.
    return Count(std::string(table) + " WHERE " + column + "=" + std::to_string(policy));
  }
  // Row counts of every table a copy or a removal touches.
  std::string Census() {
    // The counts are joined into one string with the table names, so a failed comparison shows
    // which table gained or lost rows.
    std::string all;
    for (const char* t : {"USysTable2", "USysTable3", "USysTable4", "USysTable6", "USysTable9", "USysTable17",
                          "USysTable21", "USysTable23", "USysTable28", "USysTable30", "USysTable31", "USysTable32",
                          "USysTable33", "USysTable34", "USysTable35"}) {
      all += std::string(t) + "=" + std::to_string(Count(t)) + " ";
    }
    return all;
  }

  LONG m_base = 0;
};

TEST_F(Policies, CreatePolicyOnBaseCopiesTheDependentRows) {
  FillChildren(m_base);
  CComPtr<IPolicy> policy;
  ASSERT_EQ(S_OK, m_manager->CreatePolicyOnBase(Guid(5), Guid(1), &policy));
  ASSERT_NE(nullptr, policy.p);
  // The copy is the newest policy row, hence the highest id. The check against m_base makes sure
  // that a row was really added.
  const LONG copy = Number("SELECT MAX(Field1) FROM USysTable4");
  ASSERT_NE(m_base, copy);
  for (const Child& c : kCopied) {
    SCOPED_TRACE(c.table);
    // FillChildren gave the base one row per table, so the copy must have exactly one as well.
    EXPECT_EQ(1, Rows(c.table, c.policyColumn, copy));
  }
  // File-type rules and groups stay with the base policy alone.
  EXPECT_EQ(0, Rows("USysTable31", "Field1", copy));
  EXPECT_EQ(0, Rows("USysTable3", "Field2", copy));
  const std::string where = " FROM USysTable4 WHERE Field1=" + std::to_string(copy);
  EXPECT_EQ(0, DecInt(Query("SELECT Field8" + where)));
  // Field18 carries the policy's own GUID and Field19 that of the policy it was copied from.
  EXPECT_EQ(GuidString(Guid(5)), DecText(Query("SELECT Field18" + where)));
  EXPECT_EQ(GuidString(Guid(1)), DecText(Query("SELECT Field19" + where)));
  // The copy does not take over the name and description of the base; both of its texts are the
  // placeholder.
  EXPECT_EQ(u"[indefinite]", StringOf(Number("SELECT Field4" + where)));
  EXPECT_EQ(u"[indefinite]", StringOf(Number("SELECT Field5" + where)));
  // The same list text, time window and type, under the new policy.
  EXPECT_EQ("u|t|a|b", Query("SELECT Field2||'|'||Field3||'|'||Field4||'|'||Field5 FROM USysTable17 WHERE Field6=" +
                             std::to_string(copy)));
}

TEST_F(Policies, CreatePolicyOnBaseRefusals) {
  FillChildren(m_base);
  const std::string before = Census();
  // The starting value is not null and points to no object, so it must not be dereferenced or
  // released.
  IPolicy* policy = reinterpret_cast<IPolicy*>(1);
  EXPECT_EQ(E_POINTER, m_manager->CreatePolicyOnBase(Guid(5), Guid(1), nullptr));
  // The base GUID is looked up before anything is written: an unknown one leaves all the counts as
  // they were.
  EXPECT_EQ(DB_E_NOTFOUND, m_manager->CreatePolicyOnBase(Guid(5), Guid(77), &policy));
  EXPECT_EQ(before, Census());
  // The single entry belongs to the unknown base. The call with the null out-pointer before it
  // logged nothing.
  ASSERT_EQ(1u, NewEntries().size());
  // A find result of 0 means that the entry begins with this text.
  EXPECT_EQ(0u, NewEntries()[0].find("Ошибка записи политики по умолчанию: "));
  EXPECT_NE(std::string::npos, NewEntries()[0].find("No policy has the base GUID {00000000-0000-0000-0000-000000000077}"));
  // A GUID that a policy carries already.
  EXPECT_EQ(E_INVALIDARG, m_manager->CreatePolicyOnBase(Guid(1), Guid(1), &policy));
  EXPECT_EQ(before, Census());
}

TEST_F(Policies, AFailedCopyLeavesTheFileAsItWas) {
  FillChildren(m_base);
  const std::string before = Census();
  // The seventh copy, the traffic limits, fails.
  Exec("CREATE TRIGGER fail_copy BEFORE INSERT ON USysTable28 BEGIN SELECT RAISE(ABORT, 'injected'); END");
  IPolicy* policy = nullptr;
  const HRESULT hr = m_manager->CreatePolicyOnBase(Guid(5), Guid(1), &policy);
  // The trigger goes before the checks, because the second attempt further down has to get past
  // this table.
  Exec("DROP TRIGGER fail_copy");
  EXPECT_EQ(DB_E_INTEGRITYVIOLATION, hr);
  EXPECT_EQ(nullptr, policy);
  // Equal counts show that the policy row and the child rows written ahead of the failing one were
  // rolled back with it.
  EXPECT_EQ(before, Census());
  ASSERT_EQ(1u, NewEntries().size());
  EXPECT_EQ(0u, NewEntries()[0].find("Ошибка записи политики по умолчанию: "));
  // The message raised by the trigger must reach the log entry, after the fixed beginning.
  EXPECT_NE(std::string::npos, NewEntries()[0].find("injected"));
  // The session is usable again.
  ASSERT_EQ(S_OK, m_manager->CreatePolicyOnBase(Guid(5), Guid(1), &policy));
  policy->Release();
}

TEST_F(Policies, RemovePolicy) {
  const LONG removed = AddPolicy(Guid(3));
  FillChildren(removed);
  // FillChildren has just added the group, so it has the highest id.
  const LONG group = Number("SELECT MAX(Field1) FROM USysTable3");
  const LONG user = AddUser(u"S-1-5-21-4", group);
  // Guid(1) is the default policy at this point and is refused.
  EXPECT_EQ(E_INVALIDARG, m_manager->RemovePolicy(Guid(1)));
  EXPECT_EQ(DB_E_BADVALUES, m_manager->RemovePolicy(Guid(77)));
  Exec("DELETE FROM USysTable9");
  // The same policy can be removed further down. Here it is refused because USysTable9 is empty
  // and there is no default policy to take over its group.
  EXPECT_EQ(E_INVALIDARG, m_manager->RemovePolicy(Guid(3)));
  // None of the three refusals writes a log entry.
  EXPECT_TRUE(NewEntries().empty());
  SetDefaultPolicy(m_base);

  ASSERT_EQ(S_OK, m_manager->RemovePolicy(Guid(3)));
  EXPECT_EQ(0, Rows("USysTable4", "Field1", removed));
  for (const char* table : {"USysTable2", "USysTable17", "USysTable6", "USysTable23", "USysTable21", "USysTable30",
                            "USysTable28"}) {
    SCOPED_TRACE(table);
    // The column with the policy id differs by table, for example Field6 in USysTable17, so it is
    // looked up in kCopied. Each name in this list occurs there, which keeps c from staying null.
    const Child* c = nullptr;
    for (const Child& k : kCopied) {
      if (std::string(k.table) == table) c = &k;
    }
    EXPECT_EQ(0, Rows(table, c->policyColumn, removed));
  }
  // Kept: ids are never reused.
  EXPECT_EQ(1, Rows("USysTable31", "Field1", removed));
  EXPECT_EQ(1, Rows("USysTable33", "Field2", removed));
  EXPECT_EQ(1, Rows("USysTable34", "Field2", removed));
  EXPECT_EQ(1, Rows("USysTable35", "Field2", removed));
  // The group moved to the default policy with its user.
  EXPECT_EQ(m_base, Number("SELECT Field2 FROM USysTable3 WHERE Field1=" + std::to_string(group)));
  // The user row still names the same group: only the group's policy id changes.
  EXPECT_EQ(group, Number("SELECT Field3 FROM USysTable10 WHERE Field1=" + std::to_string(user)));
}

TEST_F(Policies, DefaultPolicy) {
  AddPolicy(Guid(3));
  GUID guid = GUID_NULL;
  ASSERT_EQ(S_OK, m_manager->get_PolicyDefault(&guid));
  EXPECT_EQ(Guid(1), guid);
  // An unknown GUID is refused, and the next write still finds a default to replace.
  EXPECT_EQ(DB_E_BADVALUES, m_manager->put_PolicyDefault(Guid(77)));
  ASSERT_EQ(S_OK, m_manager->put_PolicyDefault(Guid(3)));
  ASSERT_EQ(S_OK, m_manager->get_PolicyDefault(&guid));
  EXPECT_EQ(Guid(3), guid);
  // Setting the default replaces the row of USysTable9; a second row would make the default
  // ambiguous.
  EXPECT_EQ(1, Count("USysTable9"));

  Exec("DELETE FROM USysTable9");
  // Having no default is an error that is logged, unlike a GUID that GetPolicy does not find.
  EXPECT_EQ(E_FAIL, m_manager->get_PolicyDefault(&guid));
  EXPECT_EQ(std::vector<std::string>{"Не выбрана политика по умолчанию"}, NewEntries());
  // With the table empty the setter has to add a row instead of changing one.
  ASSERT_EQ(S_OK, m_manager->put_PolicyDefault(Guid(1)));
  // The table holds the row id of the policy, although the interface speaks in GUIDs.
  EXPECT_EQ(m_base, Number("SELECT Field1 FROM USysTable9"));
  EXPECT_EQ(E_POINTER, m_manager->get_PolicyDefault(nullptr));
}

TEST_F(Policies, GetPolicyAndEnumeration) {
  IPolicy* policy = reinterpret_cast<IPolicy*>(1);
  // Not finding a policy still returns S_OK, so callers must test the pointer. The starting value
  // 1 proves that null was really written.
  EXPECT_EQ(S_OK, m_manager->GetPolicy(Guid(77), &policy));
  EXPECT_EQ(nullptr, policy);
  CComPtr<IPolicy> found;
  ASSERT_EQ(S_OK, m_manager->GetPolicy(Guid(1), &found));
  EXPECT_NE(nullptr, found.p);

  AddPolicy(Guid(3));
  CComPtr<IEnumPolicy> policies;
  ASSERT_EQ(S_OK, m_manager->EnumeratePolicy(&policies));
  // The enumerator is the manager object itself and not a separate object, so both pointers must
  // be the same.
  EXPECT_EQ(static_cast<IUnknown*>(As<IEnumPolicy>().p), static_cast<IUnknown*>(policies.p));
  CComPtr<IPolicy> created;
  ASSERT_EQ(S_OK, m_manager->CreatePolicy(&created));
  // CreatePolicy alone adds no row: the two counted are the base and Guid(3).
  EXPECT_EQ(2, Count("USysTable4"));
}

TEST_F(Policies, ActionList) {
  for (int i = 1; i <= 4; ++i) {
    // Field2 is 1 for odd rows and Field3 is 1 for row 2 only. Field4 gets the texts en1 to en4
    // and Field5 the texts ру1 to ру4.
    Exec("INSERT INTO USysTable5(Field2,Field3,Field4,Field5) VALUES('" + EncInt(i % 2) + "','" + EncInt(i == 2 ? 1 : 0) +
         "','" + EncText(u"en" + std::u16string(1, static_cast<char16_t>(u'0' + i))) + "','" +
         EncText(u"ру" + std::u16string(1, static_cast<char16_t>(u'0' + i))) + "')");
  }
  INT size = 0;
  ASSERT_EQ(S_OK, m_manager->get_SizeListAction(&size));
  EXPECT_EQ(4, size);
  ASSERT_EQ(S_OK, m_manager->get_SizeListPolicyAction(&size));
  EXPECT_EQ(4, size);

  // Locality 1: the second-language texts.
  _ACTION_INFO actions[4] = {};
  // The count goes in as the room in the array and comes back as the number written, here 2 of the
  // 4 rows.
  INT n = 2;
  ASSERT_EQ(S_OK, m_manager->GetListAction(&n, actions));
  ASSERT_EQ(2, n);
  EXPECT_EQ(u"ру1", std::u16string(actions[0].m_description));
  // Row 1 has Field2 = 1 and Field3 = 0, so it allows and does not monitor; row 2 is the other way
  // round.
  EXPECT_EQ(1, actions[0].m_bAllow);
  EXPECT_EQ(0, actions[0].m_bMonitoring);
  EXPECT_EQ(0, actions[1].m_bAllow);
  EXPECT_EQ(1, actions[1].m_bMonitoring);
  // The third element lies beyond the count passed in and must stay untouched.
  EXPECT_EQ(nullptr, actions[2].m_description);
  // The descriptions are BSTRs that the caller owns and has to free. The pointers left behind are
  // stale until the next call overwrites them.
  for (int i = 0; i < n; ++i) SysFreeString(actions[i].m_description);

  // Locality 0: the first texts.
  m_setup.SetSetting("Field6", EncInt(0));
  // The object has to authorize again before the changed locality shows in the texts.
  Reauthorize();
  n = 4;
  ASSERT_EQ(S_OK, m_manager->GetListPolicyAction(&n, actions));
  ASSERT_EQ(4, n);
  EXPECT_EQ(u"en4", std::u16string(actions[3].m_description));
  for (int i = 0; i < n; ++i) SysFreeString(actions[i].m_description);
  m_setup.SetSetting("Field6", EncInt(1));

  n = 0;
  // A null array is accepted as long as no elements are asked for.
  EXPECT_EQ(S_OK, m_manager->GetListAction(&n, nullptr));
  EXPECT_EQ(0, n);
  n = 1;
  EXPECT_EQ(E_POINTER, m_manager->GetListAction(&n, nullptr));
}

TEST_F(Policies, AFailedActionListFreesWhatItWrote) {
  Exec("INSERT INTO USysTable5(Field2,Field3,Field4,Field5) VALUES('" + EncInt(1) + "','" + EncInt(1) + "','" +
       EncText(u"a") + "','" + EncText(u"б") + "')");
  // The second row has texts that cannot be decrypted, so the call fails after the first row has
  // already been read.
  Exec("INSERT INTO USysTable5(Field2,Field3,Field4,Field5) VALUES('" + EncInt(1) + "','" + EncInt(1) +
       "','x','not cipher')");
  _ACTION_INFO actions[2] = {};
  INT n = 2;
  EXPECT_EQ(E_FAIL, m_manager->GetListAction(&n, actions));
  // On failure the count keeps the value passed in, so it does not say how many elements are
  // valid.
  EXPECT_EQ(2, n);
  // Both descriptions must be null: a pointer left here would be freed a second time by a caller
  // that cleans up its array.
  EXPECT_EQ(nullptr, actions[0].m_description);
  EXPECT_EQ(nullptr, actions[1].m_description);
}

}  // namespace
