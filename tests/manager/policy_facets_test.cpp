// The policy facets of a Manager created through the registry: the policy
// enumeration, Params and the single columns of the policy row, the
// content sets, the traffic limits, the work times, file-type removal and
// the proxy settings.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/com/guid.h"
#include "tests/fixtures/manager.h"
#include "tests/manager/in_process.h"
#include "tests/manager/policy_rows.h"

// The module object of the objects this program makes itself.
CAtlModule g_testModule;

namespace {

using kalvex::test::ClearPolicyTables;
using kalvex::test::InsertPolicy;
using kalvex::test::kGuiModuleId;
using kalvex::test::PolicyTablesTest;
using kalvex::test::ExpectAtEnd;
using kalvex::test::SelectPolicy;

constexpr GUID kFirst = kalvex::test::kFirstPolicy;
constexpr GUID kSecond = kalvex::test::kSecondPolicy;
// Belongs to no policy that SetUp inserts, so it can serve as a new GUID without a clash.
constexpr GUID kThird = MakeGuid("BBBBBBBB-CCCC-DDDD-EEEE-FFFFFFFFFFFF");
// What put_Params returns when the row of the current policy has been deleted underneath it.
constexpr HRESULT kRowGone = static_cast<HRESULT>(0x80040E13);

// m_policies and m_policy are two interfaces of the same manager, which has one current policy.
// Moving the enumeration through the first decides which row the calls on the second read and
// write, so most tests begin with SelectPolicy.
class PolicyFacets : public PolicyTablesTest {
 protected:
  void SetUp() override {
    PolicyTablesTest::SetUp();
    m_firstId = InsertPolicy(m_setup, kFirst, u"Первая");
    m_secondId = InsertPolicy(m_setup, kSecond, u"Вторая");
    ASSERT_EQ(S_OK, m_manager->QueryInterface(&m_policies));
    ASSERT_EQ(S_OK, m_manager->QueryInterface(&m_policy));
  }

