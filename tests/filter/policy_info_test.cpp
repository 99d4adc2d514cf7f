// The policy information, process and device queries of the Filter class,
// through CoCreateInstance of the registered module on a database from the
// shipped schema.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "module/filter_interfaces.h"
#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/com/memory.h"
#include "platform/security/acl.h"
#include "platform/security/named_security.h"
#include "support/event_log.h"
#include "support/exceptions.h"
#include "tests/filter/filter_database.h"

namespace {

using kalvex::test::FilterDatabase;
using kalvex::test::LogEntry;
using Policy = FilterDatabase::Policy;

constexpr char16_t kAlice[] = u"S-1-5-21-1-2-3-1001";
constexpr char16_t kBob[] = u"S-1-5-21-1-2-3-1002";
constexpr char16_t kCarol[] = u"S-1-5-21-1-2-3-1003";
constexpr char16_t kGuidA[] = u"{11111111-2222-3333-4444-555555555555}";
constexpr char16_t kGuidB[] = u"{66666666-7777-8888-9999-AAAAAAAAAAAA}";
constexpr char16_t kGuidBase[] = u"{ABCDEF01-2345-6789-ABCD-EF0123456789}";
constexpr HRESULT kNoPolicy = static_cast<HRESULT>(0x80040E13);

// The SID of the process user, which the module's entries carry.
std::string ProcessUser() { return platform::com::Utf16ToUtf8(Qub::BuildProcessUserSid().Sid()); }

std::u16string Take(BSTR text) {
  std::u16string result = text != nullptr ? std::u16string(text, SysStringLen(text)) : u"";
  SysFreeString(text);
  return result;
}

GUID Guid(const char16_t* text) { return platform::com::GuidFromText(text); }

class FilterModuleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    FilterDatabase::Get();
    void* module = dlopen(KALVEX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);  // stays loaded, as activation keeps it
    ASSERT_NE(nullptr, module) << dlerror();
    auto* registerServer = reinterpret_cast<HRESULT (*)()>(dlsym(module, "DllRegisterServer"));
    ASSERT_NE(nullptr, registerServer);
    ASSERT_EQ(S_OK, registerServer());
  }

  void SetUp() override {
    db().Clear();
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Filter, nullptr, CLSCTX_INPROC_SERVER, &m_filter.p));
    ASSERT_EQ(S_OK, m_filter->QueryInterface(uuidof<IPolicyInfo>(), reinterpret_cast<void**>(&m_info.p)));
  }

  static FilterDatabase& db() { return FilterDatabase::Get(); }

  // Loads the policy of `sid`; S_OK with the object's IPolicyInfo.
  HRESULT Load(const char16_t* sid) {
    CComPtr<IPolicyInfo> info;
    CComBSTR text(sid);
    const HRESULT hr = m_filter->get_PolicyInfo(text.m_str, &info.p);
    if (SUCCEEDED(hr)) {
      EXPECT_EQ(static_cast<IPolicyInfo*>(m_info), static_cast<IPolicyInfo*>(info));
    }
    return hr;
  }
  GUID LoadedGuid() {
    GUID guid = GUID_NULL;
    EXPECT_EQ(S_OK, m_info->get_GUID(&guid));
    return guid;
  }
  // Policy 1 (kGuidA) the default, policy 2 (kGuidB) that of group 5 with
  // Alice in it.
  void TwoPolicies() {
    db().AddPolicy(Policy{.id = 1, .guid = kGuidA});
    db().AddPolicy(Policy{.id = 2, .guid = kGuidB, .baseGuid = kGuidBase});
    db().SetDefaultPolicy(1);
    db().AddGroup(5, 2);
    db().AddUser(kAlice, 5);
  }
  std::vector<std::u16string> Terms(int capacity) {
    std::vector<BSTR> out(std::max(capacity, 1), nullptr);
    int n = capacity;
    EXPECT_EQ(S_OK, m_info->GetTerms(&n, out.data()));
    std::vector<std::u16string> terms;
    for (int i = 0; i < n; ++i) terms.push_back(Take(out[i]));
    return terms;
  }

  CComPtr<IFilter2> m_filter;
  CComPtr<IPolicyInfo> m_info;
};

TEST_F(FilterModuleTest, PolicyOfTheUsersGroupElseTheDefault) {
  TwoPolicies();
  db().AddUser(kBob, 99);  // his group row is missing
  ASSERT_EQ(S_OK, Load(kAlice));
  EXPECT_EQ(Guid(kGuidB), LoadedGuid());
  GUID base = GUID_NULL;
  EXPECT_EQ(S_OK, m_info->get_GUIDBase(&base));
  EXPECT_EQ(Guid(kGuidBase), base);
  ASSERT_EQ(S_OK, Load(kCarol));  // no user row
  EXPECT_EQ(Guid(kGuidA), LoadedGuid());
  ASSERT_EQ(S_OK, Load(kBob));
  EXPECT_EQ(Guid(kGuidA), LoadedGuid());
  ASSERT_EQ(S_OK, Load(nullptr));  // a null SID is the empty text
  EXPECT_EQ(Guid(kGuidA), LoadedGuid());
  EXPECT_TRUE(db().Entries().empty());
}

