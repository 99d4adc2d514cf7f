/*
 * Tests how a category server is selected and how URL lookups then use it, with local peers
 * playing the DNS server, the web service and the master server. A test writes the server
 * addresses to a scratch registry, calls SelectCategoryServer, and checks the chosen mode, the two
 * availability events and the answers of LookupUrlCategories. The selection state is shared by the
 * whole process, so the fixture resets it around each test. Since only some selection calls act,
 * several tests set m_selectionCounter to 29 to make the next call act. The later tests cover
 * threads that share a client or wait for the state lock.
 */
#include "categorisation/category_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "categorisation/endpoints.h"
#include "categorisation/tcp_connection.h"
#include "platform/com/unicode.h"
#include "platform/kernel/event.h"
#include "platform/registry/registry.h"
#include "tests/fixtures/sqlite_file.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/peers/dns_peer.h"
#include "tests/peers/category_service.h"
#include "tests/peers/http_peer.h"
#include "tests/peers/master_peer.h"
#include "tests/peers/private_network.h"

using namespace kalvex::test;

KALVEX_USE_PRIVATE_NETWORK("service.tarn.invalid");

namespace {

constexpr const char16_t* kKey = u"SOFTWARE\\Ostrel\\NorvaneHome2";

// The second form of the test name, with the zone suffix appended directly. Lookups carry the same
// suffix once this form has been accepted.
const std::string kZoneTest =
    "test-category" + platform::com::Utf16ToUtf8(std::u16string_view(categorisation::kCategoryZoneSuffix));

// What the DNS peer answers: the test name in one form, and TXT lookups.
struct DnsBehaviour {
  int testForm = 0;  // 0 none (wrong address), 1 plain, 2 zone
};

// Answers both test names with an address, but with the right one only for the form chosen in
// testForm. Each peer back end returns its own category numbers (21 and 22 here), so a test can
// tell from the result which server answered.
DnsAction AnswerDns(const DnsBehaviour& b, const DnsQuery& q) {
  DnsAction a;
  const BYTE* t = categorisation::kExpectedTestAddress;
  if (q.name == "test-category" || q.name == kZoneTest) {
    // With testForm 0 neither half holds, so both names get the wrong address: the server is up
    // and replies, yet must fail the test.
    bool right = (q.name == "test-category" && b.testForm == 1) || (q.name == kZoneTest && b.testForm == 2);
    // The XOR flips the lowest bit of the last byte, so 4 would become 5: a well-formed reply that
    // differs from the expected address in one bit.
    a.reply = MakeDnsReply(q, {{1, ARecord(t[0], t[1], t[2], right ? t[3] : t[3] ^ 1)}});
  } else if (q.type == 16) {
    a.reply = MakeDnsReply(q, {{16, TxtRecord("21,22")}});
  }
  return a;
}


// Type 8 is the probe made during a selection and gets a frame without text. Other requests get
// categories 51 and 52.
MasterAction AnswerMaster(const MasterRequest& r) {
  MasterAction a;
  if (r.type == 8) {
    a.reply = EncodeTestFrame({"", 13, 8, 1, 174});
  } else {
    a.reply = EncodeTestFrame({"<msg id=\"789\"><cat>51</cat><cat>52</cat></msg>"});
  }
  return a;
}

class CategoryServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns from SetUp at once, but TearDown still runs; that is why the event handles
    // are tested for null there.
    if (!KALVEX_PRIVATE_NETWORK) GTEST_SKIP() << "needs a private network namespace (root)";
    // The registry and kernel paths are redirected before events are created or the state is
    // reset, so that a test works on files in its own directory.
    m_registry.emplace("KALVEX_REGISTRY", m_dir.File("registry.db"));
    m_kernel.emplace("KALVEX_KERNEL_DIR", m_dir.File("kernel"));
    UseSoap(false);
    // Both events are manual-reset and start unsignalled, so a signal stays visible until
    // something resets it.
    m_reachable = CreateEventW(nullptr, TRUE, FALSE, kServerReachableEventName);
    m_unreachable = CreateEventW(nullptr, TRUE, FALSE, kServerUnreachableEventName);
    ASSERT_NE(nullptr, m_reachable);
    ASSERT_NE(nullptr, m_unreachable);
    SetAvailabilityEvents(m_reachable, m_unreachable);
  }
  void TearDown() override {
    // The code under test has to let go of the handles before they are closed, or it could signal
    // a closed handle.
    SetAvailabilityEvents(nullptr, nullptr);
    if (m_reachable != nullptr) CloseHandle(m_reachable);
    if (m_unreachable != nullptr) CloseHandle(m_unreachable);
    // The state outlives the fixture object, so without this the next test would inherit its mode,
    // counter and clients.
    categorisation::testing::ResetCategoryServerState();
  }

  // The HTTP library version decides the SOAP flag at (re)initialisation.
  void UseSoap(bool soap) {
    m_version.reset();
    m_version.emplace("KALVEX_HTTP_LIBRARY_VERSION", soap ? "8" : "6");
    categorisation::testing::ResetCategoryServerState();
  }

  // Stores the addresses a selection reads. Only the master server has a port setting, which is
  // why the DNS peers must listen on port 53 itself.
  void WriteServers(const char16_t* dnsHost, const char16_t* masterHost, DWORD masterPort) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY,
                                             nullptr, &key, nullptr));
    auto text = [&](const char16_t* name, const char16_t* value) {
      RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                     static_cast<DWORD>((std::char_traits<char16_t>::length(value) + 1) * 2));
    };
    text(u"AddressDNS", dnsHost);
    text(u"MasterTarn", masterHost);
    RegSetValueExW(key, u"MasterTarnPort", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&masterPort), 4);
    RegCloseKey(key);
  }

  // A wait of zero polls without blocking, and on a manual-reset event it does not use up the
  // signal, so a test may ask repeatedly.
  bool Signalled(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }
  CCategoryServerState& State() { return GetCategoryServerState(); }

  // Declared first and so destroyed last: the environment settings that point into the directory
  // end before the directory does.
  TempDir m_dir;
  std::optional<ScopedEnv> m_registry;
  std::optional<ScopedEnv> m_kernel;
  std::optional<ScopedEnv> m_version;
  HANDLE m_reachable = nullptr;
  HANDLE m_unreachable = nullptr;
};

