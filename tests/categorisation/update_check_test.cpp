#include "categorisation/update_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "categorisation/category_server.h"
#include "categorisation/endpoints.h"
#include "platform/com/unicode.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/peers/dns_peer.h"
#include "tests/peers/http_peer.h"
#include "tests/peers/private_network.h"

using namespace kalvex::test;

KALVEX_USE_PRIVATE_NETWORK("service.tarn.invalid");

namespace {

std::string Updates(const std::string& result, const std::string& infos) {
  return "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><GetUpdatesResponse>"
         "<GetUpdatesResult>" + result + "</GetUpdatesResult>" + infos + "</GetUpdatesResponse></s:Body></s:Envelope>";
}

std::string Info(const std::string& type, const std::string& critical, const std::string& version,
                 const char* link) {
  std::string s = "<UpdateInfo><Type>" + type + "</Type><Critical>" + critical + "</Critical><Version>" + version +
                  "</Version>";
  if (link != nullptr) s += std::string("<FileLink>") + link + "</FileLink>";
  return s + "</UpdateInfo>";
}

TEST(UpdateLink, IsBuiltFromTheVersionInHex) {
  EXPECT_EQ(u"http://updates.tarn.invalid/download/NorvaneHomeSetup_2030405.msi", std::u16string(BuildUpdateLink(0x02030405)));
  EXPECT_EQ(u"http://updates.tarn.invalid/download/NorvaneHomeSetup_0.msi", std::u16string(BuildUpdateLink(0)));
  EXPECT_EQ(u"http://updates.tarn.invalid/download/NorvaneHomeSetup_80000001.msi", std::u16string(BuildUpdateLink(0x80000001)));
}

TEST(GetUpdatesAnswer, ReadsTheFirstUpdateInfo) {
  struct Case {
    const char* name;
    std::string answer;
    bool ok;
    LONG type;
    DWORD version;
    bool critical;
    const char16_t* link;
  };
  const Case kCases[] = {
      {"nothing offered", Updates("0", "<updates/>"), true, -7, 9, false, u"old"},
      {"no updates element", Updates("0", ""), true, -7, 9, false, u"old"},
      {"one", Updates("0", "<updates>" + Info("3", "true", "65540", "http://x/y.msi") + "</updates>"), true, 3, 65540,
       true, u"http://x/y.msi"},
      {"first of two", Updates("0", "<updates>" + Info("1", "false", "2", "a") + Info("5", "true", "6", "b") +
                                        "</updates>"), true, 1, 2, false, u"a"},
      {"Critical True", Updates("0", "<updates>" + Info("1", "True", "2", "a") + "</updates>"), true, 1, 2, false, u"a"},
      {"Critical 1", Updates("0", "<updates>" + Info("1", "1", "2", "a") + "</updates>"), true, 1, 2, false, u"a"},
      {"without FileLink", Updates("0", "<updates>" + Info("4", "true", "8", nullptr) + "</updates>"), false, 4, 8,
       true, u"old"},
      {"result 1", Updates("1", ""), false, -7, 9, false, u"old"},
      {"result 00", Updates("00", ""), false, -7, 9, false, u"old"},
      {"result true", Updates("true", ""), false, -7, 9, false, u"old"},
      {"not xml", "<", false, -7, 9, false, u"old"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    UpdateInfo info;
    info.Type = -7;
    info.Version = 9;
    info.FileLink = u"old";
    EXPECT_EQ(c.ok, ParseGetUpdatesResponse(CStringW(platform::com::Utf8ToUtf16(c.answer)), info));
    EXPECT_EQ(c.type, info.Type);
    EXPECT_EQ(c.version, info.Version);
    EXPECT_EQ(c.critical, info.Critical);
    EXPECT_EQ(std::u16string(c.link), std::u16string(info.FileLink));
  }
}

using kalvex::test::Loopback;

TEST(UpdateDnsRecord, TwoAddressRecordsGiveTheUpdate) {
  struct Case {
    const char* name;
    std::vector<DnsRecord> records;
    bool ok;
    bool critical;
    DWORD version;
  };
  const Case kCases[] = {
      {"worked example", {{1, ARecord(127, 1, 2, 3)}, {1, ARecord(127, 0, 4, 5)}}, true, true, 0x02030405},
      {"first octets 10 and 127", {{1, ARecord(10, 0, 1, 1)}, {1, ARecord(127, 9, 2, 2)}}, true, false, 0x01010202},
      {"sign bit", {{1, ARecord(127, 0, 200, 1)}, {1, ARecord(127, 0, 0, 7)}}, true, false, 0xC8010007},
      {"first octets 10 and 11", {{1, ARecord(10, 1, 2, 3)}, {1, ARecord(11, 0, 4, 5)}}, false, false, 0},
      {"single record", {{1, ARecord(127, 1, 2, 3)}}, false, false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DnsPeer dns(0, [&](const DnsQuery& q) {
      DnsAction a;
      if (q.name == "client-update.tarn.invalid" && q.type == 1) a.reply = MakeDnsReply(q, c.records);
      return a;
    });
    UpdateInfo info;
    info.Type = 3;
    EXPECT_EQ(c.ok, QueryUpdateDns(info, Loopback(), dns.port(), categorisation::kUpdateRecordName));
    EXPECT_EQ(3, info.Type);
    if (c.ok) {
      EXPECT_EQ(c.critical, info.Critical);
      EXPECT_EQ(c.version, info.Version);
      EXPECT_EQ(std::u16string(BuildUpdateLink(c.version)), std::u16string(info.FileLink));
    }
  }
}

class UpdateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!KALVEX_PRIVATE_NETWORK) GTEST_SKIP() << "needs a private network namespace (root)";
    m_registry.emplace("KALVEX_REGISTRY", m_dir.File("registry.db"));
    categorisation::testing::ResetCategoryServerState();
  }
  void TearDown() override { categorisation::testing::ResetCategoryServerState(); }