TEST_F(FilterModuleTest, WithoutADefaultPolicyNobodyHasOne) {
  TwoPolicies();
  ASSERT_EQ(S_OK, Load(kAlice));
  db().Exec("DELETE FROM USysTable9;");
  IPolicyInfo* out = reinterpret_cast<IPolicyInfo*>(0x1);
  CComBSTR alice(kAlice);
  EXPECT_EQ(kNoPolicy, m_filter->get_PolicyInfo(alice.m_str, &out));
  EXPECT_EQ(reinterpret_cast<IPolicyInfo*>(0x1), out);
  EXPECT_EQ(kNoPolicy, Load(kCarol));
  EXPECT_EQ(Guid(kGuidB), LoadedGuid());  // the block is unchanged
  EXPECT_TRUE(db().Entries().empty());
}

TEST_F(FilterModuleTest, ANullOutPointerStillLoadsTheBlock) {
  TwoPolicies();
  CComBSTR alice(kAlice);
  EXPECT_EQ(E_POINTER, m_filter->get_PolicyInfo(alice.m_str, nullptr));
  EXPECT_EQ(Guid(kGuidB), LoadedGuid());
}

TEST_F(FilterModuleTest, FlagsAreTrueOnlyForAStoredOne) {
  struct Case {
    const char* name;
    LONG stored;
    VARIANT_BOOL flag;    // every other flag getter
    VARIANT_BOOL banner;  // get_ViewBanner, the inverted one
  };
  constexpr Case kCases[] = {
      {"one", 1, VARIANT_TRUE, VARIANT_FALSE},
      {"zero", 0, VARIANT_FALSE, VARIANT_TRUE},
      {"two", 2, VARIANT_FALSE, VARIANT_TRUE},
      {"minus one", -1, VARIANT_FALSE, VARIANT_TRUE},
  };
  using Getter = HRESULT (IPolicyInfo::*)(VARIANT_BOOL*);
  constexpr Getter kFlags[] = {&IPolicyInfo::get_AllowCookies, &IPolicyInfo::get_ViewHtmlInfo,
                               &IPolicyInfo::get_PostQuery,    &IPolicyInfo::get_ProcessingURL,
                               &IPolicyInfo::get_ContentFiltering, &IPolicyInfo::get_StealthMode};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    db().Clear();
    const LONG v = c.stored;
    db().AddPolicy(Policy{.id = 1, .denyBanner = v, .allowCookies = v, .viewHtmlInfo = v, .postQuery = v,
                          .processingUrl = v, .dynamicFiltration = 7, .contentFiltering = v, .stealthMode = v,
                          .textOnBlockPage = u"Доступ закрыт", .urlRedirect = u"http://example.com/blocked"});
    db().SetDefaultPolicy(1);
    ASSERT_EQ(S_OK, Load(kAlice));
    VARIANT_BOOL value = 5;
    EXPECT_EQ(S_OK, m_info->get_ViewBanner(&value));
    EXPECT_EQ(c.banner, value);
    for (Getter getter : kFlags) {
      value = 5;
      EXPECT_EQ(S_OK, (m_info->*getter)(&value));
      EXPECT_EQ(c.flag, value);
    }
    // The value is 4 bytes wide: the word after it stays as it was.
    struct {
      LONG value = 0;
      LONG guard = 0x5A5A5A5A;
    } dynamic;
    EXPECT_EQ(S_OK, m_info->get_DynamicFiltration(&dynamic.value));
    EXPECT_EQ(7, dynamic.value);
    EXPECT_EQ(0x5A5A5A5A, dynamic.guard);
    BSTR text = nullptr;
    EXPECT_EQ(S_OK, m_info->get_TextOnBlockPage(&text));
    EXPECT_EQ(u"Доступ закрыт", Take(text));
    EXPECT_EQ(S_OK, m_info->get_UrlRedirect(&text));
    EXPECT_EQ(u"http://example.com/blocked", Take(text));
  }
}