TEST_F(CategoryServerTest, DnsServerInBothNameForms) {
  // Lives across both passes, so the check for no requests at the end of a pass covers the earlier
  // pass as well.
  MasterPeer master(0, AnswerMaster);
  for (int form : {1, 2}) {
    SCOPED_TRACE(form);
    // Without a reset, the selection in the second pass would be the second call since the start
    // and would be dropped.
    categorisation::testing::ResetCategoryServerState();
    DnsBehaviour behaviour{form};
    // Created inside the loop so that port 53 is free again when the next pass starts its own
    // peer.
    DnsPeer dns(53, [&](const DnsQuery& q) { return AnswerDns(behaviour, q); });
    WriteServers(u"127.0.0.1", u"127.0.0.1", master.port());
    EXPECT_TRUE(SelectCategoryServer(u"", 0, u"", 0));
    EXPECT_EQ(kModeDns, State().m_mode);
    EXPECT_EQ(static_cast<DWORD>(form), State().m_dnsTestResult);
    EXPECT_EQ(htonl(INADDR_LOOPBACK), State().m_dnsServerAddress.sin_addr.s_addr);
    EXPECT_EQ(htonl(INADDR_LOOPBACK), State().m_masterServerAddress.sin_addr.s_addr);  // resolved as well
    EXPECT_TRUE(Signalled(m_reachable));
    EXPECT_FALSE(Signalled(m_unreachable));

    std::vector<int> categories = {1};
    EXPECT_TRUE(LookupUrlCategories(u"site.example", categories));
    // The 1 put in beforehand tells appending from replacing: the DNS client keeps it, while the
    // other two clients drop it.
    EXPECT_EQ(std::vector<int>({1, 21, 22}), categories);  // the DNS client appends
    std::string expectedName = "site.example";
    if (form == 2) expectedName += platform::com::Utf16ToUtf8(std::u16string_view(categorisation::kCategoryZoneSuffix));
    EXPECT_EQ(expectedName, dns.queries().back().name);
    EXPECT_TRUE(master.requests().empty());  // no probe after a successful DNS test
  }
}

