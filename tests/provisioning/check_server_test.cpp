// The server checks and the renewed lookups of cached hosts through the
// Manager object, against a DNS category server and a web service on
// loopback in a private network.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "categorisation/category_server.h"
#include "categorisation/endpoints.h"
#include "module/filter_interfaces.h"
#include "platform/kernel/event.h"
#include "tests/peers/dns_peer.h"
#include "tests/peers/http_peer.h"
#include "tests/peers/private_network.h"
#include "tests/provisioning/feed_rows.h"

// Runs the server checks and the renewed category lookups against peers on loopback, in a private
// network where the fixed ports 53 and 80 can be taken. One DNS peer serves the whole process, and
// two global switches decide what it answers; SetUp resets them before each test. The server
// selection happens once per process, so the test that must see none comes first, and tests that
// depend on it call Select. Results are judged by return codes, log entries and the requests the
// peers recorded.
KALVEX_USE_PRIVATE_NETWORK("service.tarn.invalid");

namespace {

using kalvex::test::DnsAction;
using kalvex::test::DnsPeer;
using kalvex::test::DnsQuery;
using kalvex::test::FeedTest;
using kalvex::test::HttpPeer;
using kalvex::test::HttpRequest;
using kalvex::test::HttpResponse;

constexpr char kDnsWarning[] =
    "DNS сервер НЕ доступен\\nПроверьте порт 53 или подождите некоторое время, возможно сервер не отвечает сейчас.";
constexpr char kTarnWarning[] =
    "ТАРН сервер НЕ доступен\\nПроверьте порт 8080 или подождите некоторое время, возможно сервер не отвечает "
    "сейчас.";

// How the DNS peer answers the test query: not at all, plainly, or only
// under the zone suffix. Category queries are answered ("7") unless
// `silentLookups` is set.
enum class TestAnswer { kNone, kPlain, kSuffixed };
// Both switches are atomic because the peer's handler reads them while a test may be changing
// them.
std::atomic<TestAnswer> g_testAnswer{TestAnswer::kPlain};
std::atomic<bool> g_silentLookups{false};

// The peer is created on first use and never deleted, so it keeps port 53 for the whole run. Its
// query list grows across tests, which is why a test notes the list's size before a call and looks
// only at what follows.
DnsPeer& Peer() {
  static DnsPeer* peer = new DnsPeer(53, [](const DnsQuery& q) {
    DnsAction a;
    const BYTE* t = categorisation::kExpectedTestAddress;
    const std::string suffixed = std::string("test-category") + ".zone.tarn.invalid";
    const TestAnswer mode = g_testAnswer.load();
    if ((q.name == "test-category" && mode == TestAnswer::kPlain) ||
        (q.name == suffixed && mode == TestAnswer::kSuffixed)) {
      a.reply = kalvex::test::MakeDnsReply(q, {{1, kalvex::test::ARecord(t[0], t[1], t[2], t[3])}});
    } else if (q.type == 16 && !g_silentLookups.load()) {
      a.reply = kalvex::test::MakeDnsReply(q, {{16, kalvex::test::TxtRecord("7")}});
    }
    // An action without a reply leaves the query unanswered; this is how kNone and g_silentLookups
    // make the server look dead.
    return a;
  });
  return *peer;
}

// Start value for a result that another thread will overwrite. While it is still there, the call
// has not returned.
constexpr HRESULT kRunning = static_cast<HRESULT>(0x8000000A);

// The states of the two availability events: "absent", "set" or "clear".
std::string AvailabilityEvents() {
  std::string states;
  for (const char16_t* name : {kServerReachableEventName, kServerUnreachableEventName}) {
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, name);
    if (!states.empty()) states += " ";
    // The zero timeout reads the event's state without waiting. The reachable event comes first in
    // the result, so "set clear" means reachable is signalled and unreachable is not.
    states += event == nullptr ? "absent" : WaitForSingleObject(event, 0) == WAIT_OBJECT_0 ? "set" : "clear";
    if (event != nullptr) CloseHandle(event);
  }
  return states;
}