TEST_F(FilterModuleTest, AnEarlierPointerAnswersForThePolicyLoadedLast) {
  TwoPolicies();
  CComPtr<IPolicyInfo> first;
  CComBSTR alice(kAlice);
  CComBSTR carol(kCarol);
  ASSERT_EQ(S_OK, m_filter->get_PolicyInfo(alice.m_str, &first.p));
  CComPtr<IPolicyInfo> second;
  ASSERT_EQ(S_OK, m_filter->get_PolicyInfo(carol.m_str, &second.p));
  GUID guid = GUID_NULL;
  EXPECT_EQ(S_OK, first->get_GUID(&guid));
  EXPECT_EQ(Guid(kGuidA), guid);
}

TEST_F(FilterModuleTest, LoadsAndReadsOnOneObjectFromSeveralThreads) {
  db().AddPolicy(Policy{.id = 1, .textOnBlockPage = u"default policy"});
  db().AddPolicy(Policy{.id = 2, .textOnBlockPage = u"group policy"});
  db().SetDefaultPolicy(1);
  db().AddGroup(5, 2);
  db().AddUser(kAlice, 5);
  db().Exec("INSERT INTO USysTable8 (Field2,Field3) VALUES (" + db().Text(u"term") + ",20);");
  ASSERT_EQ(S_OK, Load(kAlice));
  std::atomic<int> failures{0};
  std::thread loader([&] {
    CComBSTR alice(kAlice);
    CComBSTR carol(kCarol);
    for (int i = 0; i < 100; ++i) {
      CComPtr<IPolicyInfo> info;
      if (m_filter->get_PolicyInfo(i % 2 == 0 ? carol.m_str : alice.m_str, &info.p) != S_OK) ++failures;
    }
  });
  std::thread reader([&] {
    for (int i = 0; i < 300; ++i) {
      BSTR text = nullptr;
      if (m_info->get_TextOnBlockPage(&text) != S_OK) ++failures;
      const std::u16string got = Take(text);
      if (got != u"default policy" && got != u"group policy") ++failures;
      BSTR term = nullptr;
      int count = 1;
      if (m_info->GetTerms(&count, &term) != S_OK || count != 1) ++failures;
      if (Take(term) != u"term") ++failures;
    }
  });
  loader.join();
  reader.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_TRUE(db().Entries().empty());
}

TEST_F(FilterModuleTest, BeforeAnyLoad) {
  GUID guid = Guid(kGuidA);
  EXPECT_EQ(S_OK, m_info->get_GUID(&guid));
  EXPECT_EQ(GUID_NULL, guid);
  VARIANT_BOOL banner = VARIANT_FALSE;
  EXPECT_EQ(S_OK, m_info->get_ViewBanner(&banner));
  EXPECT_EQ(VARIANT_TRUE, banner);
  BSTR text = nullptr;
  EXPECT_EQ(S_OK, m_info->get_TextOnBlockPage(&text));
  EXPECT_EQ(u"", Take(text));
  // The lists need a loaded policy: none runs for policy 0.
  int count = 5;
  int ports[5];
  EXPECT_EQ(E_UNEXPECTED, m_info->GetPorts(&count, ports));
  EXPECT_EQ(E_UNEXPECTED, m_info->GetCountTerms(&count));
  EXPECT_EQ(E_UNEXPECTED, m_info->GetCountProcesses(AllBlock, &count));
  EXPECT_EQ(5, count);
  EXPECT_TRUE(db().Entries().empty());
}

TEST_F(FilterModuleTest, PortsBeyondTheFixedCountNeedALargerCapacity) {
  db().AddPolicy(Policy{.id = 1});
  db().SetDefaultPolicy(1);
  std::string rows;
  for (int port = 1; port <= 152; ++port) {
    rows += "INSERT INTO USysTable22 (Field1,Field2) VALUES (" + std::to_string(port) + "," +
            db().Int(1000 + port) + ");";
  }
  db().Exec(rows + "INSERT INTO USysTable23 (Field1,Field2) VALUES (1,3),(1,4),(2,5);");  // 3 and 4 linked
  ASSERT_EQ(S_OK, Load(kAlice));
  int count = 0;
  EXPECT_EQ(S_OK, m_info->get_CountPorts(&count));
  EXPECT_EQ(99, count);
  std::vector<int> ports(200, -1);
  EXPECT_EQ(S_OK, m_info->GetPorts(&count, ports.data()));
  EXPECT_EQ(99, count);
  EXPECT_EQ(-1, ports[99]);
  count = 200;
  EXPECT_EQ(S_OK, m_info->GetPorts(&count, ports.data()));
  ASSERT_EQ(150, count);
  std::set<int> got(ports.begin(), ports.begin() + 150);
  EXPECT_EQ(150u, got.size());
  EXPECT_EQ(0u, got.count(1003));
  EXPECT_EQ(0u, got.count(1004));
  EXPECT_EQ(1u, got.count(1005));
  for (int capacity : {0, -3}) {
    SCOPED_TRACE(capacity);
    count = capacity;
    EXPECT_EQ(S_OK, m_info->GetPorts(&count, nullptr));
    EXPECT_EQ(0, count);
  }
}

