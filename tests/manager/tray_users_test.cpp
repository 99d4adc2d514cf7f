// The tray texts, the user enumeration and the filter-time writer of a
// Manager created through the registry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/com/guid.h"
#include "tests/fixtures/manager.h"
#include "tests/manager/policy_rows.h"

namespace {

using kalvex::test::InsertPolicy;
using kalvex::test::kGuiModuleId;
using kalvex::test::PolicyTablesTest;
using kalvex::test::ExpectAtEnd;

// Checks the tray texts about a user's policy and statistics, the walk over users, and what saving
// filter times does to the stored filter state. The fixture writes raw rows that lead from a SID
// to a group and from the group to a policy, with a default policy for a SID that has no user row.
// Tests set the locality first, because it selects the language of the texts, then call the
// interfaces of the one Manager object and compare results, stored values and log entries.
constexpr GUID kDefault = kalvex::test::kFirstPolicy;
constexpr GUID kGrouped = kalvex::test::kSecondPolicy;
constexpr char16_t kGroupedSid[] = u"S-1-5-21-7-7-7-1001";
constexpr char16_t kOtherSid[] = u"S-1-5-21-7-7-7-1002";
// Gets no row in USysTable10, so calls with it take the path of a user without a group.
constexpr char16_t kUnknownSid[] = u"S-1-5-21-7-7-7-1999";

class TrayAndUsers : public PolicyTablesTest {
 protected:
  void SetUp() override {
    PolicyTablesTest::SetUp();
    AddAction(1, u"Allow", u"Разрешить");
    AddAction(2, u"Deny", u"Запретить");
    // The two policies have opposite actions and cookie settings (1, 2, 1 against 2, 1, 0), so a
    // text built from the wrong policy or with swapped actions cannot match.
    const LONG byDefault = InsertPolicy(m_setup, kDefault, u"По умолчанию", 1, 2, 1);
    const LONG grouped = InsertPolicy(m_setup, kGrouped, u"Группа", 2, 1, 0);
    AddEnglishName(byDefault, u"Default");
    AddEnglishName(grouped, u"Group");
    // Marks the default policy; the last part of PolicyTexts deletes this row to leave an unknown
    // SID with no policy at all.
    m_setup.Exec("INSERT INTO USysTable9 (Field1) VALUES(" + std::to_string(byDefault) + ")");
    // Group 5 leads to the grouped policy and group 6 to the default one; the users below join
    // them by these numbers.
    m_setup.Exec("INSERT INTO USysTable3 (Field1,Field2,Field3) VALUES(5," + std::to_string(grouped) + ",'" +
                 m_setup.EncText(u"Дети") + "'),(6," + std::to_string(byDefault) + ",'')");
    AddUser(kGroupedSid, 5, u"ivan");
    AddUser(kOtherSid, 6, u"petr");
    ASSERT_EQ(S_OK, m_manager->QueryInterface(&m_tray));
  }