// Whether this process has had its server selection.
bool g_selected = false;

class ServerTest : public FeedTest {
 protected:
  void SetUp() override {
    // The skip comes before Peer(), since port 53 must not be bound outside the private network.
    if (!KALVEX_PRIVATE_NETWORK) GTEST_SKIP() << "needs a private network namespace (root)";
    Peer();
    g_testAnswer = TestAnswer::kPlain;
    g_silentLookups = false;
    FeedTest::SetUp();
  }
  // The process's server selection, once: a Filter object starts it, and
  // the DNS peer answers the test query plainly.
  void Select() {
    // The selection belongs to the process, so repeating it for each test would do nothing useful.
    // The flag is set only at the end: an ASSERT that fails on the way leaves this function with
    // the flag still false, and the next test tries again.
    if (g_selected) return;
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_setup.kProductKey, 0,
                                                              KEY_ALL_ACCESS | KEY_WOW64_64KEY, &key)));
    const std::u16string address = u"127.0.0.1";
    RegSetValueExW(key, u"AddressDNS", 0, REG_SZ, reinterpret_cast<const BYTE*>(address.c_str()),
                   static_cast<DWORD>(2 * (address.size() + 1)));
    RegCloseKey(key);
    CComPtr<IFilter2> filter;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Filter, nullptr, CLSCTX_INPROC_SERVER, &filter));
    g_selected = true;
    // Moves the mark past the entries logged so far, so that those of the selection do not count
    // as new in the test.
    m_entries = m_setup.Entries().size();
  }
  CComPtr<ICheckServer> Check() { return As<ICheckServer>(); }
  // The names of the category queries the peer received since `from`.
  std::vector<std::string> LookedUp(size_t from) {
    std::vector<std::string> names;
    const std::vector<DnsQuery> queries = Peer().queries();
    for (size_t i = from; i < queries.size(); ++i) {
      // Type 16 is TXT, which carries the category queries. The address queries of a server check
      // are left out this way.
      if (queries[i].type == 16) names.push_back(queries[i].name);
    }
    return names;
  }
};

// First in the program: before any selection there is no address to probe.
TEST_F(ServerTest, DnsCheckWithoutAnAddressFails) {
  // A filtered or reordered run may have made the selection already, and it cannot be undone
  // within the process.
  if (g_selected) GTEST_SKIP() << "the selection has run in this process";
  EXPECT_EQ(E_ABORT, Check()->CheckStandartDNSServer());
  EXPECT_EQ(std::vector<std::string>{kDnsWarning}, NewEntries());
  EXPECT_EQ(std::vector<std::string>{"warning"}, NewEntryTypes());
}

TEST_F(ServerTest, DnsCheckProbesTheSelectedServer) {
  Select();
  EXPECT_EQ(S_OK, Check()->CheckStandartDNSServer());
  // A server that answers the test name only under the zone suffix passes the check as well,
  // without a log entry.
  g_testAnswer = TestAnswer::kSuffixed;
  EXPECT_EQ(S_OK, Check()->CheckStandartDNSServer());
  EXPECT_TRUE(NewEntries().empty());

  g_testAnswer = TestAnswer::kNone;
  EXPECT_EQ(E_ABORT, Check()->CheckStandartDNSServer());
  EXPECT_EQ(std::vector<std::string>{kDnsWarning}, NewEntries());
  EXPECT_EQ(std::vector<std::string>{"warning"}, NewEntryTypes());

  // The failed check left the selection as it was: lookups still go to
  // the DNS server by plain names.
  g_testAnswer = TestAnswer::kPlain;
  AddCached(u"after.check", 1.0, 5);
  const size_t before = Peer().queries().size();
  EXPECT_EQ(S_OK, Update()->ActualizeCacheURL(0.0, 11));
  // The name arrives without ".zone.tarn.invalid", which shows that neither the suffixed answer
  // nor the failed check above changed how lookups are sent.
  EXPECT_EQ(std::vector<std::string>{"after.check"}, LookedUp(before));
}