TEST_F(FilterModuleTest, CountsCoverWhatTheListsList) {
  db().AddPolicy(Policy{.id = 1});
  db().SetDefaultPolicy(1);
  // Terms of categories 10 (linked: allowed) and 20; extensions 1 (linked)
  // and 2, 3; file-type rules for types 7 and 8, type 8 without its row.
  db().Exec("INSERT INTO USysTable6 (Field1,Field2) VALUES (1,10);"
            "INSERT INTO USysTable8 (Field2,Field3) VALUES (" + db().Text(u"allowed") + ",10),(" +
            db().Text(u"казино") + ",20),(" + db().Text(u"poker") + ",20);"
            "INSERT INTO USysTable20 (Field1,Field2,Field3) VALUES (1,7," + db().Text(u"exe") + "),(2,7," +
            db().Text(u"msi") + "),(3,7," + db().Text(u"bat") + ");"
            "INSERT INTO USysTable21 (Field1,Field2) VALUES (1,1);"
            "INSERT INTO USysTable19 (Field1,Field2,Field3) VALUES (7,0," + db().Int(42) + ");"
            "INSERT INTO USysTable31 (Field1,Field2,Field3) VALUES (1,7," + db().Int(1) + "),(1,8," + db().Int(0) +
            "),(2,7," + db().Int(0) + ");");
  db().AddProcess(1, u"game.exe", AllBlock);
  db().AddProcess(1, u"chat.exe", AllBlock);
  db().AddProcess(1, u"mail.exe", NetworkBlock);
  db().AddProcess(2, u"other.exe", AllBlock);
  ASSERT_EQ(S_OK, Load(kAlice));

  int count = 0;
  EXPECT_EQ(S_OK, m_info->GetCountTerms(&count));
  EXPECT_EQ(2, count);
  std::vector<std::u16string> terms = Terms(10);
  std::sort(terms.begin(), terms.end());
  EXPECT_EQ((std::vector<std::u16string>{u"poker", u"казино"}), terms);
  EXPECT_EQ(1u, Terms(1).size());

  EXPECT_EQ(S_OK, m_info->GetCountExtensions(&count));
  EXPECT_EQ(2, count);
  BSTR extensions[4] = {};
  count = 4;
  EXPECT_EQ(S_OK, m_info->GetExtensions(&count, extensions));
  ASSERT_EQ(2, count);
  std::set<std::u16string> names{Take(extensions[0]), Take(extensions[1])};
  EXPECT_EQ((std::set<std::u16string>{u"msi", u"bat"}), names);

  EXPECT_EQ(S_OK, m_info->GetCountFileTypes(&count));
  EXPECT_EQ(2, count);  // counted without the join
  _FILE_TYPE types[4] = {};
  count = 4;
  EXPECT_EQ(S_OK, m_info->GetFileTypes(&count, types));
  ASSERT_EQ(1, count);  // the rule of type 8 has no file-type row
  EXPECT_EQ(42, types[0].m_contentType);
  EXPECT_EQ(1, types[0].m_blockUnknown);

  EXPECT_EQ(S_OK, m_info->GetCountProcesses(AllBlock, &count));
  EXPECT_EQ(2, count);
  EXPECT_EQ(S_OK, m_info->GetCountProcesses(NetworkBlock, &count));
  EXPECT_EQ(1, count);
  BSTR processes[4] = {};
  count = 4;
  EXPECT_EQ(S_OK, m_info->GetProcesses(AllBlock, &count, processes));
  ASSERT_EQ(2, count);
  names = {Take(processes[0]), Take(processes[1])};
  EXPECT_EQ((std::set<std::u16string>{u"game.exe", u"chat.exe"}), names);
  count = 4;
  EXPECT_EQ(S_OK, m_info->GetProcesses(allow, &count, processes));
  EXPECT_EQ(0, count);
}

