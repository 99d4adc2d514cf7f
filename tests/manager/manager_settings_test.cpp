// The settings methods of a Manager created through the registry: ports,
// locality, version, debug log, identification mode, safe-search switch,
// the administrator test, the fixed answers and the object's own
// interfaces.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/fixtures/manager.h"

namespace {

using kalvex::test::kGuiModuleId;
using kalvex::test::ManagerTest;

// Plain form of the port list as stored: 100 LONG values of 4 bytes each, which gives the 400
// bytes that StoredPorts expects.
struct PortBlock {
  LONG ports[100];
};

class ManagerSettings : public ManagerTest {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so no test runs without authorization.
  // TearDown still runs and resets the settings row, which several tests delete.
  void SetUp() override {
    ManagerTest::SetUp();
    m_setup.ResetSettingsRow(true);
    ASSERT_EQ(S_OK, Authorize(kGuiModuleId));  // the source is registered: entries reach the file
  }
  void TearDown() override { m_setup.ResetSettingsRow(false); }
  // The stored port block, which must decrypt to exactly 400 bytes.
  PortBlock StoredPorts() {
    const std::string cipher = m_setup.Query("SELECT Field3 FROM USysTable1");
    std::vector<BYTE> work(cipher.size());
    // EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions that
    // return void.
    EXPECT_EQ(400, m_setup.Crypto().DecryptBytes(cipher.c_str(), static_cast<DWORD>(cipher.size()), work.data()));
    PortBlock block{};
    std::memcpy(&block, work.data(), sizeof block);
    return block;
  }
};

TEST_F(ManagerSettings, PutPortsStoresTheBlock) {
  // The order matters: each shorter list must blank what the longer one left. After 99 ports, a
  // count of 1 must keep 1000 in slot 0 and turn 1001 to 1098 back into 0. Slot 99 stays 0
  // throughout, as 99 is the largest count accepted.
  for (const INT count : {99, 1, 0}) {
    SCOPED_TRACE(count);
    INT ports[100];
    for (INT i = 0; i < 100; ++i) ports[i] = 1000 + i;
    INT n = count;
    EXPECT_EQ(S_OK, m_manager->PutPorts(&n, ports));
    EXPECT_EQ(count, n);
    const PortBlock block = StoredPorts();
    for (INT i = 0; i < 100; ++i) EXPECT_EQ(i < count ? 1000 + i : 0, block.ports[i]) << i;
  }
}

TEST_F(ManagerSettings, PutPortsRefusals) {
  INT ports[100] = {7};
  INT one = 1;
  ASSERT_EQ(S_OK, m_manager->PutPorts(&one, ports));
  // Snapshot of the encrypted text, compared again after the refusals to show that none of them
  // touched the stored block.
  const std::string stored = m_setup.Query("SELECT Field3 FROM USysTable1");
  struct Case {
    const char* name;
    INT count;
    INT* array;
    HRESULT hr;
    std::vector<std::string> entries;
  };
  // 100 is one past the limit and is the only one of these refusals that leaves a log entry; bad
  // arguments are turned down silently.
  const Case cases[] = {
      {"100 ports", 100, ports, E_FAIL, {"Слишком много портов"}},
      {"a negative count", -1, ports, E_INVALIDARG, {}},
      {"no array", 3, nullptr, E_INVALIDARG, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = m_setup.Entries().size();
    INT n = c.count;
    EXPECT_EQ(c.hr, m_manager->PutPorts(&n, c.array));
    EXPECT_EQ(c.entries, m_setup.EntriesSince(before));
  }
  // Kept out of the table because the loop always passes a valid count pointer.
  EXPECT_EQ(E_POINTER, m_manager->PutPorts(nullptr, ports));
  EXPECT_EQ(stored, m_setup.Query("SELECT Field3 FROM USysTable1"));
  // The same call succeeded above, so its failure now comes from the absent row: PutPorts needs an
  // existing row and does not create one.
  m_setup.Exec("DELETE FROM USysTable1");
  const size_t before = m_setup.Entries().size();
  EXPECT_EQ(E_FAIL, m_manager->PutPorts(&one, ports));
  EXPECT_EQ(std::vector<std::string>{"Отсутствует запись в таблице настроек"}, m_setup.EntriesSince(before));
}

TEST_F(ManagerSettings, LocalityVersionAndOldInterface) {
  EXPECT_EQ(S_OK, m_manager->put_Locality(2));
  // Checked in the table as well as through the getter, so a value kept only in memory would not
  // pass.
  EXPECT_EQ(2, m_setup.Setting<LONG>("Field6"));
  LONG locality = 0;
  EXPECT_EQ(S_OK, m_manager->get_Locality(&locality));
  EXPECT_EQ(2, locality);
  CComPtr<IManager> old;
  ASSERT_EQ(S_OK, m_manager->QueryInterface(&old));
  // Cleared so that the 2 must come from the old interface and not from the previous call.
  locality = 0;
  EXPECT_EQ(S_OK, old->get_Locality(&locality));
  EXPECT_EQ(2, locality);

  m_setup.SetSetting("Field5", m_setup.EncInt(0x2000003));
  // Authorize runs again once Field5 holds the new version, and both version getters are read only
  // after it.
  ASSERT_EQ(S_OK, Authorize(kGuiModuleId));
  LONG version = 0;
  INT type = 0;
  EXPECT_EQ(S_OK, m_manager->GetVersionCF(&version, &type));
  EXPECT_EQ(0x2000003, version);
  EXPECT_EQ(11, type);
  version = 0;
  EXPECT_EQ(S_OK, old->get_VersionVrel(&version));
  EXPECT_EQ(0x2000003, version);
  EXPECT_EQ(E_POINTER, m_manager->GetVersionCF(nullptr, &type));

  // Without a settings row nothing is stored, and the call says so.
  m_setup.Exec("DELETE FROM USysTable1");
  const size_t before = m_setup.Entries().size();
  EXPECT_EQ(E_FAIL, m_manager->put_Locality(5));
  EXPECT_EQ(std::vector<std::string>{"Ошибка записи параметров локализации: нет строки настроек"},
            m_setup.EntriesSince(before));
  // The getter still works with the row gone, and the refused 5 has not replaced the earlier 2.
  EXPECT_EQ(S_OK, m_manager->get_Locality(&locality));
  EXPECT_EQ(2, locality);
}

TEST_F(ManagerSettings, SwitchesRoundTrip) {
  VARIANT_BOOL flag = VARIANT_FALSE;
  EXPECT_EQ(S_OK, m_manager->put_DebugLog(VARIANT_TRUE));
  EXPECT_EQ(S_OK, m_manager->get_DebugLog(&flag));
  EXPECT_EQ(VARIANT_TRUE, flag);
  CComPtr<ITray> tray;
  ASSERT_EQ(S_OK, m_manager->QueryInterface(&tray));
  EXPECT_EQ(S_OK, m_manager->put_SafeSearchRedirect(VARIANT_TRUE));
  EXPECT_EQ(S_OK, m_manager->get_SafeSearchRedirect(&flag));
  EXPECT_EQ(VARIANT_TRUE, flag);
  EXPECT_EQ(S_OK, m_manager->put_IdentificationMode(IPIdentification));
  // Starts at the other mode, so the check fails if the getter writes nothing.
  UserIdentificationModes mode = WindowsIdentification;
  EXPECT_EQ(S_OK, m_manager->get_IdentificationMode(&mode));
  EXPECT_EQ(IPIdentification, mode);
  m_setup.Exec("DELETE FROM USysTable1");
  EXPECT_EQ(E_FAIL, m_manager->put_IdentificationMode(WindowsIdentification));
  EXPECT_EQ(E_FAIL, m_manager->put_SafeSearchRedirect(VARIANT_FALSE));
  EXPECT_EQ(E_FAIL, m_manager->put_DebugLog(VARIANT_FALSE));
}

TEST_F(ManagerSettings, IsAdminLooksAtTheAccount) {
  CComPtr<ITray> tray;
  CComPtr<IManager> old;
  ASSERT_EQ(S_OK, m_manager->QueryInterface(&tray));
  ASSERT_EQ(S_OK, m_manager->QueryInterface(&old));
  struct Case {
    const char* name;
    const char16_t* sid;
    VARIANT_BOOL admin;
  };
  // Only the first account counts as an administrator. Unknown, malformed, empty and null SIDs are
  // ordinary "no" answers with S_OK, not errors.
  const Case cases[] = {
      {"local system", u"S-1-5-18", VARIANT_TRUE},
      {"an account that does not exist", u"S-1-5-21-1-2-3-4242", VARIANT_FALSE},
      {"not a SID", u"administrator", VARIANT_FALSE},
      {"empty", u"", VARIANT_FALSE},
      {"none", nullptr, VARIANT_FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SysAllocString turns an empty string into a non-null BSTR of length zero, so "empty" and
    // "none" are different inputs.
    BSTR sid = c.sid != nullptr ? SysAllocString(c.sid) : nullptr;
    for (int way = 0; way < 3; ++way) {
      // 7 is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so a call that leaves the result
      // unwritten is caught.
      VARIANT_BOOL result = 7;
      const HRESULT hr = way == 0 ? m_manager->isAdmin(sid, &result)
                                  : way == 1 ? tray->isAdmin(sid, &result) : old->isAdmin(sid, &result);
      EXPECT_EQ(S_OK, hr);
      EXPECT_EQ(c.admin, result);
    }
    // The caller owns the string, so it is freed after all three interfaces have used it;
    // SysFreeString accepts null.
    SysFreeString(sid);
  }
  EXPECT_EQ(E_POINTER, tray->isAdmin(nullptr, nullptr));
}

TEST_F(ManagerSettings, FixedAnswersAndOwnInterfaces) {
  INT count = 0;
  EXPECT_EQ(S_OK, m_manager->get_CountPorts(&count));
  // The same 99 that PutPorts accepts as its largest count.
  EXPECT_EQ(99, count);
  EXPECT_EQ(E_FAIL, m_manager->GetPorts(&count, nullptr));
  EXPECT_EQ(S_OK, m_manager->EnableHtmlInfo(nullptr, nullptr, nullptr, VARIANT_TRUE));
  EXPECT_EQ(S_OK, m_manager->DisableHtmlInfo(nullptr, nullptr, nullptr, VARIANT_TRUE));
  CComPtr<IManager> old;
  ASSERT_EQ(S_OK, m_manager->QueryInterface(&old));
  IPolicy* policy = nullptr;
  EXPECT_EQ(E_FAIL, old->GetPolicy(GUID_NULL, &policy));
  EXPECT_EQ(E_FAIL, old->RemovePolicy(GUID_NULL));

  // A deliberately invalid non-null pointer, never dereferenced: the failing call must overwrite
  // it with null.
  IListUrls* lists = reinterpret_cast<IListUrls*>(0x1);
  EXPECT_EQ(E_NOINTERFACE, m_manager->get_ListUrls(&lists));
  EXPECT_EQ(nullptr, lists);

  // COM requires QueryInterface for IUnknown to return the same pointer for one object every time,
  // so this pointer serves as the manager's identity below.
  CComPtr<IUnknown> identity;
  ASSERT_EQ(S_OK, m_manager->QueryInterface(&identity));
  CComPtr<IFilterTimes> filterTimes;
  EXPECT_EQ(S_OK, m_manager->get_FilterTimes(&filterTimes));
  CComPtr<IGroup> group;
  ASSERT_EQ(S_OK, m_manager->QueryInterface(&group));
  CComPtr<IWorkTimes> workTimes;
  EXPECT_EQ(S_OK, group->get_WorkTimes(&workTimes));
  CComPtr<IPolicy> currentPolicy;
  ASSERT_EQ(S_OK, m_manager->QueryInterface(&currentPolicy));
  CComPtr<IListUrls> policyLists;
  // The list interface refused by the manager's own getter is available through IPolicy.
  EXPECT_EQ(S_OK, currentPolicy->get_ListUrls(&policyLists));
  for (IUnknown* p : {static_cast<IUnknown*>(filterTimes.p), static_cast<IUnknown*>(workTimes.p),
                      static_cast<IUnknown*>(policyLists.p)}) {
    // Interface pointers of one object may differ in address, so each is first converted to its
    // IUnknown and only then compared.
    CComPtr<IUnknown> back;
    ASSERT_EQ(S_OK, p->QueryInterface(&back));
    EXPECT_EQ(identity.p, back.p);
  }
  EXPECT_EQ(E_POINTER, m_manager->get_FilterTimes(nullptr));
  EXPECT_EQ(E_POINTER, group->get_WorkTimes(nullptr));
  // put_ID answers S_OK and changes nothing.
  LONG id = -1;
  EXPECT_EQ(S_OK, group->put_ID(42));
  EXPECT_EQ(S_OK, group->get_ID(&id));
  EXPECT_EQ(0, id);
}

TEST_F(ManagerSettings, FilterTimesCountAndRead) {
  // Leftover rows would change the count of 2 and the order of entries checked below.
  m_setup.Exec("DELETE FROM USysTable25");
  for (const auto& [day, from, to] : {std::tuple{1, 28800, 64800}, std::tuple{3, 0, 3600}}) {
    m_setup.Exec("INSERT INTO USysTable25(Field2,Field3,Field4) VALUES('" + m_setup.EncInt(day) + "','" +
                 m_setup.EncInt(from) + "','" + m_setup.EncInt(to) + "')");
  }
  CComPtr<IFilterTimes> times;
  ASSERT_EQ(S_OK, m_manager->get_FilterTimes(&times));
  INT count = 0;
  EXPECT_EQ(S_OK, times->get_CountTimeParts(&count));
  EXPECT_EQ(2, count);
  WORKTIME read[3] = {};
  // The count goes in as capacity and comes back as the number of entries read, limited to the 2
  // rows: 3 gives 2, 1 gives 1, and both 0 and -2 give 0, still with S_OK.
  for (const INT capacity : {3, 1, 0, -2}) {
    SCOPED_TRACE(capacity);
    INT n = capacity;
    EXPECT_EQ(S_OK, times->GetWorkTimes(&n, read));
    EXPECT_EQ(std::max(0, std::min(capacity, 2)), n);
  }
  // Set again because the call overwrites it; the last loop pass left it at 0.
  INT n = 3;
  ASSERT_EQ(S_OK, times->GetWorkTimes(&n, read));
  ASSERT_EQ(2, n);
  EXPECT_EQ(1, read[0].m_dayOfWeek);
  EXPECT_EQ(28800, read[0].m_timeFrom);
  EXPECT_EQ(64800, read[0].m_timeTo);
  EXPECT_EQ(3, read[1].m_dayOfWeek);
  EXPECT_EQ(3600, read[1].m_timeTo);
  m_setup.Exec("DELETE FROM USysTable25");
}

}  // namespace