  void SetDns(DWORD testResult) {
    CCategoryServerState& s = GetCategoryServerState();
    Qub::WriteLockGuard guard(&s.m_stateLock, s.m_stateLock.WriteLock());
    s.m_dnsServerAddress = Loopback();
    s.m_dnsTestResult = testResult;
  }

  TempDir m_dir;
  std::optional<ScopedEnv> m_registry;
};

TEST_F(UpdateCheckTest, WebServiceFirst) {
  HttpPeer service(80, [](const HttpRequest&) {
    HttpResponse r;
    r.body = Updates("0", "<updates>" + Info("2", "true", "770", "http://a/b") + "</updates>");
    return r;
  });
  UpdateInfo info;
  EXPECT_TRUE(QueryUpdateInfo(info, -12));
  EXPECT_EQ(2, info.Type);
  EXPECT_EQ(770u, info.Version);
  EXPECT_TRUE(info.Critical);
  EXPECT_EQ(u"http://a/b", std::u16string(info.FileLink));
  ASSERT_EQ(1u, service.requests().size());
  EXPECT_EQ("\"http://service.tarn.invalid/Tarn/WebTarn/GetUpdates\"", service.requests()[0].Header("SOAPAction"));
  EXPECT_NE(std::string::npos,
            service.requests()[0].body.find("<soap:Body><GetUpdates xmlns=\"http://service.tarn.invalid/Tarn\">"
                                            "<clientType>11</clientType><clientVersion>-12</clientVersion>"
                                            "</GetUpdates></soap:Body>"));
}

TEST_F(UpdateCheckTest, DnsWayAfterAFailedWebServiceInBothNameForms) {
  HttpPeer service(80, [](const HttpRequest&) {
    HttpResponse r;
    r.body = Updates("1", "");
    return r;
  });
  const std::string zoneName =
      "client-update.tarn.invalid" + platform::com::Utf16ToUtf8(std::u16string_view(categorisation::kCategoryZoneSuffix));
  for (DWORD form : {1u, 2u}) {
    SCOPED_TRACE(form);
    DnsPeer dns(53, [&](const DnsQuery& q) {
      DnsAction a;
      if (q.name == (form == 1 ? "client-update.tarn.invalid" : zoneName)) {
        a.reply = MakeDnsReply(q, {{1, ARecord(127, 1, 2, 3)}, {1, ARecord(127, 0, 4, 5)}});
      }
      return a;
    });
    SetDns(form);
    UpdateInfo info;
    EXPECT_TRUE(QueryUpdateInfo(info, 1));
    EXPECT_EQ(0x02030405u, info.Version);
    EXPECT_TRUE(info.Critical);
    EXPECT_EQ(u"http://updates.tarn.invalid/download/NorvaneHomeSetup_2030405.msi", std::u16string(info.FileLink));
  }
}

TEST_F(UpdateCheckTest, NoDnsServerRequestsASelection) {
  LONG before = GetCategoryServerState().m_selectionCounter.load();
  UpdateInfo info;
  EXPECT_FALSE(QueryUpdateInfo(info, 1));  // no service, no DNS address
  EXPECT_EQ(before + 1, GetCategoryServerState().m_selectionCounter.load());
  SetDns(0);
  EXPECT_FALSE(QueryUpdateInfo(info, 1));
  EXPECT_EQ(before + 2, GetCategoryServerState().m_selectionCounter.load());
}

TEST_F(UpdateCheckTest, SilentDnsAndBusyLockGiveFalseWithoutSelection) {
  DnsPeer dns(53, [](const DnsQuery&) { return DnsAction{}; });
  SetDns(1);
  CCategoryServerState& s = GetCategoryServerState();
  LONG before = s.m_selectionCounter.load();
  UpdateInfo info;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(QueryUpdateInfo(info, 1));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
  EXPECT_EQ(1u, dns.queries().size());

  // The state lock taken by another thread while the web service answers,
  // and held for longer than the check waits for it.
  // It is held until the check has returned (at most 20 s), so that a slow
  // machine cannot let the check in late and pass for a time-out.
  std::atomic<bool> held{false};
  std::atomic<bool> returned{false};
  std::thread writer;
  HttpPeer service(80, [&](const HttpRequest&) {
    writer = std::thread([&] {
      Qub::WriteLockGuard guard(&s.m_stateLock, s.m_stateLock.WriteLock());
      held = true;
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!returned && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    HttpResponse r;
    r.body = Updates("1", "");
    return r;
  });
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(QueryUpdateInfo(info, 1));
  auto took = std::chrono::steady_clock::now() - start;
  returned = true;
  writer.join();
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::milliseconds(8000));
  EXPECT_EQ(1u, dns.queries().size());
  EXPECT_EQ(before, s.m_selectionCounter.load());
}

}  // namespace
