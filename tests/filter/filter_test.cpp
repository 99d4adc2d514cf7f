// The Filter class as the filtering client sees it: created through
// CoCreateInstance from the registered server module, on a database of the
// shipped schema filled by the project's writers and keyed from key
// material written as the installer writes it, with a DNS category server
// on loopback. Module state lives for the process: one registry, database
// and peer for the whole program.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "categorisation/category_server.h"
#include "categorisation/endpoints.h"
#include "platform/kernel/event.h"
#include "module/filter_interfaces.h"
#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/registry/registry.h"
#include "tests/filter/installed_settings.h"
#include "tests/fixtures/sql_writer_process.h"
#include "tests/peers/dns_peer.h"
#include "tests/peers/private_network.h"
#include "tests/schema/tables_database.h"

using namespace kalvex::test;

KALVEX_USE_PRIVATE_NETWORK();

namespace {

constexpr const char16_t* kUser = u"S-1-5-21-1-2-3-1001";
constexpr const char16_t* kGroupUser = u"S-1-5-21-1-2-3-1002";
constexpr const char16_t* kNoActionUser = u"S-1-5-21-1-2-3-1003";

// The TXT answer of the DNS peer for a host: by its first label.
std::string TxtFor(const std::string& name) {
  const std::string label = name.substr(0, name.find('.'));
  // DNS answers carry numbers of 0 to 255: the negative states come from
  // the other clients.
  if (label == "w0") return "7,0";
  if (label == "w4") return "7,8";
  if (label == "w5") return "7,99";
  if (label == "w6") return "99";
  return "21,22";
}

// One registry, database, DNS peer and loaded module per program.
struct Program {
  Program() {
    CreateEmptyDatabase(path);
    WriteInstalledSettings(path, u"127.0.0.1");
    if (KALVEX_PRIVATE_NETWORK) {
      peer = std::make_unique<DnsPeer>(53, [](const DnsQuery& q) {
        DnsAction a;
        const BYTE* t = categorisation::kExpectedTestAddress;
        if (q.name == "test-category") {
          a.reply = MakeDnsReply(q, {{1, ARecord(t[0], t[1], t[2], t[3])}});
        } else if (q.type == 16 && q.name.rfind("silent.", 0) != 0) {
          a.reply = MakeDnsReply(q, {{16, TxtRecord(TxtFor(q.name))}});
        }
        return a;
      });
    }
    module = dlopen(KALVEX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (module != nullptr) {
      auto* registerServer = reinterpret_cast<HRESULT (*)()>(dlsym(module, "DllRegisterServer"));
      registered = registerServer != nullptr && registerServer() == S_OK;
    }
  }

  TempDir dir;
  ScopedEnv registry{"KALVEX_REGISTRY", dir.File("registry.db")};
  ScopedEnv kernel{"KALVEX_KERNEL_DIR", dir.File("kernel")};
  ScopedEnv security{"KALVEX_SECURITY_STORE", dir.File("security.db")};
  std::string events = dir.File("events.log");
  ScopedEnv eventlog{"KALVEX_EVENTLOG", events};
  std::string path = dir.File("kalvex.db");
  std::unique_ptr<DnsPeer> peer;
  void* module = nullptr;
  bool registered = false;
};

Program& TheProgram() {
  static Program program;
  return program;
}

struct Entry {
  std::string type;
  std::string sid;
  std::string text;
};

class FilterTest : public TablesDatabase {
 protected:
  void SetUp() override {
    Program& program = TheProgram();
    ASSERT_TRUE(program.registered);
    m_path = program.path;
    ASSERT_EQ(S_OK, m_source.Open(ConnectionStringFor(m_path)));
    m_source.OpenSession(m_session);
    ASSERT_TRUE(KeyAsInstalled(m_crypto));
    for (const char* table : {"USysTable1", "USysTable3", "USysTable4", "USysTable5", "USysTable6", "USysTable7",
                              "USysTable9", "USysTable10", "USysTable15", "USysTable16", "USysTable17"}) {
      Exec(std::string("DELETE FROM ") + table);
    }
    InsertSettingsRow();
    BYTE on = 1;
    char flag[45] = {};
    m_crypto.EncryptByte(&on, flag);
    Exec(std::string("UPDATE USysTable1 SET Field4='") + flag + "'");
    // Category ids differ from their numbers.
    AddCategory(1000);
    for (LONG number : {7, 8, 21, 22}) m_categories[number] = AddCategory(number);
    m_monitorAllow = AddAction(1, 1);
    m_allow = AddAction(1, 0);
    m_deny = AddAction(0, 0);
    m_monitorDeny = AddAction(0, 1);
    // Known: monitored deny; known without categories: allow; not found: monitored allow.
    m_policy = AddPolicy(m_monitorDeny, m_allow, m_monitorAllow);
    AllowCategory(m_policy, m_categories[7]);
    AllowCategory(m_policy, m_categories[8]);
    SetDefaultPolicy(m_policy);
    m_groupPolicy = AddPolicy(m_deny, m_deny, m_deny);
    AddUser(kGroupUser, AddGroup(m_groupPolicy));
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Filter, nullptr, CLSCTX_INPROC_SERVER, &m_filter));
    m_entriesBefore = Entries().size();
  }
  void TearDown() override { m_filter.Release(); }