  void AddAction(LONG id, const std::u16string& english, const std::u16string& russian) {
    m_setup.Exec("INSERT INTO USysTable5 (Field1,Field2,Field3,Field4,Field5) VALUES(" + std::to_string(id) + ",'" +
                 m_setup.EncInt(1) + "','" + m_setup.EncInt(0) + "','" + m_setup.EncText(english) + "','" +
                 m_setup.EncText(russian) + "')");
  }
  void AddEnglishName(LONG policy, const std::u16string& name) {
    // Field4 of the policy row is the id of its name string, so the English text is added under
    // locality 0 beside the name that InsertPolicy stored.
    const LONG id = std::stol(m_setup.Query("SELECT Field4 FROM USysTable4 WHERE Field1=" + std::to_string(policy)));
    SetString(id, 0, name, m_setup.Session(), &m_setup.Crypto());
  }
  void AddUser(const std::u16string& sid, LONG group, const std::u16string& name) {
    m_setup.Exec("INSERT INTO USysTable10 (Field2,Field3,Field4) VALUES('" + m_setup.EncText(sid) + "'," +
                 std::to_string(group) + ",'" + m_setup.EncText(name) + "')");
  }
  void SetLocality(LONG locality) {
    m_setup.SetSetting("Field6", m_setup.EncInt(locality));
    LONG read = -1;
    // Reading the value back through the tray proves that the object sees the new locality before
    // a test relies on its texts.
    ASSERT_EQ(S_OK, m_tray->get_Locality(&read));
    ASSERT_EQ(locality, read);
  }
  // The two texts of PolicyInfo or StatInfo; a text not written reads "<none>".
  struct Texts {
    HRESULT hr;
    std::u16string info;
    std::u16string full;
  };
  Texts Call(bool policy, const char16_t* sid) {
    // Both outputs start as null, so one that the call leaves alone is told apart from an empty
    // string. The texts are copied before the strings are freed, and SysFreeString accepts null.
    BSTR usid = SysAllocString(sid);
    BSTR info = nullptr;
    BSTR full = nullptr;
    const HRESULT hr = policy ? m_tray->PolicyInfo(usid, &info, &full) : m_tray->StatInfo(usid, &info, &full);
    Texts texts{hr, info != nullptr ? info : u"<none>", full != nullptr ? full : u"<none>"};
    SysFreeString(usid);
    SysFreeString(info);
    SysFreeString(full);
    return texts;
  }