  // The result is the text the database returned, which is why counts are compared with strings
  // such as "1".
  std::string Count(const std::string& where) { return m_setup.Query("SELECT COUNT(*) FROM " + where); }
  std::string PolicyColumn(const char* column, LONG id) {
    return m_setup.Query(std::string("SELECT ") + column + " FROM USysTable4 WHERE Field1=" + std::to_string(id));
  }
  // Gives the GUID of the current policy, or GUID_NULL when there is none; get_Params returns S_OK
  // in both cases. The two texts are freed here because the caller owns them, and SysFreeString
  // accepts null.
  GUID CurrentGuid() {
    _POLICY_INFO info{};
    EXPECT_EQ(S_OK, m_policy->get_Params(&info));
    SysFreeString(info.m_name);
    SysFreeString(info.m_description);
    return info.m_idPolicy;
  }
  LONG m_firstId = 0;
  LONG m_secondId = 0;
  CComPtr<IEnumPolicy> m_policies;
  CComPtr<IPolicy> m_policy;
};

TEST_F(PolicyFacets, EnumerationSkipsAndEndsWithNull) {
  // The position counts from 0, so 1 selects the second policy.
  SelectPolicy(m_policies, 1);
  EXPECT_EQ(kSecond, CurrentGuid());
  ExpectAtEnd<IPolicy>(m_policies.p);
  // Asking again at the end must give the end again, without wrapping round to the first row.
  ExpectAtEnd<IPolicy>(m_policies.p);

  ASSERT_EQ(S_OK, m_policies->Reset());
  // Skipping 5 of 2 rows is no error; it only leaves the enumeration at its end.
  EXPECT_EQ(S_OK, m_policies->Skip(5));
  ExpectAtEnd<IPolicy>(m_policies.p);
  EXPECT_EQ(E_POINTER, m_policies->Next(nullptr));

  // Without an out-pointer the row is loaded all the same.
  ASSERT_EQ(S_OK, m_policies->Reset());
  EXPECT_EQ(E_POINTER, m_policies->Next(nullptr));
  // The call returned E_POINTER, yet it made the first policy current.
  EXPECT_EQ(kFirst, CurrentGuid());
}

TEST_F(PolicyFacets, ARowThatCannotBeReadLeavesThePolicyBefore) {
  // Spoils a column that has to be decoded, so that loading the second row fails while the first
  // can still be read.
  m_setup.Exec("UPDATE USysTable4 SET Field8='' WHERE Field1=" + std::to_string(m_secondId));
  SelectPolicy(m_policies, 0);
  IPolicy* next = nullptr;
  EXPECT_EQ(E_FAIL, m_policies->Next(&next));
  EXPECT_EQ(nullptr, next);
  // The failed load must not leave a half-filled row behind: the first policy stays current.
  EXPECT_EQ(kFirst, CurrentGuid());
}

TEST_F(PolicyFacets, EntriesNameTheGroupOrTheFileType) {
  SelectPolicy(m_policies, 0);
  CComPtr<IWorkTimes> times;
  ASSERT_EQ(S_OK, m_policy->get_WorkTimes(&times));
  m_setup.Exec("CREATE TRIGGER refuse2 BEFORE INSERT ON USysTable2 BEGIN SELECT RAISE(ABORT,'refused'); END");
  m_setup.Exec("CREATE TRIGGER refuse19 BEFORE DELETE ON USysTable19 BEGIN SELECT RAISE(ABORT,'refused'); END");
  // A row trigger fires only for rows that the statement touches, so the removal needs a file type
  // 5 to be refused on.
  m_setup.Exec("INSERT INTO USysTable19 (Field1,Field2,Field3) VALUES(5,0,'')");
  // Taken after the preparation, so that only entries of the two failing calls are compared.
  const size_t before = m_setup.Entries().size();
  WORKTIME time{1, 2, 3};
  EXPECT_TRUE(FAILED(times->SetWorkTimes(1, &time)));
  EXPECT_TRUE(FAILED(m_manager->RemoveFileTypes(5)));
  m_setup.Exec("DROP TRIGGER refuse2");
  m_setup.Exec("DROP TRIGGER refuse19");
  const std::vector<std::string> entries = m_setup.EntriesSince(before);
  ASSERT_EQ(2u, entries.size());
  // The object has loaded no group: its id is 0.
  EXPECT_EQ(0u, entries[0].find("Установка временного интервала для группы 0: ")) << entries[0];
  EXPECT_EQ(0u, entries[1].find("Ошибка удаления группы расширений файлов 5: ")) << entries[1];
  // The refused removal leaves the file type in place.
  EXPECT_EQ("1", Count("USysTable19"));
}

TEST_F(PolicyFacets, ParamsUpdateWritesOnlyItsColumns) {
  SelectPolicy(m_policies, 0);
  // Columns that put_Params has no business changing. Field4 and Field5 are ids of texts: the
  // texts in USysTable32 change while the ids stay.
  const char* kept[] = {"Field4", "Field5", "Field10", "Field11", "Field12", "Field13", "Field14",
                        "Field15", "Field16", "Field17", "Field20", "Field21"};
  std::vector<std::string> before;
  for (const char* column : kept) before.push_back(PolicyColumn(column, m_firstId));

  // The last three numbers, 7, 8 and 9, must arrive in Field2, Field3 and Field9. The description
  // is null on purpose.
  _POLICY_INFO info{kThird, kSecond, SysAllocString(u"Новое имя"), nullptr, 1, 1, 0, 7, 8, 9};
  ASSERT_EQ(S_OK, m_policy->put_Params(info));
  SysFreeString(info.m_name);

  for (size_t i = 0; i < std::size(kept); ++i) EXPECT_EQ(before[i], PolicyColumn(kept[i], m_firstId)) << kept[i];
  EXPECT_EQ("7", PolicyColumn("Field2", m_firstId));
  EXPECT_EQ("8", PolicyColumn("Field3", m_firstId));
  EXPECT_EQ("9", PolicyColumn("Field9", m_firstId));
  EXPECT_EQ(m_setup.EncText(u"{BBBBBBBB-CCCC-DDDD-EEEE-FFFFFFFFFFFF}"), PolicyColumn("Field18", m_firstId));
  EXPECT_EQ(1, m_setup.Dec<LONG>(PolicyColumn("Field8", m_firstId)));
  EXPECT_EQ(0, m_setup.Dec<LONG>(PolicyColumn("Field7", m_firstId)));
  // The name is reached through the id in Field4, which shows that the existing text row was
  // rewritten.
  EXPECT_EQ(m_setup.EncText(u"Новое имя"),
            m_setup.Query("SELECT Field4 FROM USysTable32 WHERE Field2=" + PolicyColumn("Field4", m_firstId)));
  // A null description is stored as an encrypted empty text.
  EXPECT_EQ(m_setup.EncText(u""),
            m_setup.Query("SELECT Field4 FROM USysTable32 WHERE Field2=" + PolicyColumn("Field5", m_firstId)));
  // Still the two policies of SetUp: a policy that was loaded is updated and not inserted again.
  EXPECT_EQ("2", Count("USysTable4"));

  _POLICY_INFO read{};
  ASSERT_EQ(S_OK, m_policy->get_Params(&read));
  EXPECT_EQ(std::u16string(u"Новое имя"), read.m_name);
  // The null written above comes back as an empty string, not as a null pointer.
  EXPECT_EQ(std::u16string(u""), read.m_description);
  EXPECT_EQ(1, read.m_bStandard);
  EXPECT_EQ(1, read.m_bDenyBanner);
  EXPECT_EQ(0, read.m_bAllowCookies);
  SysFreeString(read.m_name);
  SysFreeString(read.m_description);
}

TEST_F(PolicyFacets, ParamsRefusesAGoneRowAndAmbiguousGuids) {
  struct Case {
    const char* name;
    GUID guid;
    bool removeRow;
    HRESULT expected;
  };
  const Case cases[] = {
      {"row removed", kFirst, true, kRowGone},
      {"GUID of the other policy", kSecond, false, E_INVALIDARG},
      {"null GUID", GUID_NULL, false, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused write gives up the current policy, and one case deletes a row, so each case builds
    // and selects its policies afresh.
    ClearPolicyTables(m_setup);
    m_firstId = InsertPolicy(m_setup, kFirst, u"Первая");
    m_secondId = InsertPolicy(m_setup, kSecond, u"Вторая");
    SelectPolicy(m_policies, 0);
    // The row goes after it was loaded, so the object still believes it has a current policy.
    if (c.removeRow) m_setup.Exec("DELETE FROM USysTable4 WHERE Field1=" + std::to_string(m_firstId));
    // Counted after the deletion, so the comparison below sees only what put_Params does.
    const std::string strings = Count("USysTable32");
    _POLICY_INFO info{c.guid, GUID_NULL, SysAllocString(u"x"), SysAllocString(u"y"), 0, 0, 1, 1, 1, 1};
    EXPECT_EQ(c.expected, m_policy->put_Params(info));
    SysFreeString(info.m_name);
    SysFreeString(info.m_description);
    // A refused write must not leave behind texts that no policy refers to.
    EXPECT_EQ(strings, Count("USysTable32"));
    EXPECT_EQ(c.removeRow ? "1" : "2", Count("USysTable4"));
    if (!c.removeRow) {
      // This is the text form of kFirst: the stored GUID has not been replaced.
      EXPECT_EQ(m_setup.EncText(u"{11111111-2222-3333-4444-555555555555}"), PolicyColumn("Field18", m_firstId));
    }
    // A cursor's policy is given up on a failure.
    EXPECT_EQ(GUID_NULL, CurrentGuid());
  }
}

TEST_F(PolicyFacets, CreatedPolicyGetsOneRowWithTheDefaults) {
  IPolicy* created = nullptr;
  const HRESULT hr = m_manager->CreatePolicy(&created);
  if (hr == E_NOTIMPL) GTEST_SKIP() << "policy creation is not built on this branch";
  ASSERT_EQ(S_OK, hr);
  // Only the extra reference goes. The object lives on through m_policy and remembers that its
  // policy is new, which the write below depends on.
  created->Release();
  const std::string strings = Count("USysTable32");
  _POLICY_INFO info{kThird, GUID_NULL, SysAllocString(u"Новая"), SysAllocString(u"Описание"), 0, 0, 1, 1, 2, 3};
  ASSERT_EQ(S_OK, m_policy->put_Params(info));
  // The row appears with put_Params and not with CreatePolicy: two policies from SetUp and this
  // one.
  EXPECT_EQ("3", Count("USysTable4"));
  // A new policy brings two texts, its name and its description.
  EXPECT_EQ(std::to_string(std::stoi(strings) + 2), Count("USysTable32"));
  // The newest row has the highest id.
  const LONG id = std::stol(m_setup.Query("SELECT MAX(Field1) FROM USysTable4"));
  // These flags are not part of _POLICY_INFO, so a new row must supply them itself, and they start
  // as 1.
  for (const char* column : {"Field10", "Field11", "Field12", "Field13", "Field14"}) {
    EXPECT_EQ(1, m_setup.Dec<LONG>(PolicyColumn(column, id))) << column;
  }
  EXPECT_EQ(0, m_setup.Dec<LONG>(PolicyColumn("Field17", id)));
  EXPECT_EQ("", PolicyColumn("Field15", id));
  EXPECT_EQ(0, m_setup.Dec<SHORT>(PolicyColumn("Field20", id)));
  EXPECT_EQ(0.0, m_setup.Dec<DATE>(PolicyColumn("Field21", id)));
  const std::string where = "USysTable33 WHERE Field2=" + std::to_string(id);
  // A new policy also gets its one row of switches, all of them off.
  EXPECT_EQ("1", Count(where));
  for (const char* column : {"Field3", "Field4", "Field5", "Field6", "Field7", "Field8"}) {
    EXPECT_EQ(0, m_setup.Dec<LONG>(m_setup.Query(std::string("SELECT ") + column + " FROM " + where))) << column;
  }
  // The next write updates the row it made.
  ASSERT_EQ(S_OK, m_policy->put_Params(info));
  EXPECT_EQ("3", Count("USysTable4"));
  SysFreeString(info.m_name);
  SysFreeString(info.m_description);
}

TEST_F(PolicyFacets, AFailedCreationKeepsThePolicyNew) {
  IPolicy* created = nullptr;
  const HRESULT hr = m_manager->CreatePolicy(&created);
  if (hr == E_NOTIMPL) GTEST_SKIP() << "policy creation is not built on this branch";
  ASSERT_EQ(S_OK, hr);
  created->Release();
  // The switch row is written after the policy row: refusing it rolls back
  // an insert whose id the object had already taken.
  m_setup.Exec("CREATE TRIGGER refuse33 BEFORE INSERT ON USysTable33 BEGIN SELECT RAISE(ABORT,'refused'); END");
  _POLICY_INFO info{kThird, GUID_NULL, SysAllocString(u"Новая"), SysAllocString(u"Описание"), 0, 0, 1, 1, 2, 3};
  // The failure comes late, after the policy row was inserted, so this checks the rollback and the
  // state of the object together.
  EXPECT_TRUE(FAILED(m_policy->put_Params(info)));
  m_setup.Exec("DROP TRIGGER refuse33");
  // The inserted policy row is gone again, leaving the two of SetUp.
  EXPECT_EQ("2", Count("USysTable4"));
  EXPECT_EQ(GUID_NULL, CurrentGuid());
  // Still a new policy: the next write creates it instead of editing an id
  // the database may give out again.
  ASSERT_EQ(S_OK, m_policy->put_Params(info));
  EXPECT_EQ("3", Count("USysTable4"));
  // The failed attempt left no switch row, and the successful one added exactly one.
  EXPECT_EQ("1", Count("USysTable33"));
  SysFreeString(info.m_name);
  SysFreeString(info.m_description);
}

TEST_F(PolicyFacets, SingleColumns) {
  SelectPolicy(m_policies, 0);
  const std::u16string long3000(3000, u'т');
  BSTR text = SysAllocString(long3000.c_str());
  ASSERT_EQ(S_OK, m_policy->put_TextOnBlockPage(text));
  SysFreeString(text);
  BSTR read = nullptr;
  ASSERT_EQ(S_OK, m_policy->get_TextOnBlockPage(&read));
  // A text of 3000 characters is accepted without an error, but only its first 2047 come back.
  EXPECT_EQ(long3000.substr(0, 2047), std::u16string(read));
  SysFreeString(read);

  struct ModeCase {
    LONG written;
    EnumStandbyMode read;
  };
  // 65537 is 65536 + 1, so its low 16 bits are 1, and it must read back as Standby.
  for (const ModeCase& c : {ModeCase{Shutdown, Shutdown}, ModeCase{65537, Standby}, ModeCase{0, Online}}) {
    SCOPED_TRACE(c.written);
    ASSERT_EQ(S_OK, m_policy->put_StandbyMode(static_cast<EnumStandbyMode>(c.written)));
    EnumStandbyMode mode = Online;
    ASSERT_EQ(S_OK, m_policy->get_StandbyMode(&mode));
    EXPECT_EQ(c.read, mode);
  }
  ASSERT_EQ(S_OK, m_policy->put_StandbyTime(45000.75));
  DATE time = 0;
  ASSERT_EQ(S_OK, m_policy->get_StandbyTime(&time));
  // 45000.75 has an exact binary form, so the value can be compared without a tolerance.
  EXPECT_EQ(45000.75, time);

  // Any VARIANT_BOOL but VARIANT_FALSE stores 1, as the other flag writers do.
  for (const VARIANT_BOOL flag : {VARIANT_BOOL(1), VARIANT_FALSE, VARIANT_TRUE}) {
    SCOPED_TRACE(flag);
    ASSERT_EQ(S_OK, m_policy->put_ViewHtmlInfo(flag));
    ASSERT_EQ(S_OK, m_policy->put_PostQuery(flag));
    // Both flags must follow each value in turn, including back to 0 in the middle of the list.
    EXPECT_EQ(flag != VARIANT_FALSE ? 1 : 0, m_setup.Dec<LONG>(PolicyColumn("Field10", m_firstId)));
    EXPECT_EQ(flag != VARIANT_FALSE ? 1 : 0, m_setup.Dec<LONG>(PolicyColumn("Field11", m_firstId)));
  }
  // The reader has to cope with stored numbers other than 0 and 1: 5 must come out as
  // VARIANT_TRUE.
  m_setup.Exec("UPDATE USysTable4 SET Field10='" + m_setup.EncInt(5) + "'");
  VARIANT_BOOL flag = VARIANT_FALSE;
  ASSERT_EQ(S_OK, m_policy->get_ViewHtmlInfo(&flag));
  EXPECT_EQ(VARIANT_TRUE, flag);

  // A row removed under the current policy: the writers and readers fail
  // with one entry each.
  m_setup.Exec("DELETE FROM USysTable4 WHERE Field1=" + std::to_string(m_firstId));
  const size_t before = m_setup.Entries().size();
  EXPECT_EQ(E_FAIL, m_policy->put_ViewHtmlInfo(VARIANT_TRUE));
  EXPECT_EQ(E_FAIL, m_policy->put_StandbyTime(1.0));
  EnumStandbyMode mode = Online;
  EXPECT_EQ(E_FAIL, m_policy->get_StandbyMode(&mode));
  // Two failed writers and one failed reader, in the order of the calls; the reader has its own
  // wording.
  EXPECT_EQ((std::vector<std::string>{"Ошибка записи параметров политики: политика не найдена",
                                      "Ошибка записи параметров политики: политика не найдена",
                                      "Ошибка чтения параметров политики: политика не найдена"}),
            m_setup.EntriesSince(before));
}

TEST_F(PolicyFacets, NoCurrentPolicyTouchesNothing) {
  SelectPolicy(m_policies, 0);
  m_policy->put_Params(_POLICY_INFO{});  // refused: the cursor's policy is cleared
  ASSERT_EQ(GUID_NULL, CurrentGuid());
  // Both variables start with values that a failed getter must not overwrite.
  EnumStandbyMode mode = Shutdown;
  VARIANT_BOOL flag = VARIANT_TRUE;
  EXPECT_EQ(E_FAIL, m_policy->put_StandbyMode(Standby));
  EXPECT_EQ(E_FAIL, m_policy->get_StandbyMode(&mode));
  EXPECT_EQ(Shutdown, mode);
  EXPECT_EQ(E_FAIL, m_policy->put_ViewHtmlInfo(VARIANT_TRUE));
  EXPECT_EQ(E_FAIL, m_policy->AddCategory(1));
  EXPECT_EQ(E_FAIL, m_policy->BlockFileType(1));
  EXPECT_EQ(E_FAIL, m_policy->GetActionFileType(1, &flag));
  EXPECT_EQ(VARIANT_TRUE, flag);
  // Without a current policy no rows may appear, not even under id 0.
  EXPECT_EQ("0", Count("USysTable6"));
  EXPECT_EQ("0", Count("USysTable31"));
}

TEST_F(PolicyFacets, ContentSets) {
  // The second policy is used so that the counts by m_secondId show that rows go to the selected
  // policy.
  SelectPolicy(m_policies, 1);
  VARIANT_BOOL blocked = VARIANT_TRUE;
  // File type 0 is refused, and the out value stays as it was.
  EXPECT_EQ(E_FAIL, m_policy->GetActionFileType(0, &blocked));
  EXPECT_EQ(VARIANT_TRUE, blocked);
  // A file type without a row counts as not blocked, and asking for it succeeds.
  ASSERT_EQ(S_OK, m_policy->GetActionFileType(4, &blocked));
  EXPECT_EQ(VARIANT_FALSE, blocked);
  ASSERT_EQ(S_OK, m_policy->BlockFileType(4));
  ASSERT_EQ(S_OK, m_policy->GetActionFileType(4, &blocked));
  EXPECT_EQ(VARIANT_TRUE, blocked);
  ASSERT_EQ(S_OK, m_policy->UnblockFileType(4));
  ASSERT_EQ(S_OK, m_policy->GetActionFileType(4, &blocked));
  EXPECT_EQ(VARIANT_FALSE, blocked);
  // Unblocking keeps the row: after blocking and unblocking there is still one row for the pair.
  EXPECT_EQ("1", Count("USysTable31 WHERE Field1=" + std::to_string(m_secondId) + " AND Field2=4"));

  // A pair that is there already is not added again; removal takes it.
  ASSERT_EQ(S_OK, m_policy->AddCategory(12));
  ASSERT_EQ(S_OK, m_policy->AddCategory(12));
  ASSERT_EQ(S_OK, m_policy->AddServicePorts(80));
  ASSERT_EQ(S_OK, m_policy->AddExtension(3));
  EXPECT_EQ("1", Count("USysTable6 WHERE Field1=" + std::to_string(m_secondId) + " AND Field2=12"));
  EXPECT_EQ("1", Count("USysTable23 WHERE Field2=80"));
  EXPECT_EQ("1", Count("USysTable21 WHERE Field2=3"));
  ASSERT_EQ(S_OK, m_policy->RemoveCategory(12));
  ASSERT_EQ(S_OK, m_policy->RemoveServicePorts(80));
  ASSERT_EQ(S_OK, m_policy->RemoveExtension(3));
  // Removing a pair that is already gone succeeds as well.
  ASSERT_EQ(S_OK, m_policy->RemoveExtension(3));
  EXPECT_EQ("0", Count("USysTable6"));
  EXPECT_EQ("0", Count("USysTable23"));
  EXPECT_EQ("0", Count("USysTable21"));

  CComPtr<IEnumCategories> categories;
  ASSERT_EQ(S_OK, m_policy->EnumerateCategories(&categories));
  EXPECT_EQ(E_POINTER, m_policy->EnumerateExtension(nullptr));
}

TEST_F(PolicyFacets, TrafficLimits) {
  SelectPolicy(m_policies, 0);
  CComPtr<ITrafficLimit> limits;
  ASSERT_EQ(S_OK, m_policy->get_TrafficLimit(&limits));
  ASSERT_EQ(S_OK, limits->PutLimit(Days, 100, 200));
  // A second write for the same type replaces the first. The value lies above the signed 32-bit
  // range, so it must come back as unsigned.
  ASSERT_EQ(S_OK, limits->PutLimit(Days, 0xFFFFFFF0u, 300));
  // A type passed as a bare number is stored and found again like a named one.
  ASSERT_EQ(S_OK, limits->PutLimit(static_cast<LimitsType>(7), 7, 70));
  EXPECT_EQ("1", Count("USysTable28 WHERE Field2=" + std::to_string(m_firstId) + " AND Field3='" +
                       m_setup.EncInt(Days) + "'"));
  ULONG in = 1;
  ULONG out = 1;
  ASSERT_EQ(S_OK, limits->GetLimit(Days, &in, &out));
  EXPECT_EQ(0xFFFFFFF0u, in);
  EXPECT_EQ(300u, out);
  ASSERT_EQ(S_OK, limits->GetLimit(static_cast<LimitsType>(7), &in, &out));
  EXPECT_EQ(7u, in);
  EXPECT_EQ(70u, out);
  // A type without a limit gives S_FALSE and sets both values to 0, replacing the 7 and 70 of the
  // call before.
  EXPECT_EQ(S_FALSE, limits->GetLimit(Week, &in, &out));
  EXPECT_EQ(0u, in);
  EXPECT_EQ(0u, out);
  EXPECT_EQ(E_POINTER, limits->GetLimit(Days, nullptr, &out));
  // Another policy does not see them.
  SelectPolicy(m_policies, 1);
  // The limits object is bound to no policy: the same pointer follows the current policy of the
  // manager.
  EXPECT_EQ(S_FALSE, limits->GetLimit(Days, &in, &out));
}

TEST_F(PolicyFacets, WorkTimes) {
  SelectPolicy(m_policies, 0);
  CComPtr<IWorkTimes> times;
  ASSERT_EQ(S_OK, m_policy->get_WorkTimes(&times));
  // The intervals are stored as given, with no check of their ranges: day -1, day 7, a start of
  // 90000 seconds, which is more than the 86400 of a day, and an end before the start all survive.
  WORKTIME written[5] = {{0, 0, 86399}, {6, 3600, 7200}, {-1, 90000, 10}, {7, -5, 0}, {3, 100, 50}};
  ASSERT_EQ(S_OK, times->SetWorkTimes(5, written));
  INT count = 0;
  ASSERT_EQ(S_OK, times->get_CountTimeParts(&count));
  EXPECT_EQ(5, count);
  WORKTIME read[5] = {};
  // The count is the room in the array on the way in and the number written on the way out, so 2
  // of the 5 parts are returned.
  count = 2;
  ASSERT_EQ(S_OK, times->GetWorkTimes(&count, read));
  EXPECT_EQ(2, count);
  count = 5;
  ASSERT_EQ(S_OK, times->GetWorkTimes(&count, read));
  ASSERT_EQ(5, count);
  // The parts must come back in the order they were written, not sorted by day.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(written[i].m_dayOfWeek, read[i].m_dayOfWeek);
    EXPECT_EQ(written[i].m_timeFrom, read[i].m_timeFrom);
    EXPECT_EQ(written[i].m_timeTo, read[i].m_timeTo);
  }
  count = 0;
  // A null array is fine for 0 elements; with a count of 1 it is refused.
  EXPECT_EQ(S_OK, times->GetWorkTimes(&count, nullptr));
  EXPECT_EQ(0, count);
  count = 1;
  EXPECT_EQ(E_POINTER, times->GetWorkTimes(&count, nullptr));
  EXPECT_EQ(E_POINTER, times->SetWorkTimes(1, nullptr));
  EXPECT_EQ(E_POINTER, times->get_CountTimeParts(nullptr));

  SelectPolicy(m_policies, 1);
  // The same object now answers for the second policy, which has no parts.
  ASSERT_EQ(S_OK, times->get_CountTimeParts(&count));
  EXPECT_EQ(0, count);
  SelectPolicy(m_policies, 0);
  // SetWorkTimes replaces the whole set, so an empty set clears it, and a null array is allowed
  // for that.
  ASSERT_EQ(S_OK, times->SetWorkTimes(0, nullptr));
  ASSERT_EQ(S_OK, times->get_CountTimeParts(&count));
  EXPECT_EQ(0, count);
}

TEST_F(PolicyFacets, FileTypeRemovalTakesWhatNamesIt) {
  // One text for each owner: 901 for file type 5, 902 for extension 40 and 903 for extension 41.
  m_setup.Exec("INSERT INTO USysTable32 (Field2,Field3,Field4) VALUES(901,1,'a'),(902,1,'b'),(903,1,'c')");
  m_setup.Exec("INSERT INTO USysTable19 (Field1,Field2,Field3) VALUES(5,901,'" + m_setup.EncInt(4) + "')");
  // Extension 40 belongs to file type 5 and extension 41 to type 6, which must come through the
  // removal untouched.
  m_setup.Exec("INSERT INTO USysTable20 (Field1,Field2,Field3,Field4) VALUES(40,5,'x',902),(41,6,'y',903)");
  m_setup.Exec("INSERT INTO USysTable21 (Field1,Field2) VALUES(1,40),(1,41)");
  m_setup.Exec("INSERT INTO USysTable31 (Field1,Field2,Field3) VALUES(1,5,'r'),(1,6,'s')");
  CComPtr<IFileTypes> created;
  ASSERT_EQ(S_OK, m_manager->CreateFileTypes(&created));
  // CreateFileTypes writes no row by itself; the one counted is type 5.
  EXPECT_EQ("1", Count("USysTable19"));
  // From type 5 the removal reaches extension 40, the policy entry (1,40), the rule (1,5) and the
  // texts 901 and 902.
  ASSERT_EQ(S_OK, m_manager->RemoveFileTypes(5));
  EXPECT_EQ("0", Count("USysTable19"));
  EXPECT_EQ("41", m_setup.Query("SELECT group_concat(Field1) FROM USysTable20"));
  EXPECT_EQ("41", m_setup.Query("SELECT group_concat(Field2) FROM USysTable21"));
  EXPECT_EQ("6", m_setup.Query("SELECT group_concat(Field2) FROM USysTable31"));
  // The condition leaves out texts with lower ids, so that only the three added here are looked
  // at.
  EXPECT_EQ("903", m_setup.Query("SELECT group_concat(Field2) FROM USysTable32 WHERE Field2>900"));
  // Removing a file type that does not exist is not an error.
  EXPECT_EQ(S_OK, m_manager->RemoveFileTypes(77));
}

TEST_F(PolicyFacets, Proxies) {
  const std::u16string host600(600, u'h');
  BSTR host = SysAllocString(host600.c_str());
  ASSERT_EQ(S_OK, m_manager->PutHttpProxy(host, 3128));
  SysFreeString(host);
  // A null host is accepted and is read back as an empty string, while the port is stored as
  // usual.
  ASSERT_EQ(S_OK, m_manager->PutHttpsProxy(nullptr, 443));
  CComPtr<IUpdateData> update;
  // The update interface of the same object must report the same proxies, though they were written
  // through the manager.
  ASSERT_EQ(S_OK, m_manager->QueryInterface(&update));
  struct Case {
    const char* name;
    std::function<HRESULT(BSTR*, INT*)> get;
    std::u16string host;
    INT port;
  };
  const Case cases[] = {
      {"http", [&](BSTR* u, INT* p) { return m_manager->GetHttpProxy(u, p); }, host600.substr(0, 511), 3128},
      {"https", [&](BSTR* u, INT* p) { return m_manager->GetHttpsProxy(u, p); }, u"", 443},
      {"update http", [&](BSTR* u, INT* p) { return update->GetHttpProxy(u, p); }, host600.substr(0, 511), 3128},
      {"update https", [&](BSTR* u, INT* p) { return update->GetHttpsProxy(u, p); }, u"", 443},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BSTR read = nullptr;
    INT port = 0;
    ASSERT_EQ(S_OK, c.get(&read, &port));
    EXPECT_EQ(c.host, std::u16string(read));
    EXPECT_EQ(c.port, port);
    SysFreeString(read);
    EXPECT_EQ(E_POINTER, c.get(nullptr, &port));
  }

  // Without a settings row nothing is stored, and the call says so.
  m_setup.Exec("DELETE FROM USysTable1");
  const size_t before = m_setup.Entries().size();
  EXPECT_EQ(E_FAIL, m_manager->PutHttpsProxy(nullptr, 1));
  BSTR read = nullptr;
  INT port = 5;
  EXPECT_EQ(E_FAIL, m_manager->GetHttpProxy(&read, &port));
  // A failed read leaves both out values as they were: null and port 5.
  EXPECT_EQ(nullptr, read);
  EXPECT_EQ(5, port);
  // One entry for the failed write and one for the failed read, both with the same text.
  EXPECT_EQ((std::vector<std::string>{"Ошибка чтения настроек из БД", "Ошибка чтения настроек из БД"}),
            m_setup.EntriesSince(before));
}

// The object's own copy of the proxy: the whole text once it is stored,
// the old one when the write fails.
class ProxyCopy : public kalvex::test::InProcessManager {};

TEST_F(ProxyCopy, FollowsOnlyAStoredWrite) {
  // Makes sure there is a settings row for the first write to go to.
  m_setup.ResetSettingsRow(false);
  ASSERT_EQ(S_OK, Authorize(kGuiModuleId));
  const std::u16string host600(600, u'p');
  BSTR host = SysAllocString(host600.c_str());
  ASSERT_EQ(S_OK, Manager()->PutHttpProxy(host, 8080));
  // The object keeps all 600 characters, while the getters in the Proxies test return 511.
  EXPECT_EQ(host600, std::u16string(Object().m_httpProxyHost));
  EXPECT_EQ(8080, Object().m_httpProxyPort);
  m_setup.Exec("DELETE FROM USysTable1");
  // With the settings row gone the write fails, so neither the null host nor port 1 may reach the
  // copy in the object.
  EXPECT_EQ(E_FAIL, Manager()->PutHttpProxy(nullptr, 1));
  EXPECT_EQ(host600, std::u16string(Object().m_httpProxyHost));
  EXPECT_EQ(8080, Object().m_httpProxyPort);
  SysFreeString(host);
  // Puts back the settings row that the test deleted.
  m_setup.ResetSettingsRow(false);
}

}  // namespace