  std::vector<Entry> Entries() const {
    std::ifstream in(TheProgram().events, std::ios::binary);
    std::vector<Entry> entries;
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> fields;
      size_t start = 0;
      for (int i = 0; i < 5; ++i) {
        const size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab - start));
        start = tab == std::string::npos ? line.size() : tab + 1;
      }
      entries.push_back({fields[1], fields[4], line.substr(start)});
    }
    return entries;
  }
  std::vector<Entry> NewEntries() const {
    std::vector<Entry> all = Entries();
    return std::vector<Entry>(all.begin() + static_cast<std::ptrdiff_t>(m_entriesBefore), all.end());
  }

  struct Result {
    HRESULT hr;
    _CHECK_PARAMS record;
    std::vector<LONG> categories;
  };
  Result Check(const char16_t* url, const char16_t* user = kUser, ULONG capacity = 8, bool list = false) {
    Result r{};
    r.categories.assign(8, 77);
    r.record.maxCategories = capacity;
    r.record.nCategories = 99;
    r.record.categories = r.categories.data();
    CComBSTR sid(user);
    CComBSTR text(url);
    r.hr = list ? m_filter->CheckLocalList(sid, text, &r.record) : m_filter->CheckURL(sid, text, &r.record);
    r.categories.resize(r.record.nCategories == 99 ? 0 : r.record.nCategories);
    return r;
  }
  size_t TxtQueries() const {
    if (!TheProgram().peer) return 0;
    const auto queries = TheProgram().peer->queries();
    return static_cast<size_t>(std::count_if(queries.begin(), queries.end(), [](const DnsQuery& q) { return q.type == 16; }));
  }
  LONG CachedState(const CStringW& host) {
    return Dec<LONG>(Query("SELECT Field4 FROM USysTable15 WHERE Field2='" + EncText(host) + "'"));
  }

  std::map<LONG, LONG> m_categories;  // number -> id
  LONG m_monitorAllow = 0, m_allow = 0, m_deny = 0, m_monitorDeny = 0, m_policy = 0, m_groupPolicy = 0;
  CComPtr<IFilter2> m_filter;
  size_t m_entriesBefore = 0;
};

TEST_F(FilterTest, UnknownHostIsLookedUpCachedAndThenAnsweredLocally) {
  if (!KALVEX_PRIVATE_NETWORK) GTEST_SKIP() << "needs a private network namespace (root)";
  const size_t before = TxtQueries();
  Result r = Check(u"news.example.org/a?b");
  ASSERT_EQ(S_OK, r.hr);
  EXPECT_EQ(before + 1, TxtQueries());
  EXPECT_EQ(VARIANT_TRUE, r.record.bUrlIsProccess);
  EXPECT_EQ(6, r.record.typeDomain);
  // 21 and 22 are outside the policy: the known action denies and monitors.
  EXPECT_EQ(VARIANT_FALSE, r.record.bCheckSuccess);
  EXPECT_EQ(VARIANT_TRUE, r.record.bMonitoring);
  std::sort(r.categories.begin(), r.categories.end());
  EXPECT_EQ((std::vector<LONG>{21, 22}), r.categories);
  EXPECT_EQ(6, CachedState(u"news.example.org"));
  EXPECT_EQ(std::to_string(m_categories[21]) + "," + std::to_string(m_categories[22]),
            Query("SELECT group_concat(Field2) FROM (SELECT Field2 FROM USysTable16 ORDER BY Field2)"));

  Result again = Check(u"news.example.org/a?b");
  ASSERT_EQ(S_OK, again.hr);
  EXPECT_EQ(before + 1, TxtQueries());
  EXPECT_EQ(VARIANT_TRUE, again.record.bUrlIsProccess);
  std::sort(again.categories.begin(), again.categories.end());
  EXPECT_EQ(r.categories, again.categories);
  EXPECT_EQ(r.record.bCheckSuccess, again.record.bCheckSuccess);
}

TEST_F(FilterTest, UnansweredLookupLeavesTheUrlUnknown) {
  if (!KALVEX_PRIVATE_NETWORK) GTEST_SKIP() << "needs a private network namespace (root)";
  Result r = Check(u"silent.example/x");
  ASSERT_EQ(S_OK, r.hr);
  EXPECT_EQ(VARIANT_FALSE, r.record.bUrlIsProccess);
  EXPECT_EQ(5, r.record.typeDomain);
  // The not-found action allows and monitors (23).
  EXPECT_EQ(VARIANT_TRUE, r.record.bCheckSuccess);
  EXPECT_EQ(VARIANT_TRUE, r.record.bMonitoring);
  EXPECT_EQ(99u, r.record.nCategories);
  EXPECT_EQ(0, Count("USysTable15"));

  // An empty URL is a numeric host: its reverse name is looked up.
  Result empty = Check(u"");
  ASSERT_EQ(S_OK, empty.hr);
  EXPECT_EQ(VARIANT_TRUE, empty.record.bUrlIsProccess);
  EXPECT_EQ(1, Count("USysTable15"));
}

TEST_F(FilterTest, TwoChecksOfOneNewHostCacheOneRow) {
  if (!KALVEX_PRIVATE_NETWORK) GTEST_SKIP() << "needs a private network namespace (root)";
  std::thread other([&] { Check(u"twin.example/a"); });
  Check(u"twin.example/b");
  other.join();
  EXPECT_EQ(1, Count("USysTable15 WHERE Field2='" + EncText(u"twin.example") + "'"));
}