  CComPtr<ITray> m_tray;
};

TEST_F(TrayAndUsers, PolicyTexts) {
  struct Case {
    const char* name;
    LONG locality;
    const char16_t* sid;
    // Deletes action 2, which the default policy uses for unknown addresses. Both action texts
    // then come out empty, although the row of action 1 is still there.
    bool dropUnknownAction;
    std::u16string full;
  };
  const Case cases[] = {
      {"grouped user, Russian", 1, kGroupedSid, false,
       u"Политика: Группа\nДействие для категорий: Запретить\nДействие для неизвестных адресов: Разрешить\n"
       u"Доступ к cookies: Нет\n\n"},
      {"grouped user, English", 0, kGroupedSid, false,
       u"Policy: Group\nAction for categories: Deny\nAction for unknown addresses: Allow\nAccess to cookies: No\n\n"},
      {"unknown SID, Russian", 1, kUnknownSid, false,
       u"Пользователю не назначена политика \nДействует политика по умолчанию\n\nПолитика: По умолчанию\nДействие "
       u"для категорий: Разрешить\nДействие для неизвестных адресов: Запретить\nДоступ к cookies: Да\n\n"},
      {"unknown SID, English", 0, kUnknownSid, false,
       u"User is not fixed policy \nActs policy by default\n\nPolicy: Default\nAction for categories: Allow\n"
       u"Action for unknown addresses: Deny\nAccess to cookies: Yes\n\n"},
      {"locality 2 keeps the Russian texts", 2, kGroupedSid, false,
       u"Политика: \nДействие для категорий: Запретить\nДействие для неизвестных адресов: Разрешить\n"
       u"Доступ к cookies: Нет\n\n"},
      {"no row of the unknown action", 1, kUnknownSid, true,
       u"Пользователю не назначена политика \nДействует политика по умолчанию\n\nПолитика: \nДействие для "
       u"категорий: \nДействие для неизвестных адресов: \nДоступ к cookies: Да\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLocality(c.locality);
    // The row is not put back, so a case that sets this flag has to stay last in the table.
    if (c.dropUnknownAction) m_setup.Exec("DELETE FROM USysTable5 WHERE Field1=2");
    const size_t before = m_setup.Entries().size();
    const Texts texts = Call(true, c.sid);
    ASSERT_EQ(S_OK, texts.hr);
    EXPECT_EQ(u"", texts.info);
    EXPECT_EQ(c.full, texts.full);
    EXPECT_EQ(std::vector<std::string>{"Получение данных о политике для пользователя: " +
                                       platform::com::Utf16ToUtf8(c.sid)},
              m_setup.EntriesSince(before));
  }
  // With no default policy nobody's policy is found.
  m_setup.Exec("DELETE FROM USysTable9");
  const size_t before = m_setup.Entries().size();
  const Texts texts = Call(true, kUnknownSid);
  EXPECT_EQ(E_FAIL, texts.hr);
  EXPECT_EQ(u"<none>", texts.full);
  EXPECT_EQ(u"<none>", texts.info);
  EXPECT_EQ("Ошибка получения политики для пользователя", m_setup.EntriesSince(before).back());
}

TEST_F(TrayAndUsers, StatisticsTexts) {
  SetLocality(1);
  // A SID without a user row is no error: the short text explains the situation and the full text
  // is not written at all.
  Texts texts = Call(false, kUnknownSid);
  ASSERT_EQ(S_OK, texts.hr);
  EXPECT_EQ(u"Пользователю не назначена политика\nНеобходимо добавить пользователя в группу с установленной политикой",
            texts.info);
  EXPECT_EQ(u"<none>", texts.full);
  SetLocality(0);
  EXPECT_EQ(u"Data for current user are not found", Call(false, kUnknownSid).info);

  SetLocality(1);
  texts = Call(false, kGroupedSid);
  ASSERT_EQ(S_OK, texts.hr);
  // A known user without any recorded rows gets zeros, not the text for missing data.
  EXPECT_EQ(u"Разблокировано: 0\nЗаблокировано: 0\nТраффик: 0", texts.info);
  EXPECT_EQ(u"Количество разблокированных ссылок: 0\nКоличество заблокированных ссылок: 0\nОбъём траффика (в "
            u"байтах): 0\nКоличество терминов:  0",
            texts.full);

  // Matched by the user's name; the sum passes 2^31.
  m_setup.Exec("INSERT INTO USysTable12 (Field2,Field7,Field8) VALUES('ivan',1,2000000000),('ivan',1,2000000000),"
               "('ivan',0,5),('petr',1,7),('ivan'' OR ''1''=''1',1,9)");
  m_setup.Exec("INSERT INTO USysTable13 (Field2) VALUES('ivan'),('ivan'),('petr')");
  SetLocality(0);
  texts = Call(false, kGroupedSid);
  ASSERT_EQ(S_OK, texts.hr);
  // For ivan two rows have Field7 = 1 and one has 0, and the traffic is 2000000000 + 2000000000 +
  // 5. Neither petr's row nor the one whose longer name begins with ivan and a quote is counted.
  // The escape is the Cyrillic letter that looks like a Latin B, so retyping the word in Latin
  // letters would break the match.
  EXPECT_EQ(u"Unblocked: 2\n\u0412locked: 1\nTraffic: 4000000005", texts.info);
  EXPECT_EQ(u"Amount of the unblocked addresses: 2\nAmount of the blocked addresses: 1\nTraffic (in byte): "
            u"4000000005\nAmount term: 2",
            texts.full);
}

TEST_F(TrayAndUsers, LocalityAndDebugLog) {
  SetLocality(2);
  VARIANT_BOOL debug = VARIANT_FALSE;
  ASSERT_EQ(S_OK, m_tray->get_DebugLog(&debug));
  // The fixture resets the settings row with the debug log on, and this reads that setting.
  EXPECT_EQ(VARIANT_TRUE, debug);
  EXPECT_EQ(E_POINTER, m_tray->get_Locality(nullptr));
  m_setup.Exec("DELETE FROM USysTable1");
  LONG locality = 9;
  // With no settings row the getter fails and leaves the caller's 9 in place.
  EXPECT_EQ(E_FAIL, m_tray->get_Locality(&locality));
  EXPECT_EQ(9, locality);
}

TEST_F(TrayAndUsers, UserEnumerationBeforeAnyGroup) {
  CComPtr<IEnumUsers> users;
  CComPtr<IUser> user;
  ASSERT_EQ(S_OK, m_manager->QueryInterface(&users));
  ASSERT_EQ(S_OK, m_manager->QueryInterface(&user));
  BSTR sid = nullptr;
  ASSERT_EQ(S_OK, user->get_SID(&sid));
  // Before a user is chosen the SID is an empty string, not an error and not null.
  EXPECT_EQ(u"", std::u16string(sid));
  SysFreeString(sid);
  IUser* next = nullptr;
  // Without a cursor both Next and Skip fail; Reset has to come first.
  EXPECT_EQ(E_FAIL, users->Next(&next));
  EXPECT_EQ(E_FAIL, users->Skip(1));

  // Reset opens a cursor over every user of every group.
  ASSERT_EQ(S_OK, users->Reset());
  std::vector<std::u16string> sids;
  for (;;) {
    // Set anew on each pass, so the null that ends the loop must have been written by Next. The
    // end is reported as S_OK with null, not as a different result code.
    next = reinterpret_cast<IUser*>(1);
    ASSERT_EQ(S_OK, users->Next(&next));
    if (next == nullptr) break;
    ASSERT_EQ(S_OK, next->get_SID(&sid));
    sids.emplace_back(sid);
    SysFreeString(sid);
    next->Release();
  }
  EXPECT_EQ((std::vector<std::u16string>{kGroupedSid, kOtherSid}), sids);
  ExpectAtEnd<IUser>(users.p);

  ASSERT_EQ(S_OK, users->Reset());
  EXPECT_EQ(S_OK, users->Skip(1));
  ASSERT_EQ(S_OK, users->Next(&next));
  ASSERT_NE(nullptr, next);
  ASSERT_EQ(S_OK, next->get_SID(&sid));
  EXPECT_EQ(kOtherSid, std::u16string(sid));
  SysFreeString(sid);
  next->Release();
  // Skipping beyond the last user still succeeds and leaves the enumerator at its end.
  EXPECT_EQ(S_OK, users->Skip(3));
  ExpectAtEnd<IUser>(users.p);
  EXPECT_EQ(E_POINTER, users->Next(nullptr));
}

TEST_F(TrayAndUsers, FilterTimesReevaluateOnlyARunningOrPausedFilter) {
  CComPtr<IFilterTimes> times;
  ASSERT_EQ(S_OK, m_manager->get_FilterTimes(&times));
  // The second part contains -1, yet it is accepted and counted like the first.
  WORKTIME written[2] = {{0, 10, 20}, {8, -1, 100000}};
  ASSERT_EQ(S_OK, times->SetWorkTimes(2, written));
  INT count = 0;
  ASSERT_EQ(S_OK, times->get_CountTimeParts(&count));
  EXPECT_EQ(2, count);
  // A null array is refused only when the count is above zero; with count 0 it is the way to clear
  // the schedule, as used below.
  EXPECT_EQ(E_POINTER, times->SetWorkTimes(1, nullptr));
  // An empty schedule pauses a running filter; a disabled or stopped one
  // stays as it is.
  struct Case {
    StatusFilter stored;
    StatusFilter after;
  };
  for (const Case& c : {Case{Disable, Disable}, Case{Active, Pause}, Case{Stop, Stop}}) {
    SCOPED_TRACE(c.stored);
    m_setup.SetSetting("Field13", m_setup.EncInt(c.stored));
    m_setup.SetSetting("Field14", m_setup.EncDouble(0));
    // Authorises again after each change of the stored state, before the schedule is emptied, so
    // that every case begins from its own state.
    ASSERT_EQ(S_OK, Authorize(kGuiModuleId));
    ASSERT_EQ(S_OK, times->SetWorkTimes(0, nullptr));
    ASSERT_EQ(S_OK, times->get_CountTimeParts(&count));
    EXPECT_EQ(0, count);
    // Only Active changes, to Pause; Disable and Stop must come through the same empty schedule
    // unchanged.
    EXPECT_EQ(c.after, m_setup.Setting<LONG>("Field13"));
  }
}

}  // namespace