TEST_F(FilterModuleTest, NullPointersAreRefusedBeforeAnythingRuns) {
  db().AddPolicy(Policy{.id = 1});
  db().SetDefaultPolicy(1);
  ASSERT_EQ(S_OK, Load(kAlice));
  int count = 3;
  EXPECT_EQ(E_POINTER, m_info->GetPorts(nullptr, nullptr));
  EXPECT_EQ(E_POINTER, m_info->GetPorts(&count, nullptr));
  EXPECT_EQ(E_POINTER, m_info->GetTerms(&count, nullptr));
  EXPECT_EQ(E_POINTER, m_info->GetExtensions(&count, nullptr));
  EXPECT_EQ(E_POINTER, m_info->GetFileTypes(&count, nullptr));
  EXPECT_EQ(E_POINTER, m_info->GetProcesses(AllBlock, &count, nullptr));
  EXPECT_EQ(3, count);
  EXPECT_EQ(E_POINTER, m_info->GetCountTerms(nullptr));
  EXPECT_EQ(E_POINTER, m_info->GetCountProcesses(AllBlock, nullptr));
  EXPECT_EQ(E_POINTER, m_info->get_CountPorts(nullptr));
  EXPECT_EQ(E_POINTER, m_info->get_GUID(nullptr));
  EXPECT_EQ(E_POINTER, m_info->get_ViewBanner(nullptr));
  EXPECT_EQ(E_POINTER, m_info->get_TextOnBlockPage(nullptr));
  int users = 3;
  PROCESS process{};
  BSTR usid = nullptr;
  EXPECT_EQ(E_POINTER, m_filter->GetCountAllProcesses(AllBlock, &count, nullptr));
  EXPECT_EQ(E_POINTER, m_filter->GetAllProcesses(AllBlock, &count, nullptr, &users, &usid));
  EXPECT_EQ(E_POINTER, m_filter->GetAllProcesses(AllBlock, &count, &process, &users, nullptr));
  EXPECT_EQ(E_POINTER, m_filter->GetAllProcesses(AllBlock, &count, &process, nullptr, &usid));
  EXPECT_EQ(E_POINTER, m_filter->GetCountAllDevices(nullptr));
  EXPECT_EQ(E_POINTER, m_filter->GetAllDevices(&count, nullptr));
  EXPECT_EQ(E_POINTER, m_filter->GetNearStandbyPC(nullptr, nullptr));
  EXPECT_EQ(E_POINTER, m_filter->CheckWorkTimes(nullptr, nullptr));
  EXPECT_EQ(E_POINTER, m_filter->CheckTrafficLimit(nullptr, nullptr));
  EXPECT_EQ(3, count);
  EXPECT_EQ(3, users);
  EXPECT_TRUE(db().Entries().empty());
}

TEST_F(FilterModuleTest, ADamagedColumnIsACipherError) {
  db().AddPolicy(Policy{.id = 1, .guid = kGuidA});
  db().AddPolicy(Policy{.id = 2, .guid = kGuidB});
  db().SetDefaultPolicy(1);
  db().AddGroup(5, 2);
  db().AddUser(kAlice, 5);
  db().Exec("INSERT INTO USysTable8 (Field2,Field3) VALUES ('AAAA',20);");
  ASSERT_EQ(S_OK, Load(kCarol));

  BSTR terms[2] = {};
  int count = 2;
  EXPECT_EQ(E_FAIL, m_info->GetTerms(&count, terms));
  EXPECT_EQ(2, count);
  db().Exec("UPDATE USysTable4 SET Field6='AAAA' WHERE Field1=2;");
  EXPECT_EQ(E_FAIL, Load(kAlice));
  EXPECT_EQ(Guid(kGuidA), LoadedGuid());  // nothing of the damaged row was taken

  const std::vector<LogEntry> entries = db().Entries();
  ASSERT_EQ(2u, entries.size());
  EXPECT_EQ(ProcessUser(), entries[0].sid);
  EXPECT_EQ("Криптографическая ошибка при получении терминов: DecryptStr Error", entries[0].text);
  EXPECT_EQ(ProcessUser(), entries[1].sid);
  EXPECT_EQ("Криптографическая ошибка при получении фильтром политики: Decrypt Error", entries[1].text);
}