TEST_F(FilterTest, CacheStatesOfAnswers) {
  if (!KALVEX_PRIVATE_NETWORK) GTEST_SKIP() << "needs a private network namespace (root)";
  struct Case {
    const char16_t* host;
    LONG state;
    std::vector<LONG> links;  // numbers linked
  };
  const Case cases[] = {
      {u"w0.example", 0, {}},
      {u"w4.example", 6, {7, 8}},
      {u"w5.example", 6, {7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::com::Utf16ToUtf8(c.host));
    ASSERT_EQ(S_OK, Check(c.host).hr);
    EXPECT_EQ(c.state, CachedState(c.host));
    std::string expected;
    for (LONG n : c.links) {
      if (!expected.empty()) expected += ',';
      expected += std::to_string(m_categories[n]);
    }
    EXPECT_EQ(expected, Query("SELECT IFNULL(group_concat(Field2),'') FROM (SELECT USysTable16.Field2 FROM USysTable16,"
                              "USysTable15 WHERE USysTable16.Field1=USysTable15.Field1 AND USysTable15.Field2='" +
                              EncText(c.host) + "' ORDER BY 1)"));
  }
  // A host whose answer held 0: allowed, the categories end with 0.
  Result allowed = Check(u"w0.example");
  EXPECT_EQ(0, allowed.record.typeDomain);
  EXPECT_EQ(VARIANT_TRUE, allowed.record.bCheckSuccess);
  EXPECT_EQ((std::vector<LONG>{0}), allowed.categories);
}

// An answer that cannot be cached, because another connection holds the
// write lock past the writer's busy time or the write fails, decides as it
// does once written; the URL stays unprocessed, nothing is cached, and the
// writer's one entry says why.
TEST_F(FilterTest, UnwrittenAnswerDecidesAsAWrittenOne) {
  if (!KALVEX_PRIVATE_NETWORK) GTEST_SKIP() << "needs a private network namespace (root)";
  struct Case {
    const char16_t* url;
    const char16_t* user;
    const char* failing;  // the table whose insert fails; null: a busy database
    VARIANT_BOOL allowed, monitored;
    LONG type;
  };
  const Case cases[] = {
      {u"busy.example/x", kUser, nullptr, VARIANT_FALSE, VARIANT_TRUE, 6},  // 21, 22: outside the policy
      {u"fails.example/x", kUser, "USysTable16", VARIANT_FALSE, VARIANT_TRUE, 6},  // the row is taken back
      {u"w0.fails.example", kUser, "USysTable15", VARIANT_TRUE, VARIANT_TRUE, 0},  // 7, 0: the allow state
      {u"w4.fails.example", kUser, "USysTable15", VARIANT_TRUE, VARIANT_TRUE, 6},  // 7, 8: inside the policy
      {u"w6.fails.example", kUser, "USysTable15", VARIANT_TRUE, VARIANT_FALSE, 6},  // 99: no such category
      {u"w4.fails.example", kGroupUser, "USysTable15", VARIANT_FALSE, VARIANT_FALSE, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::com::Utf16ToUtf8(c.url) + " " + platform::com::Utf16ToUtf8(c.user));
    m_entriesBefore = Entries().size();
    Result unwritten{};
    if (c.failing == nullptr) {
      sqlite3* db = nullptr;
      ASSERT_EQ(SQLITE_OK, sqlite3_open(m_path.c_str(), &db));
      ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
      const auto taken = std::chrono::steady_clock::now();
      unwritten = Check(c.url, c.user);
      std::this_thread::sleep_until(taken + std::chrono::seconds(3));
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(db);
    } else {
      Exec(std::string("CREATE TRIGGER FailCache BEFORE INSERT ON ") + c.failing +
           " BEGIN SELECT RAISE(ABORT, 'no cache'); END");
      unwritten = Check(c.url, c.user);
      Exec("DROP TRIGGER FailCache");
    }
    ASSERT_EQ(S_OK, unwritten.hr);
    EXPECT_EQ(c.allowed, unwritten.record.bCheckSuccess);
    EXPECT_EQ(c.monitored, unwritten.record.bMonitoring);
    EXPECT_EQ(c.type, unwritten.record.typeDomain);
    EXPECT_EQ(VARIANT_FALSE, unwritten.record.bUrlIsProccess);
    EXPECT_EQ(99u, unwritten.record.nCategories);
    EXPECT_EQ(0, Count("USysTable15"));
    std::vector<Entry> writes;
    for (const Entry& e : NewEntries()) {
      if (e.text.find("при записи категорий в кэш") != std::string::npos) writes.push_back(e);
    }
    const std::string url = platform::com::Utf16ToUtf8(c.url);
    const std::string host = url.substr(0, url.find('/'));
    ASSERT_EQ(1u, writes.size());
    EXPECT_EQ(0u, writes[0].text.find("Ошибка БД при записи категорий в кэш для ссылки <" + host + ">: "));
    EXPECT_EQ("error", writes[0].type);

    const Result written = Check(c.url, c.user);
    ASSERT_EQ(S_OK, written.hr);
    EXPECT_EQ(VARIANT_TRUE, written.record.bUrlIsProccess);
    EXPECT_EQ(written.record.bCheckSuccess, unwritten.record.bCheckSuccess);
    EXPECT_EQ(written.record.bMonitoring, unwritten.record.bMonitoring);
    EXPECT_EQ(written.record.typeDomain, unwritten.record.typeDomain);
    Exec("DELETE FROM USysTable16");
    Exec("DELETE FROM USysTable15");
  }
}

TEST_F(FilterTest, DecisionCodes) {
  const LONG deny = -1, allow = 0, confidence = -5, answered = 6, empty = 5;
  AddCacheEntry(u"bad.parent.test", 6, {m_categories[7]});
  AddCacheEntry(u"parent.test", deny);
  AddListEntry(u"white.test", allow, m_policy);
  AddCacheEntry(u"host.white.test", answered, {m_categories[21]});
  AddCacheEntry(u"plain.test", empty);
  AddCacheEntry(u"typed.cat.test", empty);
  AddCacheEntry(u"cat.test", answered, {m_categories[21]});
  AddCacheEntry(u"conf.test", confidence);
  AddCacheEntry(u"in.test", answered, {m_categories[7], m_categories[8]});
  AddCacheEntry(u"conf.out.test", confidence, {m_categories[7], m_categories[22]});
  // A policy whose actions have no rows.
  AddUser(kNoActionUser, AddGroup(AddPolicy(9999, 9999, 9999)));
  AddListEntry(u"blocked.test", deny, m_policy);
  struct Expect {
    const char16_t* url;
    const char16_t* user;
    VARIANT_BOOL allowed, monitored;
    LONG type;
  };
  const Expect expects[] = {
      {u"bad.parent.test", kUser, VARIANT_FALSE, VARIANT_TRUE, deny},
      {u"host.white.test", kUser, VARIANT_TRUE, VARIANT_TRUE, allow},
      {u"plain.test", kUser, VARIANT_TRUE, VARIANT_FALSE, empty},
      {u"typed.cat.test", kUser, VARIANT_FALSE, VARIANT_TRUE, empty},
      {u"conf.test", kUser, VARIANT_TRUE, VARIANT_TRUE, confidence},  // no links: inside the policy
      {u"conf.out.test", kUser, VARIANT_FALSE, VARIANT_TRUE, confidence},
      {u"in.test", kUser, VARIANT_TRUE, VARIANT_TRUE, answered},
      {u"plain.test", kGroupUser, VARIANT_FALSE, VARIANT_FALSE, empty},  // the group's policy
      {u"blocked.test:80", kUser, VARIANT_FALSE, VARIANT_TRUE, deny},    // the port-less item is listed
      {u"www.blocked.test:8080/x", kUser, VARIANT_FALSE, VARIANT_TRUE, deny},
      // Domain lists longer than the lengths a context keeps statements for.
      {u"a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.blocked.test", kUser, VARIANT_FALSE, VARIANT_TRUE, deny},
      {u"z.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.blocked.test", kUser, VARIANT_FALSE, VARIANT_TRUE, deny},
      {u"z.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.in.test", kUser, VARIANT_TRUE, VARIANT_TRUE, answered},
      {u"plain.test", kNoActionUser, VARIANT_FALSE, VARIANT_TRUE, empty},  // no action row
      {u"nowhere.test", kNoActionUser, VARIANT_FALSE, VARIANT_TRUE, empty},
  };
  for (const Expect& c : expects) {
    SCOPED_TRACE(platform::com::Utf16ToUtf8(c.url) + " " + platform::com::Utf16ToUtf8(c.user));
    Result r = Check(c.url, c.user);
    ASSERT_EQ(S_OK, r.hr);
    EXPECT_EQ(c.type, r.record.typeDomain);
    EXPECT_EQ(c.allowed, r.record.bCheckSuccess);
    EXPECT_EQ(c.monitored, r.record.bMonitoring);
  }
}

TEST_F(FilterTest, CategoriesFitTheCallersArray) {
  AddCacheEntry(u"cats.test", -1, {m_categories[21], m_categories[22]});
  Result all = Check(u"cats.test");
  ASSERT_EQ(S_OK, all.hr);
  ASSERT_EQ(3u, all.categories.size());
  EXPECT_EQ(-1, all.categories[2]);  // the deny marker ends the list
  std::vector<LONG> numbers(all.categories.begin(), all.categories.begin() + 2);
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ((std::vector<LONG>{21, 22}), numbers);

  // A smaller capacity drops the marker first.
  Result cut = Check(u"cats.test", kUser, 2);
  EXPECT_EQ(2u, cut.record.nCategories);
  EXPECT_EQ(std::vector<LONG>(all.categories.begin(), all.categories.begin() + 2), cut.categories);
  EXPECT_EQ(0u, Check(u"cats.test", kUser, 0).record.nCategories);

  // No array: the count is set, nothing is written.
  _CHECK_PARAMS record{};
  record.maxCategories = 8;
  CComBSTR sid(kUser);
  CComBSTR url(u"cats.test");
  ASSERT_EQ(S_OK, m_filter->CheckURL(sid, url, &record));
  EXPECT_EQ(3u, record.nCategories);
}

// A URL and the list type and allowed flag its check gives.
struct ListCase {
  const char16_t* url;
  LONG type;
  VARIANT_BOOL allowed;
};

TEST_F(FilterTest, LocalListMatching) {
  AddListEntry(u"exact.test/page", 0, m_policy);
  AddListEntry(u"*page", -1, m_policy);
  AddListEntry(u"*/ab", -1, m_policy);
  AddListEntry(u"start.test/*", 0, m_policy);
  AddListEntry(u"UPPER.test/*", -1, m_policy);
  AddListEntry(u"*mid*", 0, m_policy);
  const std::u16string longer = u"start.test/" + std::u16string(3000, u'x');  // longer than any entry
  const ListCase cases[] = {
      {u"exact.test/page", 13, VARIANT_TRUE},      // the exact hit ends the matching
      {u"other.test/page", 18, VARIANT_FALSE},     // leading "*": the end of the URL
      {u"x.test/ab/ab", 18, VARIANT_FALSE},        // the rest also occurs earlier
      {u"start.test/x", 19, VARIANT_TRUE},         // trailing "*": the start
      {u"a.start.test/x", 5, VARIANT_TRUE},        // not at the start
      {u"upper.test/x", 5, VARIANT_TRUE},          // letter case counts
      {u"a.test/amidst", 19, VARIANT_TRUE},        // both ends: contained
      {u"plain.test/none", 5, VARIANT_TRUE},
      {longer.c_str(), 19, VARIANT_TRUE},          // no exact entry, still the patterns
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(platform::com::Utf16ToUtf8(c.url).substr(0, 64));
    Result r = Check(c.url, kUser, 8, true);
    ASSERT_EQ(S_OK, r.hr);
    EXPECT_EQ(c.type, r.record.typeDomain);
    EXPECT_EQ(c.allowed, r.record.bCheckSuccess);
    EXPECT_EQ(VARIANT_TRUE, r.record.bMonitoring);
    EXPECT_EQ(VARIANT_TRUE, r.record.bUrlIsProccess);
    if (c.type == 5) {
      EXPECT_EQ(99u, r.record.nCategories);  // untouched
    } else {
      EXPECT_EQ((std::vector<LONG>{c.allowed == VARIANT_TRUE ? 0 : -1}), r.categories);
    }
  }
  EXPECT_EQ(0u, Check(u"exact.test/page", kUser, 0, true).record.nCategories);

  // A lone "*" matches every URL, the empty one too; the group's policy
  // has only that entry.
  AddListEntry(u"*", -1, m_groupPolicy);
  EXPECT_EQ(18, Check(u"", kGroupUser, 8, true).record.typeDomain);
  EXPECT_EQ(18, Check(u"any.test/x", kGroupUser, 8, true).record.typeDomain);

  // Without a default policy row nobody has a policy.
  Exec("DELETE FROM USysTable9");
  EXPECT_EQ(5, Check(u"exact.test/page", kUser, 8, true).record.typeDomain);
  EXPECT_EQ(5, Check(u"any.test/x", kGroupUser, 8, true).record.typeDomain);
}

TEST_F(FilterTest, DamagedPatternFailsTheCheck) {
  AddListEntry(u"*x", -1, m_policy);
  Exec("UPDATE USysTable17 SET Field2='AAAA'");
  const Result r = Check(u"damaged.test/x", kUser, 8, true);
  EXPECT_EQ(E_FAIL, r.hr);
  const auto entries = NewEntries();
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ("Ошибка при проверке ссылки <damaged.test/x>: DecryptStr Error", entries[0].text);
  EXPECT_EQ("S-1-5-21-1-2-3-1001", entries[0].sid);
  // The URL check matches the full URL with the same lists.
  AddCacheEntry(u"damaged.test", 5);
  EXPECT_EQ(E_FAIL, Check(u"damaged.test/x").hr);
}

// The entries of a failed check carry the URL as the caller sent it, a
// long one whole, its own "?" as they are.
TEST_F(FilterTest, ErrorEntriesCarryTheUrlAsSent) {
  AddListEntry(u"*x", -1, m_policy);
  Exec("UPDATE USysTable17 SET Field2='AAAA'");  // a pattern that does not decrypt
  AddCacheEntry(u"damaged.test", 5);
  const std::u16string url = u"damaged.test/?" + std::u16string(1 << 20, u'p') + u"?x";
  const std::string sent = platform::com::Utf16ToUtf8(url);
  const std::string failed = "Ошибка при проверке ссылки <" + sent + ">: ";
  struct Case {
    bool list;
    const char* before;  // run first
    HRESULT hr;
    std::vector<std::string> entries;  // their texts; one ending in ": " is how it begins
  };
  const Case cases[] = {
      {false, nullptr, E_FAIL, {failed + "DecryptStr Error"}},
      {true, nullptr, E_FAIL, {failed + "DecryptStr Error"}},
      {false, "DELETE FROM USysTable9",
       DB_E_NOTFOUND,
       {"Ошибка получения политики для пользователя во время проверки ссылки <" + sent + ">", failed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list ? "list" : (c.before != nullptr ? c.before : "check"));
    if (c.before != nullptr) Exec(c.before);
    m_entriesBefore = Entries().size();
    EXPECT_EQ(c.hr, Check(url.c_str(), kUser, 8, c.list).hr);
    const auto entries = NewEntries();
    ASSERT_EQ(c.entries.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      const std::string& text = entries[i].text;
      const std::string& expected = c.entries[i];
      EXPECT_TRUE(expected.ends_with(": ") ? text.starts_with(expected) : text == expected)
          << text.size() << " bytes: " << text.substr(0, 80);
      EXPECT_EQ("S-1-5-21-1-2-3-1001", entries[i].sid);
    }
  }
}

// A check that fails leaves the record at its presets, whatever it had
// decided before the failure: allowed, monitored, processed, type 5, the
// count as the caller set it. Only the HRESULT tells a failure.
TEST_F(FilterTest, FailedCheckLeavesThePresets) {
  AddListEntry(u"*x", -1, m_policy);
  Exec("UPDATE USysTable17 SET Field2='AAAA'");  // a pattern that does not decrypt
  AddCacheEntry(u"denied.test", -1);
  AddCacheEntry(u"badtype.test", 5);
  Exec("UPDATE USysTable15 SET Field4='AAAA' WHERE Field2='" + EncText(u"badtype.test") + "'");
  struct Case {
    const char16_t* url;
    bool list;
    const char* before;  // run first
    HRESULT hr;
  };
  const Case cases[] = {
      {u"denied.test/x", false, nullptr, E_FAIL},  // denied by the cache, then the lists fail
      {u"denied.test/x", true, nullptr, E_FAIL},
      {u"badtype.test", false, nullptr, E_FAIL},
      {u"denied.test", false, "DELETE FROM USysTable9", DB_E_NOTFOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::com::Utf16ToUtf8(c.url) + (c.list ? " list" : ""));
    if (c.before != nullptr) Exec(c.before);
    const Result r = Check(c.url, kUser, 8, c.list);
    EXPECT_EQ(c.hr, r.hr);
    EXPECT_EQ(VARIANT_TRUE, r.record.bCheckSuccess);
    EXPECT_EQ(VARIANT_TRUE, r.record.bMonitoring);
    EXPECT_EQ(VARIANT_TRUE, r.record.bUrlIsProccess);
    EXPECT_EQ(5, r.record.typeDomain);
    EXPECT_EQ(99u, r.record.nCategories);
  }
}

TEST_F(FilterTest, FullUrlListsOverrideTheDecision) {
  AddCacheEntry(u"denied.test", -1);
  AddListEntry(u"denied.test/ok*", 0, m_policy);
  Result r = Check(u"denied.test/ok/1");
  ASSERT_EQ(S_OK, r.hr);
  EXPECT_EQ(19, r.record.typeDomain);
  EXPECT_EQ(VARIANT_TRUE, r.record.bCheckSuccess);
  EXPECT_EQ(VARIANT_TRUE, r.record.bMonitoring);  // from the decision
  EXPECT_EQ((std::vector<LONG>{-1}), r.categories);
  // A numeric host is not matched on its full URL.
  AddCacheEntry(u"4.3.2.1.IN-ADDR.ARPA", -1);
  AddListEntry(u"1.2.3.4/ok*", 0, m_policy);
  Result numeric = Check(u"1.2.3.4/ok");
  EXPECT_EQ(-1, numeric.record.typeDomain);
  EXPECT_EQ(VARIANT_FALSE, numeric.record.bCheckSuccess);
}

// The URL check finds a policy's patterns through what it keeps of them;
// the local list check tries the rows in turn. Black and white entries
// alternate, a repeated one too, so that any other than the first match
// shows.
TEST_F(FilterTest, KeptPatternsDecideAsTheRowsInTurn) {
  AddCacheEntry(u"a.test", 5);
  AddCacheEntry(u"b.test", 5);
  const char16_t* patterns[] = {u"*/x", u"a.test/*", u"*a*", u"*/x", u"b.test/q*", u"*q", u"*.test/*"};
  LONG type = -1;
  for (const char16_t* pattern : patterns) {
    AddListEntry(pattern, type, m_policy);
    type = -1 - type;
  }
  for (const char16_t* url :
       {u"a.test/x", u"a.test/q", u"b.test/x", u"b.test/qq", u"b.test/zq", u"b.test/", u"b.test/A"}) {
    SCOPED_TRACE(platform::com::Utf16ToUtf8(url));
    const Result rows = Check(url, kUser, 8, true);
    const Result kept = Check(url);
    ASSERT_EQ(S_OK, kept.hr);
    EXPECT_EQ(rows.record.typeDomain, kept.record.typeDomain);
    EXPECT_EQ(rows.record.bCheckSuccess, kept.record.bCheckSuccess);
  }
}

TEST_F(FilterTest, NumericHostWithAPortIsDecidedAsTheAddress) {
  AddListEntry(u"3.2.1.10.IN-ADDR.ARPA", -1, m_policy);
  AddListEntry(u"4.2.1.10.IN-ADDR.ARPA", 0, m_policy);
  AddCacheEntry(u"5.2.1.10.IN-ADDR.ARPA", 6, {m_categories[7]});
  // A list entry for the full URL, which a numeric host never meets.
  AddListEntry(u"10.1.2.4:80/x", -1, m_policy);
  const auto same = [&](const char16_t* withPort, const char16_t* without, VARIANT_BOOL allowed, LONG type) {
    SCOPED_TRACE(platform::com::Utf16ToUtf8(withPort));
    const Result a = Check(withPort), b = Check(without);
    ASSERT_EQ(S_OK, a.hr);
    ASSERT_EQ(S_OK, b.hr);
    EXPECT_EQ(allowed, a.record.bCheckSuccess);
    EXPECT_EQ(type, a.record.typeDomain);
    EXPECT_EQ(b.record.bCheckSuccess, a.record.bCheckSuccess);
    EXPECT_EQ(b.record.bMonitoring, a.record.bMonitoring);
    EXPECT_EQ(b.record.bUrlIsProccess, a.record.bUrlIsProccess);
    EXPECT_EQ(b.record.typeDomain, a.record.typeDomain);
    EXPECT_EQ(b.categories, a.categories);
  };
  for (const char16_t* address : {u"10.1.2.3", u"10.1.2.4", u"10.1.2.5"}) {
    const std::u16string host(address);
    const VARIANT_BOOL allowed = host == u"10.1.2.3" ? VARIANT_FALSE : VARIANT_TRUE;
    const LONG type = host == u"10.1.2.3" ? -1 : (host == u"10.1.2.4" ? 0 : 6);
    same((host + u":80/x").c_str(), (host + u"/x").c_str(), allowed, type);
    same((host + u":8080").c_str(), host.c_str(), allowed, type);
    same((host + u":443/").c_str(), (host + u"/").c_str(), allowed, type);
  }
}

TEST_F(FilterTest, AHostIsDecidedOnItsLastLabelsWhateverItsLength) {
  AddListEntry(u"evil.test", -1, m_policy);
  for (int extra : {498, 5000}) {
    std::u16string host;
    for (int i = 0; i < extra; ++i) host += u"x.";
    host += u"evil.test";
    for (const std::u16string& url : {host, host + u"/path"}) {
      SCOPED_TRACE(std::to_string(extra) + " labels, " + std::to_string(url.size()) + " characters");
      const Result r = Check(url.c_str());
      ASSERT_EQ(S_OK, r.hr);
      EXPECT_EQ(VARIANT_FALSE, r.record.bCheckSuccess);
      EXPECT_EQ(-1, r.record.typeDomain);
      EXPECT_EQ(VARIANT_TRUE, r.record.bUrlIsProccess);
    }
  }
  // Long labels: the host is cut to its last labels within 253 characters.
  const std::u16string label(60, u'y');
  std::u16string host;
  for (int i = 0; i < 300; ++i) host += label + u".";
  const Result r = Check((host + u"evil.test").c_str());
  ASSERT_EQ(S_OK, r.hr);
  EXPECT_EQ(VARIANT_FALSE, r.record.bCheckSuccess);
}

TEST_F(FilterTest, NoPolicyAndBadArguments) {
  Exec("DELETE FROM USysTable9");
  EXPECT_EQ(DB_E_NOTFOUND, Check(u"a.test/x").hr);
  auto entries = NewEntries();
  ASSERT_EQ(2u, entries.size());
  EXPECT_EQ("Ошибка получения политики для пользователя во время проверки ссылки <a.test/x>", entries[0].text);
  EXPECT_EQ(0u, entries[1].text.find("Ошибка при проверке ссылки <a.test/x>: "));
  EXPECT_EQ("S-1-5-21-1-2-3-1001", entries[1].sid);

  m_entriesBefore = Entries().size();
  CComBSTR sid(kUser);
  CComBSTR url(u"a?b.test");
  EXPECT_EQ(E_POINTER, m_filter->CheckURL(sid, url, nullptr));
  EXPECT_EQ(E_POINTER, m_filter->CheckLocalList(sid, url, nullptr));
  entries = NewEntries();
  ASSERT_EQ(2u, entries.size());
  EXPECT_EQ(0u, entries[0].text.find("Ошибка при проверке ссылки <a?b.test>: "));
}

TEST_F(FilterTest, ChangeFromAnotherProcessIsSeenByTheNextCheck) {
  // A file of an older schema: the counter is added when an object opens it.
  m_filter.Release();
  std::string triggers = Query("SELECT group_concat(name,' ') FROM sqlite_master WHERE name LIKE 'USysChange%' AND type='trigger'");
  for (size_t start = 0; start < triggers.size();) {
    const size_t end = std::min(triggers.find(' ', start), triggers.size());
    Exec("DROP TRIGGER " + triggers.substr(start, end - start));
    start = end + 1;
  }
  Exec("DROP TABLE USysChangeCounter");
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Filter, nullptr, CLSCTX_INPROC_SERVER, &m_filter));
  EXPECT_EQ("30", Query("SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name LIKE 'USysChange%'"));
  EXPECT_EQ("1", Query("SELECT COUNT(*) FROM USysChangeCounter"));

  AddCacheEntry(u"flip.test", 5);
  AddListEntry(u"flip.test/*", 0, m_policy);
  EXPECT_EQ(VARIANT_TRUE, Check(u"flip.test").record.bCheckSuccess);
  EXPECT_EQ(VARIANT_TRUE, Check(u"flip.test").record.bCheckSuccess);
  EXPECT_EQ(19, Check(u"flip.test/a").record.typeDomain);
  const std::string update =
      "UPDATE USysTable15 SET Field4='" + EncInt(-1) + "'; UPDATE USysTable17 SET Field3='" + EncInt(-1) + "'";
  ASSERT_EQ("", RunSqlWriter(m_path, update));
  Result r = Check(u"flip.test");
  EXPECT_EQ(VARIANT_FALSE, r.record.bCheckSuccess);
  EXPECT_EQ(-1, r.record.typeDomain);
  EXPECT_EQ(18, Check(u"flip.test/a").record.typeDomain);

  // The answers are kept under the counter: a change the triggers do not
  // see is not seen either (the next object puts the trigger back).
  Exec("DROP TRIGGER USysChange15u");
  Exec("UPDATE USysTable15 SET Field4='" + EncInt(5) + "'");
  EXPECT_EQ(-1, Check(u"flip.test").record.typeDomain);
}