TEST_F(ServerTest, DnsCheckWithTheDebugLogOffWritesNothing) {
  Select();
  m_setup.ResetSettingsRow(false);
  Reauthorize();
  m_entries = m_setup.Entries().size();
  // A live Filter object holds the availability events.
  CComPtr<IFilter2> filter;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Filter, nullptr, CLSCTX_INPROC_SERVER, &filter));
  HANDLE reachable = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, kServerReachableEventName);
  ASSERT_NE(nullptr, reachable);
  // Puts the events in a known, unequal state. A failed check that signalled "unreachable" or
  // cleared "reachable" would turn "set clear" into something else.
  SetEvent(reachable);
  CloseHandle(reachable);
  const std::string events = AvailabilityEvents();
  EXPECT_EQ("set clear", events);
  g_testAnswer = TestAnswer::kNone;
  EXPECT_EQ(E_ABORT, Check()->CheckStandartDNSServer());
  EXPECT_TRUE(NewEntries().empty());
  EXPECT_EQ(events, AvailabilityEvents());
  m_setup.ResetSettingsRow(true);
}

TEST_F(ServerTest, WebServiceCheck) {
  // Declared before the peer, so it is destroyed after it; the handler holds a reference to it and
  // reads it on each request.
  std::atomic<const char*> result{"0"};
  HttpPeer service(80, [&](const HttpRequest&) {
    HttpResponse r;
    r.body = std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
                         "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><CheckServerResponse "
                         "xmlns=\"http://service.tarn.invalid/Tarn\"><CheckServerResult>") +
             result.load() + "</CheckServerResult></CheckServerResponse></s:Body></s:Envelope>";
    return r;
  });
  EXPECT_EQ(S_OK, Check()->CheckStandartTarnServer());
  ASSERT_EQ(1u, service.requests().size());
  EXPECT_EQ("\"http://service.tarn.invalid/Tarn/WebTarn/CheckServer\"", service.requests()[0].Header("SOAPAction"));
  EXPECT_TRUE(NewEntries().empty());

  // The service answers properly but reports 1 instead of 0. The check must treat that like a
  // server it cannot reach: E_ABORT and one warning.
  result = "1";
  EXPECT_EQ(E_ABORT, Check()->CheckStandartTarnServer());
  EXPECT_EQ(std::vector<std::string>{kTarnWarning}, NewEntries());
  EXPECT_EQ(std::vector<std::string>{"warning"}, NewEntryTypes());
}

