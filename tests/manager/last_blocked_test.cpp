// The last blocked URL through the Manager object: the newest unblock
// request with the categories for which the user's policy blocks it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/manager/entity_rows.h"

namespace {

using kalvex::test::EntityTest;

class LastBlocked : public EntityTest {
 protected:
  void SetUp() override {
    EntityTest::SetUp();
    m_policy = AddPolicy(Guid(1));
    SetDefaultPolicy(m_policy);
  }
  void AddRequest(const std::u16string& resource, const std::u16string& sid) {
    Exec("INSERT INTO USysTable24(Field2,Field3) VALUES('" + EncText(resource) + "','" + EncText(sid) + "')");
  }
  LONG AddCacheEntry(const std::u16string& host, LONG type, std::vector<LONG> categories) {
    Exec("INSERT INTO USysTable15(Field2,Field3,Field4) VALUES('" + EncText(host) + "','" + m_setup.EncDouble(1) +
         "','" + EncInt(type) + "')");
    const LONG id = Number("SELECT MAX(Field1) FROM USysTable15");
    for (LONG c : categories) {
      Exec("INSERT INTO USysTable16(Field1,Field2) VALUES(" + std::to_string(id) + "," + std::to_string(c) + ")");
    }
    return id;
  }
  void AddListEntry(const std::u16string& url, LONG type, LONG policy) {
    Exec("INSERT INTO USysTable17(Field2,Field3,Field4,Field5,Field6) VALUES('" + EncText(url) + "','" +
         EncInt(type) + "','" + m_setup.EncDouble(0) + "','" + m_setup.EncDouble(0) + "'," + std::to_string(policy) +
         ")");
  }

  struct Answer {
    HRESULT hr;
    std::u16string url, sid;
    INT count;
    std::vector<INT> categories;
  };
  Answer Take(INT capacity, INT countBefore = -7) {
    Answer a{};
    BSTR url = nullptr;
    BSTR sid = nullptr;
    std::vector<INT> categories(8, 99);
    a.count = capacity == 0 ? countBefore : capacity;
    a.hr = m_manager->GetLastBlockedURL(&url, &sid, &a.count, categories.data());
    if (url != nullptr) a.url = url;
    if (sid != nullptr) a.sid = sid;
    SysFreeString(url);
    SysFreeString(sid);
    for (INT i = 0; i < a.count && i < 8; ++i) a.categories.push_back(categories[static_cast<size_t>(i)]);
    return a;
  }

  LONG m_policy = 0;
};

TEST_F(LastBlocked, NewestFirstThenNotFound) {
  AddRequest(u"old.example", u"S-1-5-21-1");
  AddRequest(u"new.example", u"S-1-5-21-2");
  Answer a = Take(4);
  EXPECT_EQ(S_OK, a.hr);
  EXPECT_EQ(u"new.example", a.url);
  EXPECT_EQ(u"S-1-5-21-2", a.sid);
  EXPECT_EQ(0, a.count);
  a = Take(4);
  EXPECT_EQ(u"old.example", a.url);
  EXPECT_EQ(u"S-1-5-21-1", a.sid);
  a = Take(4);
  EXPECT_EQ(DB_E_NOTFOUND, a.hr);
  EXPECT_EQ(u"", a.url);
  EXPECT_EQ(0, Count("USysTable24"));
}

TEST_F(LastBlocked, DeniedResources) {
  const struct {
    const char* name;
    std::u16string resource;
  } kCases[] = {{"a path", u"site.example/page"}, {"black-listed parent", u"www.black.example"},
                {"deny type cached", u"denied.example"}};
  AddListEntry(u"black.example", -1, m_policy);
  AddCacheEntry(u"black.example", 6, {3});
  AddCacheEntry(u"denied.example", 18, {});
  AddCacheEntry(u"site.example", 6, {3});
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AddRequest(c.resource, u"S-1-5-21-1");
    Answer a = Take(4);
    EXPECT_EQ(S_OK, a.hr);
    EXPECT_EQ(c.resource, a.url);
    EXPECT_EQ(std::vector<INT>{-1}, a.categories);
    // With no room for it the count stays as it was.
    AddRequest(c.resource, u"S-1-5-21-1");
    a = Take(0, -7);
    EXPECT_EQ(S_OK, a.hr);
    EXPECT_EQ(-7, a.count);
  }
}

