/*
 * Checks how categories are asked for and read over DNS, from the bytes of one message up to whole
 * lookups on loopback. The first tests call BuildDnsQuery and ParseDnsAnswer on plain buffers; the
 * later ones start a DnsPeer whose handler sees the decoded query and decides what, if anything,
 * goes back. Replies are made from that decoded query, so id and question match it unless a case
 * changes them on purpose.
 */
#include "categorisation/dns_protocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "categorisation/endpoints.h"
#include "categorisation/process_event_log.h"
#include "platform/com/unicode.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/peers/dns_peer.h"
#include "tests/peers/tcp_server.h"

using kalvex::test::ARecord;
using kalvex::test::DnsAction;
using kalvex::test::DnsPeer;
using kalvex::test::DnsQuery;
using kalvex::test::DnsRecord;
using kalvex::test::MakeDnsReply;
using kalvex::test::TxtRecord;

namespace {

constexpr std::uint16_t kCname = 5;

// Goes through the builder under test and the peer's decoder, so the name must be one that
// BuildDnsQuery accepts: a length of 0 would leave nothing to decode.
DnsQuery QueryFor(const char16_t* name, USHORT type) {
  BYTE buffer[512];
  int length = BuildDnsQuery(name, 0x1234, type, buffer);
  DnsQuery q;
  kalvex::test::DecodeDnsQuery(std::vector<std::uint8_t>(buffer, buffer + length), q);
  return q;
}

// Each dot becomes the length byte of the label after it, so a message is the name's length plus
// 18: 12 bytes of header, the first length byte, the closing zero, and 4 bytes of type and class.
// For ab.c that makes 22.
TEST(DnsQueryMessage, LayoutAndRefusedNames) {
  BYTE buffer[512];
  int length = BuildDnsQuery(u"ab.c", 0xBEEF, kDnsTypeTxt, buffer);
  const BYTE expected[] = {0xBE, 0xEF, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 2, 'a', 'b', 1, 'c', 0, 0, 16, 0, 1};
  ASSERT_EQ(static_cast<int>(sizeof expected), length);
  EXPECT_EQ(4 + 18, length);
  EXPECT_EQ(0, std::memcmp(expected, buffer, sizeof expected));

  std::u16string label63(63, u'x');
  EXPECT_EQ(63 + 18, BuildDnsQuery(label63, 1, kDnsTypeA, buffer));
  struct Case {
    const char* name;
    std::u16string host;
  };
  // A refused name gives length 0. The last case states its length of 3, because the bare literal
  // would end at the zero and become the valid name "a".
  const Case kRefused[] = {
      {"empty", u""},
      {"double dot", u"a..b"},
      {"leading dot", u".a"},
      {"trailing dot", u"a."},
      {"label of 64", std::u16string(64, u'x')},
      {"name of 254", std::u16string(127, u'a') + u"." + std::u16string(126, u'b')},
      {"wide character", u"\u0434\u043e\u043c.ru"},
      {"zero character", std::u16string(u"a\0b", 3)},
  };
  for (const Case& c : kRefused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(0, BuildDnsQuery(c.host, 1, kDnsTypeA, buffer));
  }
}

struct ParseCase {
  const char* name;
  std::vector<DnsRecord> records;
  DnsQueryKind kind;
  bool ok;
  // Compared after a refusal too: in "second A 10" the first record has already given its 4 when
  // the second one makes the call fail.
  std::vector<int> out;
};

// In Txt mode an A record must start with 127 or the reply is refused; its other three octets are
// categories, with zeros dropped. Octets 251, 254 and 255 become -5, -2 and -1, and 127 becomes 0,
// while 253 stays 253. A TXT record gives the numbers of its first string, each cut to a byte: -1
// becomes 255, 300 becomes 300 - 256 = 44, and x becomes 0. A mode takes all four octets unchanged
// and skips TXT records.
TEST(DnsAnswer, ExtractsCategoriesAndOctets) {
  const ParseCase kCases[] = {
      {"no answers", {}, DnsQueryKind::Txt, true, {}},
      {"A 127.0.251.0", {{1, ARecord(127, 0, 251, 0)}}, DnsQueryKind::Txt, true, {-5}},
      {"A 127.1.2.255", {{1, ARecord(127, 1, 2, 255)}}, DnsQueryKind::Txt, true, {1, 2, -1}},
      {"A 127.0.0.0", {{1, ARecord(127, 0, 0, 0)}}, DnsQueryKind::Txt, true, {}},
      {"A 127.127.254.253", {{1, ARecord(127, 127, 254, 253)}}, DnsQueryKind::Txt, true, {0, -2, 253}},
      {"A 10.1.2.3", {{1, ARecord(10, 1, 2, 3)}}, DnsQueryKind::Txt, false, {}},
      {"second A 10", {{1, ARecord(127, 4, 0, 0)}, {1, ARecord(10, 1, 1, 1)}}, DnsQueryKind::Txt, false, {4}},
      {"TXT 12,255,0", {{16, TxtRecord("12,255,0")}}, DnsQueryKind::Txt, true, {12, 255, 0}},
      {"TXT 7", {{16, TxtRecord("7")}}, DnsQueryKind::Txt, true, {7}},
      {"TXT empty", {{16, TxtRecord("")}}, DnsQueryKind::Txt, true, {0}},
      {"TXT no rdata", {{16, ""}}, DnsQueryKind::Txt, true, {0}},
      {"TXT -1, 300, x", {{16, TxtRecord(" -1,300,x")}}, DnsQueryKind::Txt, true, {255, 44, 0}},
      {"TXT two strings", {{16, TxtRecord("5") + TxtRecord("6")}}, DnsQueryKind::Txt, true, {5}},
      {"TXT then A", {{16, TxtRecord("9")}, {1, ARecord(127, 3, 0, 0)}}, DnsQueryKind::Txt, true, {9, 3}},
      {"CNAME then TXT", {{kCname, std::string("\x01x\0", 3)}, {16, TxtRecord("8")}}, DnsQueryKind::Txt, true, {8}},
      {"short A", {{1, std::string("\x7f\x01", 2)}}, DnsQueryKind::Txt, false, {}},
      {"A octets", {{1, ARecord(127, 1, 2, 3)}, {16, TxtRecord("1")}, {1, ARecord(10, 0, 4, 5)}},
       DnsQueryKind::A, true, {127, 1, 2, 3, 10, 0, 4, 5}},
  };
  for (const ParseCase& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> reply = MakeDnsReply(QueryFor(u"host.example", kDnsTypeTxt), c.records);
    std::vector<int> out;
    EXPECT_EQ(c.ok, ParseDnsAnswer(reply.data(), static_cast<int>(reply.size()), c.kind, out));
    EXPECT_EQ(c.out, out);
  }
}

TEST(DnsAnswer, MalformedRepliesAreRefusedWithoutReadingPastThem) {
  std::vector<std::uint8_t> good =
      MakeDnsReply(QueryFor(u"a.example", kDnsTypeTxt), {{16, TxtRecord("1,2")}, {1, ARecord(127, 1, 0, 0)}});
  // Every cut of a reply with answers is refused (each one is copied into a
  // buffer of its own size, so that a read past it is caught).
  for (size_t cut = 0; cut < good.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::vector<std::uint8_t> part(good.begin(), good.begin() + static_cast<long>(cut));
    std::vector<int> out;
    EXPECT_FALSE(ParseDnsAnswer(part.data(), static_cast<int>(part.size()), DnsQueryKind::Txt, out));
    // Holds even where the cut falls in the second record: the complete TXT record before it must
    // not give its 1 and 2.
    EXPECT_TRUE(out.empty());
  }
  struct Case {
    const char* name;
    size_t offset;
    std::uint8_t value;
  };
  // Bytes 5 and 7 are the low halves of the question and answer counts. Byte 12 is the first
  // label's length, where 0x40 is neither a plain length nor a compression pointer. The reply ends
  // with a two-byte length and four address octets, so size - 6 is the high half of that length:
  // 0x7F turns 4 into 0x7F04 = 32516.
  const Case kDamage[] = {
      {"answer count too high", 7, 3},
      {"question count too high", 5, 9},
      {"label type 64 in question", 12, 0x40},
      {"rdlength past the end", good.size() - 6, 0x7F},
  };
  for (const Case& c : kDamage) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bad = good;
    bad[c.offset] = c.value;
    std::vector<int> out;
    EXPECT_FALSE(ParseDnsAnswer(bad.data(), static_cast<int>(bad.size()), DnsQueryKind::Txt, out));
  }
  std::vector<int> out;
  EXPECT_FALSE(ParseDnsAnswer(nullptr, 0, DnsQueryKind::A, out));
}