TEST_F(CategoryServerTest, WebServiceWhenTheSoapFlagIsSet) {
  UseSoap(true);
  DnsBehaviour behaviour{0};
  // The DNS server gives the wrong address, so the selection has to move on to the web service,
  // although the DNS address is still resolved and kept.
  DnsPeer dns(53, [&](const DnsQuery& q) { return AnswerDns(behaviour, q); });
  HttpPeer service(80, CategoryServiceAnswer);
  HttpPeer proxy(0, CategoryServiceAnswer);
  WriteServers(u"127.0.0.1", u"127.0.0.1", 1);
  EXPECT_TRUE(SelectCategoryServer(u"127.0.0.1", proxy.port(), u"secure.example", 8443));
  EXPECT_EQ(kModeServer, State().m_mode);
  EXPECT_TRUE(State().m_soapFlag.load());
  EXPECT_EQ(htonl(INADDR_LOOPBACK), State().m_dnsServerAddress.sin_addr.s_addr);
  EXPECT_EQ(u"secure.example", std::u16string(State().m_httpsProxy.m_host));
  EXPECT_EQ(8443u, State().m_httpsProxyPort);
  ASSERT_EQ(1u, proxy.requests().size());  // the check went through the HTTP proxy

  std::vector<int> categories = {1};
  EXPECT_TRUE(LookupUrlCategories(u"site.example", categories));
  // The earlier 1 is gone, so the web service replaces the list.
  EXPECT_EQ(std::vector<int>({41}), categories);
  // One request for the check and one for the lookup. The service itself saw none, which shows
  // that neither went round the proxy.
  EXPECT_EQ(2u, proxy.requests().size());
  EXPECT_TRUE(service.requests().empty());
  EXPECT_NE(nullptr, State().m_soapClient);
}

TEST_F(CategoryServerTest, ConcurrentLookupsTakeTurnsOnOneWebServiceClient) {
  UseSoap(true);
  DnsBehaviour behaviour{0};
  DnsPeer dns(53, [&](const DnsQuery& q) { return AnswerDns(behaviour, q); });
  HttpPeer service(80, CategoryServiceAnswer);
  WriteServers(u"127.0.0.1", u"127.0.0.1", 1);
  ASSERT_TRUE(SelectCategoryServer(u"", 0, u"", 0));
  ASSERT_EQ(kModeServer, State().m_mode);
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        std::vector<int> categories = {1};
        // The whole list is compared, so an answer mixed up between threads would not count.
        // Threads only count here and the main thread does the checking.
        if (LookupUrlCategories(u"x.example", categories) && categories == std::vector<int>({41})) ++answered;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // 6 threads with 4 lookups each make 24 answers.
  EXPECT_EQ(24, answered.load());
  // One client served them all, one exchange after the other on its kept
  // connection.
  EXPECT_NE(nullptr, State().m_soapClient);
  EXPECT_EQ(1u + 24u, service.requests().size());
  EXPECT_EQ(2, service.connections());  // the check's own, then the client's
}