TEST_F(LastBlocked, DisallowedCachedCategories) {
  for (int i = 0; i < 4; ++i) Exec("INSERT INTO USysTable7(Field2,Field3) VALUES('" + EncInt(200 + i) + "',0)");
  const LONG first = Number("SELECT MIN(Field1) FROM USysTable7");
  // The user's group has its own policy, which allows the first category.
  const LONG own = AddPolicy(Guid(2));
  AddUser(u"S-1-5-21-3", AddGroup(own, u"g"));
  Exec("INSERT INTO USysTable6(Field1,Field2) VALUES(" + std::to_string(own) + "," + std::to_string(first) + ")");
  AddCacheEntry(u"example.com", 6, {first, first + 1});
  AddCacheEntry(u"games.example.com", 6, {first + 2, first + 3});

  AddRequest(u"games.example.com", u"S-1-5-21-3");
  Answer a = Take(8);
  EXPECT_EQ(S_OK, a.hr);
  EXPECT_EQ(3, a.count);
  std::vector<INT> sorted = a.categories;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ((std::vector<INT>{first + 1, first + 2, first + 3}), sorted);

  AddRequest(u"games.example.com", u"S-1-5-21-3");
  a = Take(2);
  EXPECT_EQ(2, a.count);

  // The count is set to 0 on this road, whatever the capacity.
  AddRequest(u"games.example.com", u"S-1-5-21-3");
  a = Take(0, -7);
  EXPECT_EQ(0, a.count);

  AddRequest(u"unknown.example", u"S-1-5-21-3");
  a = Take(8);
  EXPECT_EQ(S_OK, a.hr);
  EXPECT_EQ(0, a.count);
}

TEST_F(LastBlocked, NullPointersTakeNothing) {
  AddRequest(u"a.example", u"S-1-5-21-1");
  BSTR url = nullptr;
  BSTR sid = nullptr;
  INT n = 1;
  INT cats[1] = {};
  EXPECT_EQ(E_POINTER, m_manager->GetLastBlockedURL(nullptr, &sid, &n, cats));
  EXPECT_EQ(E_POINTER, m_manager->GetLastBlockedURL(&url, nullptr, &n, cats));
  EXPECT_EQ(E_POINTER, m_manager->GetLastBlockedURL(&url, &sid, nullptr, cats));
  EXPECT_EQ(E_POINTER, m_manager->GetLastBlockedURL(&url, &sid, &n, nullptr));
  EXPECT_EQ(1, Count("USysTable24"));
}

TEST_F(LastBlocked, AFailureKeepsTheRequest) {
  Exec("INSERT INTO USysTable24(Field2,Field3) VALUES('not cipher','" + EncText(u"S-1-5-21-1") + "')");
  const Answer a = Take(4);
  EXPECT_EQ(E_FAIL, a.hr);
  EXPECT_EQ(1, Count("USysTable24"));
  ASSERT_EQ(1u, NewEntries().size());
  EXPECT_EQ(0u, NewEntries()[0].find("Ошибка при получении статуса фильтра: "));
}

TEST_F(LastBlocked, AnUnauthorisedObjectTakesNothing) {
  AddRequest(u"a.example", u"S-1-5-21-1");
  CComPtr<IManager2> manager;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Manager, nullptr, CLSCTX_INPROC_SERVER, &manager));
  BSTR url = nullptr;
  BSTR sid = nullptr;
  INT n = 1;
  INT cats[1] = {};
  EXPECT_EQ(E_ACCESSDENIED, manager->GetLastBlockedURL(&url, &sid, &n, cats));
  INT version = 0;
  VARIANT_BOOL critical = VARIANT_FALSE;
  EXPECT_EQ(E_ACCESSDENIED, manager->GetUpdateVrel(&version, &critical, &url));
  EXPECT_EQ(nullptr, url);
  EXPECT_EQ(1, Count("USysTable24"));
}

}  // namespace