using kalvex::test::Loopback;

TEST(DnsExchange, AcceptsOnlyTheServersReplyWithTheQueryId) {
  struct Case {
    const char* name;
    int mode;  // 0 right, 1 wrong id, 2 other source, 3 silent
    bool ok;
  };
  constexpr Case kCases[] = {{"matching", 0, true}, {"wrong id", 1, false}, {"other source", 2, false},
                             {"silent", 3, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DnsPeer peer(0, [&](const DnsQuery& q) {
      DnsAction a;
      if (c.mode == 3) return a;
      DnsQuery answered = q;
      if (c.mode == 1) answered.id = static_cast<std::uint16_t>(q.id + 1);
      a.reply = MakeDnsReply(answered, {{16, TxtRecord("12,7")}});
      a.fromOtherSocket = c.mode == 2;
      return a;
    });
    DnsSocket socket;
    ASSERT_TRUE(socket.Create(Loopback(), peer.port()));
    std::vector<int> categories;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.ok, DnsQueryTxt(socket, u"site.example", categories));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(c.ok ? std::vector<int>({12, 7}) : std::vector<int>(), categories);
    if (c.mode == 3) {
      // The wait for an answer is about two seconds; the upper bound leaves no room for a second
      // wait.
      EXPECT_GE(took, std::chrono::milliseconds(1990));
      EXPECT_LT(took, std::chrono::milliseconds(3000));
    }
    ASSERT_EQ(1u, peer.queries().size());
    EXPECT_EQ("site.example", peer.queries()[0].name);
    EXPECT_EQ(kDnsTypeTxt, peer.queries()[0].type);
  }
}