TEST_F(FilterModuleTest, EachListReportsADamagedColumnWithItsPrefix) {
  db().AddPolicy(Policy{.id = 1, .guid = u"not a GUID"});
  db().SetDefaultPolicy(1);
  db().Exec("INSERT INTO USysTable22 (Field1,Field2) VALUES (1,'AAAA');"
            "INSERT INTO USysTable8 (Field2,Field3) VALUES ('AAAA',20);"
            "INSERT INTO USysTable20 (Field1,Field2,Field3) VALUES (1,7,'AAAA');"
            "INSERT INTO USysTable19 (Field1,Field2,Field3) VALUES (7,0,'AAAA');"
            "INSERT INTO USysTable31 (Field1,Field2,Field3) VALUES (1,7," + db().Int(1) + ");"
            "INSERT INTO USysTable34 (Field2,Field3,Field4) VALUES (1,'AAAA'," + db().Short(AllBlock) + ");");
  ASSERT_EQ(S_OK, Load(kAlice));
  EXPECT_EQ(GUID_NULL, LoadedGuid());  // a GUID text that does not parse

  int ports[2];
  BSTR texts[2];
  _FILE_TYPE types[2];
  struct Case {
    const char* entry;
    std::function<HRESULT(int*)> call;
  };
  const Case cases[] = {
      {"Криптографическая ошибка при получении фильтром списка портов: Decrypt Error",
       [&](int* n) { return m_info->GetPorts(n, ports); }},
      {"Криптографическая ошибка при получении терминов: DecryptStr Error",
       [&](int* n) { return m_info->GetTerms(n, texts); }},
      {"Криптографическая ошибка при получении расширений файлов: DecryptStr Error",
       [&](int* n) { return m_info->GetExtensions(n, texts); }},
      {"Криптографическая ошибка при получении расширений файлов: Decrypt Error",
       [&](int* n) { return m_info->GetFileTypes(n, types); }},
      {"Криптографическая ошибка при обращении к БД GetProcesses: DecryptStr Error",
       [&](int* n) { return m_info->GetProcesses(AllBlock, n, texts); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    std::ofstream(db().EventsPath(), std::ios::trunc);
    int count = 2;
    EXPECT_EQ(E_FAIL, c.call(&count));
    EXPECT_EQ(2, count);
    const std::vector<LogEntry> entries = db().Entries();
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(ProcessUser(), entries[0].sid);
    EXPECT_EQ(c.entry, entries[0].text);
  }
}

TEST_F(FilterModuleTest, EachCountReportsADatabaseErrorWithItsPrefix) {
  db().AddPolicy(Policy{.id = 1});
  db().SetDefaultPolicy(1);
  ASSERT_EQ(S_OK, Load(kAlice));
  struct Case {
    const char* prefix;
    const char* table;
    std::function<HRESULT(int*)> call;
  };
  const Case cases[] = {
      {"Ошибка при обращении к БД GetCountTerms: ", "USysTable8", [&](int* n) { return m_info->GetCountTerms(n); }},
      {"Ошибка при обращении к БД GetCountExtensions: ", "USysTable20",
       [&](int* n) { return m_info->GetCountExtensions(n); }},
      {"Ошибка при обращении к БД GetCountFileTypes: ", "USysTable31",
       [&](int* n) { return m_info->GetCountFileTypes(n); }},
      {"Ошибка при обращении к БД GetCountProcesses: ", "USysTable34",
       [&](int* n) { return m_info->GetCountProcesses(AllBlock, n); }},
      {"Ошибка при обращении к БД GetPorts: ", "USysTable22",
       [&](int* n) {
         int ports[2];
         return m_info->GetPorts(n, ports);
       }},
      {"Ошибка при обращении к БД GetCountAllDevices: ", "USysTable35",
       [&](int* n) { return m_filter->GetCountAllDevices(n); }},
      {"Ошибка при обращении к БД GetCountAllProcesses: ", "USysTable34",
       [&](int* n) { return m_filter->GetCountAllProcesses(AllBlock, n, n); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    db().Exec(std::string("ALTER TABLE ") + c.table + " RENAME TO Moved;");
    int count = 2;
    const HRESULT hr = c.call(&count);
    db().Exec(std::string("ALTER TABLE Moved RENAME TO ") + c.table + ";");
    EXPECT_EQ(DB_E_ERRORSINCOMMAND, hr);
    EXPECT_EQ(2, count);
    const std::vector<LogEntry> entries = db().Entries();
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(ProcessUser(), entries[0].sid);
    EXPECT_EQ(0u, entries[0].text.find(c.prefix)) << entries[0].text;
    EXPECT_NE(std::string::npos, entries[0].text.find(std::string("no such table: ") + c.table)) << entries[0].text;
    std::ofstream(db().EventsPath(), std::ios::trunc);
  }
}

TEST_F(FilterModuleTest, ADatabaseErrorIsReportedWithItsPrefix) {
  db().AddPolicy(Policy{.id = 1});
  db().SetDefaultPolicy(1);
  ASSERT_EQ(S_OK, Load(kAlice));
  db().Exec("ALTER TABLE USysTable20 RENAME TO Moved20;");
  int count = 4;
  const HRESULT hr = m_info->GetCountExtensions(&count);
  db().Exec("ALTER TABLE Moved20 RENAME TO USysTable20;");
  EXPECT_EQ(DB_E_ERRORSINCOMMAND, hr);
  EXPECT_EQ(4, count);
  const std::vector<LogEntry> entries = db().Entries();
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ(ProcessUser(), entries[0].sid);
  EXPECT_EQ(0u, entries[0].text.find("Ошибка при обращении к БД GetCountExtensions: ")) << entries[0].text;
  EXPECT_NE(std::string::npos, entries[0].text.find("no such table: USysTable20")) << entries[0].text;
}

// Alice and Bob in group 5 (policy 2), Carol without a group row (the
// default policy 1).
class AllUsersTest : public FilterModuleTest {
 protected:
  void SetUp() override {
    FilterModuleTest::SetUp();
    db().AddPolicy(Policy{.id = 1});
    db().AddPolicy(Policy{.id = 2});
    db().SetDefaultPolicy(1);
    db().AddGroup(5, 2);
    db().AddUser(kAlice, 5);
    db().AddUser(kBob, 5);
    db().AddUser(kCarol, 0);
  }
};

TEST_F(AllUsersTest, TwoUsersAndThreeEntriesGiveSixPairs) {
  for (const char16_t* name : {u"a.exe", u"b.exe", u"c.exe"}) db().AddProcess(2, name, RunBlock);
  db().AddProcess(2, u"net.exe", NetworkBlock);
  db().AddProcess(1, u"carol.exe", NetworkBlock);
  int pairs = 0;
  int users = 0;
  ASSERT_EQ(S_OK, m_filter->GetCountAllProcesses(RunBlock, &pairs, &users));
  EXPECT_EQ(6, pairs);
  EXPECT_EQ(3, users);

  std::vector<PROCESS> processes(8);
  std::vector<BSTR> usids(8, nullptr);
  pairs = 8;
  users = 8;
  ASSERT_EQ(S_OK, m_filter->GetAllProcesses(RunBlock, &pairs, processes.data(), &users, usids.data()));
  ASSERT_EQ(6, pairs);
  std::set<std::pair<std::u16string, std::u16string>> listed;
  for (int i = 0; i < pairs; ++i) listed.emplace(Take(processes[i].m_userSid), Take(processes[i].m_processName));
  std::set<std::pair<std::u16string, std::u16string>> expected;
  for (const char16_t* user : {kAlice, kBob}) {
    for (const char16_t* name : {u"a.exe", u"b.exe", u"c.exe"}) expected.emplace(user, name);
  }
  EXPECT_EQ(expected, listed);
  ASSERT_EQ(3, users);  // every user, also those without entries
  std::set<std::u16string> sids;
  for (int i = 0; i < users; ++i) sids.insert(Take(usids[i]));
  EXPECT_EQ((std::set<std::u16string>{kAlice, kBob, kCarol}), sids);

  pairs = 8;
  users = 8;
  ASSERT_EQ(S_OK, m_filter->GetAllProcesses(NetworkBlock, &pairs, processes.data(), &users, usids.data()));
  EXPECT_EQ(3, pairs);  // Carol's entry comes from the default policy
  for (int i = 0; i < pairs; ++i) {
    SysFreeString(processes[i].m_userSid);
    SysFreeString(processes[i].m_processName);
  }
  for (int i = 0; i < users; ++i) SysFreeString(usids[i]);
}

TEST_F(AllUsersTest, CapacitiesOfZero) {
  db().AddProcess(2, u"a.exe", RunBlock);
  PROCESS process{};
  BSTR usid = nullptr;
  int pairs = 0;
  int users = 5;
  EXPECT_EQ(S_OK, m_filter->GetAllProcesses(RunBlock, &pairs, &process, &users, &usid));
  EXPECT_EQ(0, pairs);
  EXPECT_EQ(5, users);
  EXPECT_EQ(nullptr, usid);
  EXPECT_EQ(nullptr, process.m_userSid);

  pairs = 1;
  users = 0;
  EXPECT_EQ(S_OK, m_filter->GetAllProcesses(RunBlock, &pairs, &process, &users, nullptr));
  EXPECT_EQ(1, pairs);
  EXPECT_EQ(0, users);
  const std::u16string user = Take(process.m_userSid);
  EXPECT_TRUE(user == kAlice || user == kBob);
  EXPECT_EQ(u"a.exe", Take(process.m_processName));

  int devices = 0;
  EXPECT_EQ(S_OK, m_filter->GetAllDevices(&devices, nullptr));
  EXPECT_EQ(0, devices);
  devices = -2;
  EXPECT_EQ(S_OK, m_filter->GetAllDevices(&devices, nullptr));
  EXPECT_EQ(0, devices);
}

TEST_F(AllUsersTest, DevicesOfEveryUser) {
  db().AddDevice(2, u"\\Device\\CdRom0", OnlyOneBlock);
  db().AddDevice(2, u"\\Device\\Floppy0", DeviceAllow);
  db().AddDevice(1, u"\\Device\\Usb0", DeviceAllBlock);
  int count = 0;
  ASSERT_EQ(S_OK, m_filter->GetCountAllDevices(&count));
  EXPECT_EQ(5, count);
  std::vector<DEVICE> devices(8);
  int listed = 8;
  ASSERT_EQ(S_OK, m_filter->GetAllDevices(&listed, devices.data()));
  ASSERT_EQ(count, listed);
  std::set<std::tuple<std::u16string, std::u16string, LONG>> got;
  for (int i = 0; i < listed; ++i) {
    got.emplace(Take(devices[i].m_userSid), Take(devices[i].m_deviceName), devices[i].m_access);
  }
  const std::set<std::tuple<std::u16string, std::u16string, LONG>> expected{
      {kAlice, u"\\Device\\CdRom0", OnlyOneBlock}, {kBob, u"\\Device\\CdRom0", OnlyOneBlock},
      {kAlice, u"\\Device\\Floppy0", DeviceAllow}, {kBob, u"\\Device\\Floppy0", DeviceAllow},
      {kCarol, u"\\Device\\Usb0", DeviceAllBlock}};
  EXPECT_EQ(expected, got);
  listed = 2;
  ASSERT_EQ(S_OK, m_filter->GetAllDevices(&listed, devices.data()));
  EXPECT_EQ(2, listed);
  for (int i = 0; i < listed; ++i) {
    SysFreeString(devices[i].m_userSid);
    SysFreeString(devices[i].m_deviceName);
  }
}

// The entries of `sid` in the DACL of `path`, as (type, flags).
std::vector<std::pair<BYTE, BYTE>> EntriesFor(const char16_t* path, const char16_t* sid) {
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetNamedSecurityInfoW(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                                                     nullptr, nullptr, &acl, nullptr, &sd));
  std::vector<std::pair<BYTE, BYTE>> found;
  if (acl != nullptr) {
    const CSid user = CSid::FromString(sid);
    const CDacl dacl(*acl);
    for (const AclEntry& entry : dacl.Entries()) {
      if (entry.sid == user) found.emplace_back(entry.type, entry.flags);
    }
  }
  LocalFree(sd);
  return found;
}

TEST_F(AllUsersTest, UpdateAllDevicesAppliesEveryRuleOfAnObject) {
  constexpr char16_t kShared[] = u"\\Device\\Shared0";
  db().AddDevice(2, kShared, DeviceAllBlock);  // Alice and Bob
  db().AddDevice(1, kShared, DeviceAllow);     // Carol
  ASSERT_EQ(S_OK, m_filter->UpdateAllDevices());
  for (const char16_t* user : {kAlice, kBob}) {
    const std::vector<std::pair<BYTE, BYTE>> denied{{ACCESS_DENIED_ACE_TYPE, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE}};
    EXPECT_EQ(denied, EntriesFor(kShared, user));
  }
  ASSERT_EQ(1u, EntriesFor(kShared, kCarol).size());
  EXPECT_EQ(ACCESS_ALLOWED_ACE_TYPE, EntriesFor(kShared, kCarol)[0].first);

  // A run again changes nothing; a rule that cannot be applied (a user row
  // with no SID text) is reported, and every other rule is still applied.
  db().Exec("UPDATE USysTable35 SET Field4=" + db().Short(DeviceAllow) + " WHERE Field2=2;");
  db().AddUser(u"not a SID", 5);
  EXPECT_EQ(E_INVALIDARG, m_filter->UpdateAllDevices());
  for (const char16_t* user : {kAlice, kBob}) {
    ASSERT_EQ(1u, EntriesFor(kShared, user).size());
    EXPECT_EQ(ACCESS_ALLOWED_ACE_TYPE, EntriesFor(kShared, user)[0].first);
  }
  const std::vector<LogEntry> entries = db().Entries();
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ(ProcessUser(), entries[0].sid);
  CStringW comText;
  FormatComError(comText, _com_error(E_INVALIDARG));
  EXPECT_EQ("Ошибка сохранения списка устройств: " + platform::com::Utf16ToUtf8(std::u16string_view(comText)),
            entries[0].text);

  // Rules that cannot all be read change no access list.
  db().Clear();
  db().AddPolicy(Policy{.id = 1});
  db().SetDefaultPolicy(1);
  db().AddUser(kCarol, 0);
  db().AddDevice(1, kShared, DeviceAllBlock);
  db().AddDevice(1, u"\\Device\\Other0", DeviceAllBlock);
  db().Exec("UPDATE USysTable35 SET Field3='AAAA' WHERE Field3<>" + db().Text(kShared) + ";");
  EXPECT_EQ(E_FAIL, m_filter->UpdateAllDevices());
  ASSERT_EQ(1u, EntriesFor(kShared, kCarol).size());
  EXPECT_EQ(ACCESS_ALLOWED_ACE_TYPE, EntriesFor(kShared, kCarol)[0].first);
  ASSERT_EQ(1u, db().Entries().size());
  EXPECT_EQ("Ошибка сохранения списка устройств: DecryptStr Error", db().Entries()[0].text);
}

}  // namespace