TEST_F(CategoryServerTest, FallsBackToTheMasterServerForGood) {
  UseSoap(true);
  DnsBehaviour behaviour{0};
  DnsPeer dns(53, [&](const DnsQuery& q) { return AnswerDns(behaviour, q); });
  MasterPeer master(0, AnswerMaster);
  WriteServers(u"127.0.0.1", u"127.0.0.1", master.port());
  // No web service listens on port 80: the check fails, the probe succeeds.
  EXPECT_TRUE(SelectCategoryServer(u"", 0, u"", 0));
  EXPECT_EQ(kModeServer, State().m_mode);
  EXPECT_FALSE(State().m_soapFlag.load());
  EXPECT_EQ(htonl(INADDR_LOOPBACK), State().m_masterServerAddress.sin_addr.s_addr);
  std::vector<int> categories = {1};
  EXPECT_TRUE(LookupUrlCategories(u"site.example", categories));
  EXPECT_EQ(std::vector<int>({51, 52}), categories);  // replaced

  // Later selections keep to the master server even with a web service up.
  HttpPeer service(80, CategoryServiceAnswer);
  // The next call becomes the thirtieth and acts. Without this it would be dropped and would prove
  // nothing about the choice of server.
  State().m_selectionCounter = 29;
  EXPECT_TRUE(SelectCategoryServer(u"", 0, u"", 0));
  EXPECT_FALSE(State().m_soapFlag.load());
  EXPECT_TRUE(LookupUrlCategories(u"site.example", categories));
  // The list already held 51 and 52 from the lookup before, so an appending client would show four
  // entries here.
  EXPECT_EQ(std::vector<int>({51, 52}), categories);
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(CategoryServerTest, NoServerSwitchesToUnreachableAndCountsLookups) {
  DnsBehaviour behaviour{0};
  DnsPeer dns(53, [&](const DnsQuery& q) { return AnswerDns(behaviour, q); });
  // Port 0 lets the system pick a free port. The server is closed again straight away, so the
  // number belongs to a port where nothing listens.
  std::uint16_t closedPort;
  { TcpServer s(0, [](int, int) {}); closedPort = s.port(); }
  WriteServers(u"127.0.0.1", u"127.0.0.1", closedPort);
  // Set by hand so that the failed selection has something to clear; otherwise the later check of
  // this event would pass without a switch.
  SetEvent(m_reachable);
  EXPECT_FALSE(SelectCategoryServer(u"", 0, u"", 0));
  EXPECT_EQ(kModeNone, State().m_mode);
  EXPECT_TRUE(Signalled(m_unreachable));
  EXPECT_FALSE(Signalled(m_reachable));
  // The baseline is taken after the failed selection, whose own test queries are already counted.
  size_t dnsQueries = dns.queries().size();

  // Now a server answers; the next 29 lookups fail at once without a
  // selection, the 30th selects the DNS server again.
  behaviour.testForm = 1;
  for (int i = 1; i <= 29; ++i) {
    std::vector<int> categories;
    ASSERT_FALSE(LookupUrlCategories(u"x.example", categories)) << i;
  }
  // An unchanged count proves that the 29 lookups sent nothing, neither test queries nor lookups
  // of their own.
  EXPECT_EQ(dnsQueries, dns.queries().size());
  EXPECT_TRUE(Signalled(m_unreachable));
  std::vector<int> categories;
  EXPECT_FALSE(LookupUrlCategories(u"x.example", categories));  // acts, but this lookup still fails
  EXPECT_EQ(kModeDns, State().m_mode);
  EXPECT_TRUE(Signalled(m_reachable));
  EXPECT_FALSE(Signalled(m_unreachable));
  // The selection made by the previous lookup now serves this one.
  EXPECT_TRUE(LookupUrlCategories(u"x.example", categories));
}

TEST_F(CategoryServerTest, ActsOnTheFirstCallAndEveryThirtiethAfter) {
  DnsBehaviour behaviour{1};
  DnsPeer dns(53, [&](const DnsQuery& q) { return AnswerDns(behaviour, q); });
  WriteServers(u"127.0.0.1", u"127.0.0.1", 1);
  // Each call passes a different proxy name, so the stored name reveals which call acted last.
  EXPECT_TRUE(SelectCategoryServer(u"first", 1, u"", 0));
  // Cleared by hand, so that if the event is set again it must be a later call that did it.
  ResetEvent(m_reachable);
  for (int call = 2; call <= 30; ++call) {
    ASSERT_FALSE(SelectCategoryServer(u"dropped", 2, u"", 0)) << call;
  }
  EXPECT_FALSE(Signalled(m_reachable));
  EXPECT_EQ(u"first", std::u16string(State().m_httpProxyHost));
  // Calls 2 to 30 are the 29 dropped ones, so call 31 acts, and after 29 more the next is call 61.
  EXPECT_TRUE(SelectCategoryServer(u"31st", 3, u"", 0));
  EXPECT_TRUE(Signalled(m_reachable));
  EXPECT_EQ(u"31st", std::u16string(State().m_httpProxyHost));
  for (int call = 32; call <= 60; ++call) ASSERT_FALSE(SelectCategoryServer(u"", 0, u"", 0)) << call;
  EXPECT_TRUE(SelectCategoryServer(u"61st", 3, u"", 0));
  EXPECT_EQ(u"61st", std::u16string(State().m_httpProxyHost));

  // A success while the reachable event is already set touches neither.
  SetEvent(m_unreachable);
  State().m_selectionCounter = 29;
  EXPECT_TRUE(SelectCategoryServer(u"", 0, u"", 0));
  EXPECT_TRUE(Signalled(m_reachable));
  EXPECT_TRUE(Signalled(m_unreachable));

  // Without events (no filtering object), the selection still works.
  SetAvailabilityEvents(nullptr, nullptr);
  State().m_selectionCounter = 29;
  // The counter is set first so that this call really acts; a dropped call would never get as far
  // as the missing events.
  EXPECT_TRUE(SelectCategoryServer(u"", 0, u"", 0));
}

TEST_F(CategoryServerTest, WithoutProductKeyTheDefaultsAreUsedAndStored) {
  // Nothing answers for the default hosts, which do not resolve here.
  EXPECT_FALSE(SelectCategoryServer(u"", 0, u"", 0));
  EXPECT_EQ(0u, State().m_masterPort);
  EXPECT_EQ(std::u16string(categorisation::kDefaultMasterHost), std::u16string(State().m_masterHost));
  EXPECT_EQ(std::u16string(categorisation::kDefaultDnsServerHost), std::u16string(State().m_dnsServerHost));
  // The host name is kept although it did not resolve; only the address stays zero.
  EXPECT_EQ(0u, State().m_dnsServerAddress.sin_addr.s_addr);
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ | KEY_WOW64_64KEY, &key));
  char16_t value[128] = {};
  // The size is given in bytes: 128 characters of 2 bytes make 256.
  DWORD size = sizeof value;
  DWORD type = 0;
  // Reads the value back to show that the default was written to the registry and not just held in
  // the state.
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, u"AddressDNS", nullptr, &type, reinterpret_cast<BYTE*>(value), &size));
  RegCloseKey(key);
  EXPECT_EQ(REG_SZ, type);
  EXPECT_EQ(std::u16string(categorisation::kDefaultDnsServerHost), std::u16string(value));
}