// The memo's budget comes from the environment as a Filter object is made:
// an answer larger than its share is not kept, and its URL is decided
// again at every check. (An answer is kept from the second time its URL is
// asked.)
TEST_F(FilterTest, MemoBudgetFromTheEnvironment) {
  {
    // No index: it would hold the rows below as they were, too.
    ScopedEnv budgets("KALVEX_FILTER_CACHE_BYTES", "65536,65536,65536,0");
    m_filter.Release();
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Filter, nullptr, CLSCTX_INPROC_SERVER, &m_filter));
  }
  AddCacheEntry(u"memo.test", 5);
  std::u16string longUrl(u"memo.test/");
  longUrl.resize(8192, u'x');
  const std::u16string urls[] = {u"memo.test/a", longUrl};
  for (int asked = 0; asked < 2; ++asked) {
    for (const std::u16string& url : urls) EXPECT_EQ(VARIANT_TRUE, Check(url.c_str()).record.bCheckSuccess);
  }
  // A change the triggers do not see is seen only where nothing was kept
  // (the next object puts the trigger back).
  Exec("DROP TRIGGER USysChange15u");
  Exec("UPDATE USysTable15 SET Field4='" + EncInt(-1) + "'");
  EXPECT_EQ(5, Check(urls[0].c_str()).record.typeDomain);
  EXPECT_EQ(-1, Check(urls[1].c_str()).record.typeDomain);
}