TEST_F(ServerTest, WebServiceCheckGoesThroughTheSettingsProxy) {
  // This peer stands where a direct connection would arrive. Its empty request list at the end
  // proves that the proxy was not bypassed.
  HttpPeer service(80, [](const HttpRequest&) { return HttpResponse(); });
  // Port 0 lets the system choose a free port, which is then read back with port() and stored in
  // the settings.
  HttpPeer proxy(0, [](const HttpRequest&) {
    HttpResponse r;
    r.body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<s:Body><CheckServerResponse xmlns=\"http://service.tarn.invalid/Tarn\"><CheckServerResult>0"
        "</CheckServerResult></CheckServerResponse></s:Body></s:Envelope>";
    return r;
  });
  m_setup.SetSetting("Field19", EncText(u"127.0.0.1"));
  m_setup.SetSetting("Field20", EncInt(proxy.port()));
  Reauthorize();
  EXPECT_EQ(S_OK, Check()->CheckStandartTarnServer());
  ASSERT_EQ(1u, proxy.requests().size());
  // A request to a proxy names the full URL as its target, not just the path, so this also shows
  // the client knew it was talking to one.
  EXPECT_EQ("http://service.tarn.invalid/main.svc", proxy.requests()[0].target);
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(ServerTest, UnreachableWebServiceFails) {
  EXPECT_EQ(E_ABORT, Check()->CheckStandartTarnServer());
  EXPECT_EQ(std::vector<std::string>{kTarnWarning}, NewEntries());
  EXPECT_EQ(E_FAIL, Check()->CheckDNSServer(nullptr, 53));
  EXPECT_EQ(E_FAIL, Check()->CheckTarnServer(CComBSTR(u"127.0.0.1"), 80));
}

TEST_F(ServerTest, RenewedLookupsOfCachedHosts) {
  Select();
  const LONG category = AddCategory(7, 1);
  AddCached(u"old5.test", 100.0, 5);
  AddCached(u"new5.test", 300.0, 5);
  AddCached(u"old6.test", 100.0, 6);
  size_t before = Peer().queries().size();
  // Only old5.test qualifies: new5.test is dated 300.0, past the limit of 200.0, and old6.test has
  // the wrong state.
  EXPECT_EQ(S_OK, Update()->ActualizeCacheURL(200.0, 5));
  EXPECT_EQ(std::vector<std::string>{"old5.test"}, LookedUp(before));
  // The answer is stored as a fresh one: now dated, with its category.
  const std::string entry = Query("SELECT Field1 FROM USysTable15 WHERE Field2='" + EncText(u"old5.test") + "'");
  EXPECT_EQ(6, DecInt(Query("SELECT Field4 FROM USysTable15 WHERE Field1=" + entry)));
  // The stored date was 100.0, so a value above 40000 can only come from the renewal. The row
  // count below stays at 3: the entry is renewed and not added a second time.
  EXPECT_LT(40000.0, m_setup.Dec<double>(Query("SELECT Field3 FROM USysTable15 WHERE Field1=" + entry)));
  EXPECT_EQ(std::to_string(category), Query("SELECT Field2 FROM USysTable16 WHERE Field1=" + entry));
  EXPECT_EQ(3, Count("USysTable15"));

  before = Peer().queries().size();
  EXPECT_EQ(S_OK, Update()->ActualizeCacheURL(0.0, 11));
  EXPECT_EQ((std::vector<std::string>{"old5.test", "new5.test", "old6.test"}), LookedUp(before));
  before = Peer().queries().size();
  // No entry has state 4 at this point, so the call succeeds without sending a single lookup.
  EXPECT_EQ(S_OK, Update()->ActualizeCacheURL(-5.0, 4));
  EXPECT_TRUE(LookedUp(before).empty());
}

TEST_F(ServerTest, SilentServerHoldsNoLockWhileALookupWaits) {
  Select();
  AddCached(u"silent.test", 100.0, 5);
  const std::string stored = Query("SELECT Field3 FROM USysTable15");
  g_silentLookups = true;
  std::atomic<HRESULT> hr{kRunning};
  CComPtr<IUpdateData> update = Update();
  std::thread lookup([&] { hr = update->ActualizeCacheURL(0.0, 5); });
  // Gives the other thread time to send its query and start waiting for the answer that never
  // comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Another connection writes at once, while the lookup waits.
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(m_setup.DatabasePath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr));
  // A short limit turns a held write lock into a quick SQLITE_BUSY. With a long one, the insert
  // could simply outlast the lookup and pass.
  sqlite3_busy_timeout(db, 100);
  const int rc = sqlite3_exec(db, "BEGIN IMMEDIATE; INSERT INTO USysTable8(Field2,Field3) VALUES('',1); COMMIT;",
                              nullptr, nullptr, nullptr);
  // Read after the write but before join, to prove that the write finished while the lookup was
  // still pending. Without this, an early return of the lookup would make the test pass for
  // nothing.
  const bool waiting = hr.load() == kRunning;
  sqlite3_close(db);
  lookup.join();
  EXPECT_TRUE(waiting);
  EXPECT_EQ(SQLITE_OK, rc);
  EXPECT_EQ(S_OK, hr.load());
  EXPECT_EQ(stored, Query("SELECT Field3 FROM USysTable15"));  // no answer, nothing stored
}

}  // namespace