// A registry held busy by another process is no missing setting: the
// selection changes nothing (no default server, nothing written, no event
// switched) and the next call selects again.
TEST_F(CategoryServerTest, BusyRegistryKeepsTheSelectedServers) {
  DnsBehaviour behaviour{1};
  DnsPeer dns(53, [&](const DnsQuery& q) { return AnswerDns(behaviour, q); });
  WriteServers(u"127.0.0.1", u"127.0.0.1", 1);
  // A successful selection first gives the state values that differ from the defaults, so that
  // falling back to a default would show.
  ASSERT_TRUE(SelectCategoryServer(u"", 0, u"", 0));
  State().m_selectionCounter = 29;
  {
    // The hold ends with this block, before the test opens the registry itself to read the value.
    kalvex::test::ExclusiveHold holder(m_dir.File("registry.db"));
    ASSERT_TRUE(holder.holding());
    EXPECT_FALSE(SelectCategoryServer(u"held", 0, u"", 0));
  }
  EXPECT_EQ(u"127.0.0.1", std::u16string(State().m_dnsServerHost));
  EXPECT_EQ(u"127.0.0.1", std::u16string(State().m_masterHost));
  // The name "held" must not be stored: the rejected call leaves the proxy settings alone along
  // with the servers.
  EXPECT_EQ(u"", std::u16string(State().m_httpProxyHost));
  EXPECT_TRUE(Signalled(m_reachable));
  EXPECT_FALSE(Signalled(m_unreachable));
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ | KEY_WOW64_64KEY, &key));
  char16_t value[128] = {};
  DWORD size = sizeof value;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, u"AddressDNS", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size));
  RegCloseKey(key);
  EXPECT_EQ(u"127.0.0.1", std::u16string(value));
  // Acts straight away, without 29 dropped calls in between, so the attempt that met the busy
  // registry did not use up its turn.
  EXPECT_TRUE(SelectCategoryServer(u"next", 0, u"", 0));
  EXPECT_EQ(u"next", std::u16string(State().m_httpProxyHost));
}