// An answer is kept from the second time its URL is asked, and served
// from the third: a change the triggers do not see shows which.
TEST_F(FilterTest, AnAnswerIsKeptFromTheSecondAsk) {
  {
    // The default memo, without the index: it would hold the row as it was, too.
    ScopedEnv budgets("KALVEX_FILTER_CACHE_BYTES", "33554432,2097152,16777216,0");
    m_filter.Release();
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Filter, nullptr, CLSCTX_INPROC_SERVER, &m_filter));
  }
  AddCacheEntry(u"asked.test", 5);
  EXPECT_EQ(5, Check(u"asked.test/a").record.typeDomain);
  // The next object puts the trigger back.
  Exec("DROP TRIGGER USysChange15u");
  Exec("UPDATE USysTable15 SET Field4='" + EncInt(-1) + "'");
  EXPECT_EQ(-1, Check(u"asked.test/a").record.typeDomain);  // not kept the first time
  Exec("UPDATE USysTable15 SET Field4='" + EncInt(5) + "'");
  EXPECT_EQ(-1, Check(u"asked.test/a").record.typeDomain);  // kept the second
}

TEST_F(FilterTest, ThreadsOnOneObjectGetTheSingleThreadAnswers) {
  std::vector<std::u16string> urls;
  for (int i = 0; i < 16; ++i) {
    std::u16string host(u"t");
    host.append(platform::com::Utf8ToUtf16(std::to_string(i))).append(u".test");
    AddCacheEntry(host, i % 3 == 0 ? -1 : 6, {m_categories[i % 2 == 0 ? 7 : 21]});
    if (i % 4 == 0) AddListEntry(host + u"/p*", 0, m_policy);
    urls.push_back(host + (i % 2 == 0 ? u"/p" : u""));
  }
  std::vector<Result> expected;
  for (const auto& url : urls) expected.push_back(Check(url.c_str()));
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        for (size_t i = 0; i < urls.size(); ++i) {
          Result r = Check(urls[i].c_str());
          if (r.hr != expected[i].hr || r.record.typeDomain != expected[i].record.typeDomain ||
              r.record.bCheckSuccess != expected[i].record.bCheckSuccess || r.categories != expected[i].categories) {
            ++mismatches;
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(0, mismatches.load());
}

// The URL check matches whole URLs with a path exactly before the
// patterns; the hit's list type decides over the host's answer.
TEST_F(FilterTest, WholeUrlEntriesDecideOverTheHost) {
  AddCacheEntry(u"open.test", 5);
  AddListEntry(u"shut.test", -1, m_policy);
  AddListEntry(u"open.test/deny", -1, m_policy);
  AddListEntry(u"shut.test/allow", 0, m_policy);
  AddListEntry(u"open.test/other", 7, m_policy);
  const ListCase cases[] = {
      {u"open.test/deny", 12, VARIANT_FALSE},
      {u"shut.test/allow", 13, VARIANT_TRUE},
      {u"open.test/other", 5, VARIANT_TRUE},   // another list type: the host's answer
      {u"open.test/deny/", 5, VARIANT_TRUE},   // exact: the whole URL
      {u"shut.test/x", -1, VARIANT_FALSE},
  };
  for (int pass = 0; pass < 2; ++pass) {  // the second from kept answers
    for (const ListCase& c : cases) {
      SCOPED_TRACE(platform::com::Utf16ToUtf8(c.url));
      Result r = Check(c.url);
      ASSERT_EQ(S_OK, r.hr);
      EXPECT_EQ(c.type, r.record.typeDomain);
      EXPECT_EQ(c.allowed, r.record.bCheckSuccess);
    }
  }
}

// Checks that run beside others, which share their counter reads, still
// see every change committed before they began.
TEST_F(FilterTest, AChangeIsSeenByTheNextCheckWhileOtherThreadsCheck) {
  AddCacheEntry(u"flip.test", 5);
  ASSERT_EQ(5, Check(u"flip.test").record.typeDomain);
  std::atomic<bool> stop{false};
  std::atomic<int> odd{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        const LONG type = Check(u"flip.test").record.typeDomain;
        if (type != 5 && type != -1) ++odd;
      }
    });
  }
  int stale = 0;
  for (int round = 0; round < 60; ++round) {
    const int type = round % 2 == 0 ? -1 : 5;
    Exec("UPDATE USysTable15 SET Field4='" + EncInt(type) + "'");
    if (Check(u"flip.test").record.typeDomain != type) ++stale;
  }
  stop = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(0, stale);
  EXPECT_EQ(0, odd.load());
}