TEST(DnsExchange, LookupReportsToTheEventLog) {
  kalvex::test::TempDir dir;
  kalvex::test::ScopedEnv logFile("KALVEX_EVENTLOG", dir.File("events.log"));
  Qub::CEventLog log(u"Content filtering");
  log.Open();
  Qub::CEventLog* previous = categorisation::SetCategorisationEventLog(&log);
  DnsPeer peer(0, [](const DnsQuery& q) {
    DnsAction a;
    if (q.name == "good.example") a.reply = MakeDnsReply(q, {{1, ARecord(127, 0, 251, 0)}});
    return a;
  });
  std::vector<int> categories;
  EXPECT_TRUE(QueryDnsCategories(Loopback(), peer.port(), u"good.example", categories));
  EXPECT_EQ(std::vector<int>({-5}), categories);
  EXPECT_FALSE(QueryDnsCategories(Loopback(), peer.port(), u"bad.example", categories));
  // The log is a local object, so the shared pointer must stop referring to it before the test
  // ends.
  categorisation::SetCategorisationEventLog(previous);
  // The log object is still alive here, so its entries must reach the file without waiting for its
  // destructor.
  std::ifstream in(dir.File("events.log"));
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  EXPECT_NE(std::string::npos, all.find("Обработка ссылки <good.example> на DNS началась"));
  EXPECT_NE(std::string::npos, all.find("Сбой при обращении к ДНС. Запрос на DNS не был отправлен."));
}

// The result is 1 if the bare test name is answered, 2 if the name with the zone suffix is, and 0
// for neither. The whole address must match: "wrong address" answers both names with the last
// octet one too high and gets 0.
TEST(DnsServerTest, TellsPlainAndZoneServersApart) {
  const std::string zoneTest =
      "test-category" + platform::com::Utf16ToUtf8(std::u16string_view(categorisation::kCategoryZoneSuffix));
  struct Case {
    const char* name;
    bool plain;
    bool zone;
    bool wrongAddress;
    DWORD result;
  };
  constexpr Case kCases[] = {{"plain", true, false, false, 1},
                             {"zone", false, true, false, 2},
                             {"wrong address", true, true, true, 0},
                             {"silent", false, false, false, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DnsPeer peer(0, [&](const DnsQuery& q) {
      DnsAction a;
      bool answer = (q.name == "test-category" && c.plain) || (q.name == zoneTest && c.zone);
      const BYTE* t = categorisation::kExpectedTestAddress;
      if (answer) a.reply = MakeDnsReply(q, {{1, ARecord(t[0], t[1], t[2], c.wrongAddress ? t[3] + 1 : t[3])}});
      return a;
    });
    SOCKADDR_IN address{};
    // A leftover value, to show that the call resets the port; the peer's real port is a separate
    // argument.
    address.sin_port = 77;
    EXPECT_EQ(c.result, TestCategoryDns(address, u"127.0.0.1", peer.port()));
    EXPECT_EQ(htonl(INADDR_LOOPBACK), address.sin_addr.s_addr);
    EXPECT_EQ(0, address.sin_port);
  }
}

TEST(DnsServerTest, UnresolvableHostGivesZeroAndZeroAddress) {
  SOCKADDR_IN address{};
  address.sin_addr.s_addr = 5;
  // A numeric form that is no address is refused without asking any server.
  EXPECT_EQ(0u, TestCategoryDns(address, u"1.2.3.4.5", 53));
  EXPECT_EQ(0u, address.sin_addr.s_addr);
}

TEST(ReverseNames, FromAddressTexts) {
  struct Case {
    const char16_t* host;
    const char16_t* reverse;
  };
  constexpr Case kCases[] = {
      {u"192.168.0.1", u"1.0.168.192.IN-ADDR.ARPA"}, {u"10.1", u"1.0.0.10.IN-ADDR.ARPA"},
      {u"123", u"123.0.0.0.IN-ADDR.ARPA"},          {u"0x7f.0.0.1", u"1.0.0.127.IN-ADDR.ARPA"},
      {u"abc", u"255.255.255.255.IN-ADDR.ARPA"},    {u"", u"255.255.255.255.IN-ADDR.ARPA"},
  };
  for (const Case& c : kCases) {
    CStringW result;
    EXPECT_EQ(std::u16string(c.reverse), std::u16string(ReverseLookupName(result, c.host)));
  }
}

}  // namespace
