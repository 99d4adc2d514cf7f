// Policy rows written straight into the test database, and the selection
// of one of them as a Manager object's current policy through the object's
// own policy enumeration. Header only.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "module/manager_interfaces.h"
#include "platform/com/guid.h"
#include "schema/policy_row.h"
#include "schema/strings.h"
#include "tests/fixtures/manager.h"

namespace kalvex::test {

inline constexpr GUID kFirstPolicy = MakeGuid("11111111-2222-3333-4444-555555555555");
inline constexpr GUID kSecondPolicy = MakeGuid("66666666-7777-8888-9999-AAAAAAAAAAAA");

// Empties the tables of policies and of what hangs on them.
inline void ClearPolicyTables(ManagerSetup& setup) {
  for (const char* table : {"USysTable2", "USysTable3", "USysTable4", "USysTable5", "USysTable6", "USysTable9",
                            "USysTable10", "USysTable12", "USysTable13", "USysTable17", "USysTable19",
                            "USysTable20", "USysTable21", "USysTable23", "USysTable25", "USysTable28",
                            "USysTable31", "USysTable32", "USysTable33"}) {
    setup.Exec(std::string("DELETE FROM ") + table);
  }
}

// Inserts a policy with `guid`, the name `name` (in the settings locality),
// actions `known` and `unknown`, AllowCookies `cookies` and the default
// parameters of a new policy; returns its id.
inline LONG InsertPolicy(ManagerSetup& setup, const GUID& guid, const std::u16string& name, LONG known = 0,
                         LONG unknown = 0, LONG cookies = 1) {
  Qub::OLEDB::OLEDBSession& session = setup.Session();
  CColumnCrypto* crypto = &setup.Crypto();
  OLEDBCryptoRecordSet<CPolicyAccessor> row(session, crypto, false);
  row.m_field4.value = AddString(name, session, crypto);
  row.m_field5.value = AddString(u"описание " + name, session, crypto);
  row.m_field2.value = known;
  row.m_field3.value = unknown;
  row.SetGuid(guid).SetBaseGuid(GUID_NULL).SetDenyBanner(0).SetAllowCookies(cookies).SetStandard(0);
  row.SetViewHtmlInfo(1).SetPostQuery(1).SetProcessingURL(1).SetDynamicFiltration(1).SetContentFiltering(1);
  row.SetTextOnBlockPage(u"").SetUrlRedirect(u"").SetStealthMode(0).SetStandbyMode(0).SetStandbyTime(0.0);
  row.InsertRow();
  return std::stol(setup.Query("SELECT MAX(Field1) FROM USysTable4"));
}

// Makes the `index`-th policy row (0 first, in row order) the current
// policy of the object behind `policies`: Reset, Skip, Next.
inline void SelectPolicy(IEnumPolicy* policies, ULONG index) {
  ASSERT_EQ(S_OK, policies->Reset());
  ASSERT_EQ(S_OK, policies->Skip(index));
  IPolicy* policy = nullptr;
  ASSERT_EQ(S_OK, policies->Next(&policy));
  ASSERT_NE(nullptr, policy);
  policy->Release();
}

// Expects the enumerator to be at its end: Next gives S_OK and null.
template <class Item, class Enumerator>
void ExpectAtEnd(Enumerator* enumerator) {
  Item* next = reinterpret_cast<Item*>(1);
  EXPECT_EQ(S_OK, enumerator->Next(&next));
  EXPECT_EQ(nullptr, next);
}

// A Manager authorised on a settings row with the debug log on (so that
// entries reach the file) and empty policy tables.
class PolicyTablesTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    m_setup.ResetSettingsRow(true);
    ASSERT_EQ(S_OK, Authorize(kGuiModuleId));
    ClearPolicyTables(m_setup);
  }
  void TearDown() override { m_setup.ResetSettingsRow(false); }
};

}  // namespace kalvex::test