// Whether some process holds the event `name` open.
bool EventExists(const char16_t* name) {
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, name);
  if (event == nullptr) return false;
  CloseHandle(event);
  return true;
}

TEST_F(FilterTest, AvailabilityEventsLiveWithTheLastObject) {
  EXPECT_TRUE(EventExists(kServerReachableEventName));
  EXPECT_TRUE(EventExists(kServerUnreachableEventName));
  {
    CComPtr<IFilter2> second;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Filter, nullptr, CLSCTX_INPROC_SERVER, &second));
  }
  // The release of the second object leaves them to the first.
  EXPECT_TRUE(EventExists(kServerReachableEventName));
  EXPECT_TRUE(EventExists(kServerUnreachableEventName));

  // A creation that fails (no database file) writes its entry whatever the
  // debug-log flag and leaves the events to the live object.
  const std::string moved = m_path + ".moved";
  ASSERT_EQ(0, std::rename(m_path.c_str(), moved.c_str()));
  CComPtr<IFilter2> failed;
  const HRESULT hr = CoCreateInstance(CLSID_Filter, nullptr, CLSCTX_INPROC_SERVER, &failed);
  ASSERT_EQ(0, std::rename(moved.c_str(), m_path.c_str()));
  EXPECT_EQ(E_FAIL, hr);
  EXPECT_EQ(nullptr, failed.p);
  const auto entries = NewEntries();
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ("Невозможно подключится к базе данных", entries[0].text);
  EXPECT_EQ("error", entries[0].type);
  EXPECT_TRUE(EventExists(kServerReachableEventName));

  m_filter.Release();
  EXPECT_FALSE(EventExists(kServerReachableEventName));
  EXPECT_FALSE(EventExists(kServerUnreachableEventName));
  // The next object creates them again.
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Filter, nullptr, CLSCTX_INPROC_SERVER, &m_filter));
  EXPECT_TRUE(EventExists(kServerReachableEventName));
}

TEST_F(FilterTest, DebugLogFlagSwitchesTheEntries) {
  BYTE off = 0;
  char flag[45] = {};
  m_crypto.EncryptByte(&off, flag);
  Exec(std::string("UPDATE USysTable1 SET Field4='") + flag + "'");
  m_filter.Release();
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Filter, nullptr, CLSCTX_INPROC_SERVER, &m_filter));
  Exec("DELETE FROM USysTable9");
  EXPECT_EQ(DB_E_NOTFOUND, Check(u"quiet.test").hr);
  EXPECT_TRUE(NewEntries().empty());

  // Without a settings row the object is still created, and the sources
  // stay as they were.
  Exec("DELETE FROM USysTable1");
  CComPtr<IFilter2> rowless;
  EXPECT_EQ(S_OK, CoCreateInstance(CLSID_Filter, nullptr, CLSCTX_INPROC_SERVER, &rowless));
  EXPECT_EQ(DB_E_NOTFOUND, Check(u"quiet.test").hr);
  EXPECT_TRUE(NewEntries().empty());
}

}  // namespace