TEST_F(CategoryServerTest, LookupGivesUpAfterFiveSecondsForTheStateLock) {
  DnsBehaviour behaviour{1};
  DnsPeer dns(53, [&](const DnsQuery& q) { return AnswerDns(behaviour, q); });
  WriteServers(u"127.0.0.1", u"127.0.0.1", 1);
  ASSERT_TRUE(SelectCategoryServer(u"", 0, u"", 0));
  // The lock is held until the lookup has returned (at most 20 s), so that
  // a slow machine cannot let the lookup in late and pass for a time-out.
  std::atomic<bool> held{false};
  std::atomic<bool> returned{false};
  std::thread selection([&] {
    // Taking the lock for writing keeps out the lookup, which needs it shared.
    Qub::WriteLockGuard guard(&State().m_stateLock, State().m_stateLock.WriteLock());
    held = true;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!returned && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<int> categories;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(LookupUrlCategories(u"x.example", categories));
  auto took = std::chrono::steady_clock::now() - start;
  // Has to come before the join, which would otherwise wait until the thread's 20 seconds are up.
  returned = true;
  selection.join();
  // The lower bound leaves 100 ms for timer tolerance. The upper bound stays well below the 20
  // seconds of the holder, so only a time-out of the lookup can meet both.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::milliseconds(8000));
  // The time-out cost only that one lookup: the selected server is still in place once the lock is
  // free.
  EXPECT_TRUE(LookupUrlCategories(u"x.example", categories));
}

TEST_F(CategoryServerTest, ConcurrentDnsLookups) {
  DnsBehaviour behaviour{1};
  DnsPeer dns(53, [&](const DnsQuery& q) { return AnswerDns(behaviour, q); });
  WriteServers(u"127.0.0.1", u"127.0.0.1", 1);
  ASSERT_TRUE(SelectCategoryServer(u"", 0, u"", 0));
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        std::vector<int> categories;
        // The list starts empty because the DNS client appends, so exactly 21 and 22 are expected.
        if (LookupUrlCategories(u"x.example", categories) && categories == std::vector<int>({21, 22})) ++answered;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // 8 threads with 4 lookups each make 32 answers.
  EXPECT_EQ(32, answered.load());
}

TEST_F(CategoryServerTest, ConcurrentLookupsShareOneTcpClient) {
  DnsBehaviour behaviour{0};
  DnsPeer dns(53, [&](const DnsQuery& q) { return AnswerDns(behaviour, q); });
  MasterPeer master(0, AnswerMaster);
  WriteServers(u"127.0.0.1", u"127.0.0.1", master.port());
  ASSERT_TRUE(SelectCategoryServer(u"", 0, u"", 0));
  // The probe of the selection leaves no client behind, so the threads race to create the one they
  // share.
  ASSERT_EQ(nullptr, State().m_tcpClient);
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        std::vector<int> categories;
        if (LookupUrlCategories(u"x.example", categories) && categories == std::vector<int>({51, 52})) ++answered;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(32, answered.load());
  EXPECT_NE(nullptr, State().m_tcpClient);
  // A reset discards it; the next lookup builds a new one.
  ResetCategoryClient(true);
  EXPECT_EQ(nullptr, State().m_tcpClient);
  std::vector<int> categories;
  EXPECT_TRUE(LookupUrlCategories(u"x.example", categories));
  EXPECT_NE(nullptr, State().m_tcpClient);
}

// A master server that trickles its reply holds a lookup, and the state
// lock the lookup holds shared, only until the connection's deadline: a
// selection waiting for the lock gets it right after, and the next lookup
// goes through.
TEST_F(CategoryServerTest, TricklingMasterServerReleasesTheStateLockAtTheDeadline) {
  DnsBehaviour behaviour{0};
  DnsPeer dns(53, [&](const DnsQuery& q) { return AnswerDns(behaviour, q); });
  // Counts lookup requests at the master server and also tells the main thread when the first one
  // has arrived.
  std::atomic<int> lookups{0};
  MasterPeer master(0, [&](const MasterRequest& r) {
    MasterAction a = AnswerMaster(r);
    // The type is tested first, so the probe of type 8 is not counted. Only the first lookup finds
    // 0 and is slowed; the one at the end finds 1 and is answered at full speed.
    if (r.type == 2 && lookups++ == 0) a.trickleMs = 50;
    return a;
  });
  WriteServers(u"127.0.0.1", u"127.0.0.1", master.port());
  ASSERT_TRUE(SelectCategoryServer(u"", 0, u"", 0));
  // Set after the selection, so its probe still ran under the normal deadline.
  const tcp_connection::testing::ScopedDeadline deadline(1500);

  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  std::atomic<bool> returned{false};
  // Written by the lookup thread without a lock, and read only after the join, which makes the
  // value visible here.
  Clock::time_point lookupEnd;
  Clock::time_point writerIn;
  std::thread lookup([&] {
    std::vector<int> categories = {1};
    EXPECT_FALSE(LookupUrlCategories(u"x.example", categories));
    // A lookup that fails part way through a reply must leave the caller's list as it was.
    EXPECT_EQ(std::vector<int>({1}), categories);
    lookupEnd = Clock::now();
    returned = true;
  });
  while (lookups.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    Qub::WriteLockGuard guard(&State().m_stateLock, State().m_stateLock.WriteLock());
    writerIn = Clock::now();
  }
  lookup.join();
  ASSERT_TRUE(returned.load());
  EXPECT_LT(lookupEnd - start, std::chrono::milliseconds(3000));
  // The deadline of 1500 ms less 100 ms of tolerance: an earlier entry would mean that the lookup
  // did not hold the lock during its exchange.
  EXPECT_GE(writerIn - start, std::chrono::milliseconds(1400));
  EXPECT_LT(writerIn - start, std::chrono::milliseconds(3000));

  std::vector<int> categories;
  const Clock::time_point next = Clock::now();
  EXPECT_TRUE(LookupUrlCategories(u"x.example", categories));
  EXPECT_EQ(std::vector<int>({51, 52}), categories);
  // A quick answer shows that the next lookup does not wait on what is left of the slow reply.
  EXPECT_LT(Clock::now() - next, std::chrono::milliseconds(1000));
}

}  // namespace
