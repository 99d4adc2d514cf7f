/*
 * Checks the client that asks a master server for a host's categories with a small XML message,
 * and the probe that asks whether such a server is there. The parsing tests hand reply texts
 * straight to ParseReply; the lookup and probe tests run against a MasterPeer that answers with a
 * frame built by EncodeTestFrame and keeps the request for comparison. Category lists start with a
 * marker value, so a list that was left alone can be told from one that was replaced or emptied.
 */
#include "categorisation/tarn_msg_client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "categorisation/tcp_connection.h"
#include "tests/peers/master_peer.h"

using kalvex::test::EncodeTestFrame;
using kalvex::test::FrameShape;
using kalvex::test::MasterAction;
using kalvex::test::MasterPeer;
using kalvex::test::MasterRequest;

namespace {

using kalvex::test::Loopback;

TEST(MsgRequest, IsTheEscapedMsgElement) {
  EXPECT_EQ(u"<msg id=\"789\" host=\"abc\"/>", std::u16string(BuildMsgRequest(u"abc")));
  EXPECT_EQ(26u, BuildMsgRequest(u"abc").size());
  EXPECT_EQ(u"<msg id=\"789\" host=\"a&quot;b&amp;c&lt;d&gt;\"/>", std::u16string(BuildMsgRequest(u"a\"b&c<d>")));
}

struct ParseCase {
  const char* name;
  const char16_t* text;
  bool parsed;
  LONG code;
  LONG id;
  std::vector<int> categories;
};

// A true result does not mean that there are categories: auth="false", an error child with a code
// and an error root with a code all parse, yet leave the list at {42}. A msg without children does
// replace the list, with an empty one. The id stays 0 unless the parser gets as far as taking it
// from the root. Numbers are read up to the first character that does not fit, so 7z gives 7 and x
// gives 0.
TEST(MsgReplyParsing, Forms) {
  const std::vector<int> before = {42};
  const ParseCase kCases[] = {
      {"two cats", u"<msg id=\"789\" res=\"true\"><cat>5</cat><cat>12</cat></msg>", true, 0, 789, {5, 12}},
      {"negative and junk", u"<msg id=\"789\"><cat> -1</cat><cat>x</cat><cat>7z</cat></msg>", true, 0, 789, {-1, 0, 7}},
      {"no children", u"<msg id=\"789\"/>", true, 0, 789, {}},
      {"error flag", u"<msg id=\"789\" error=\"true\"><cat>5</cat></msg>", false, 0x1000, 0, {42}},
      {"auth", u"<msg id=\"789\" auth=\"false\"/>", true, 0x1001, 0, {42}},
      {"error child", u"<msg id=\"789\"><error id=\"789\" code=\"0\"/></msg>", true, 0, 0, {42}},
      {"error child without code", u"<msg id=\"789\"><error id=\"1\"/></msg>", false, 0, 0, {42}},
      {"error root code 0", u"<error id=\"789\" code=\"0\" text=\"ok\"/>", true, 0, 789, {42}},
      {"error root code 3", u"<error id=\"789\" code=\"3\"/>", true, 3, 789, {42}},
      {"error root without attributes", u"<error/>", false, 0, 0, {42}},
      {"other root", u"<other/>", false, 0, 0, {42}},
      {"not xml", u"<msg", false, 0, 0, {42}},
      {"empty", u"", false, 0, 0, {42}},
  };
  CTarnMsgClient client;
  for (const ParseCase& c : kCases) {
    SCOPED_TRACE(c.name);
    MsgReply reply;
    std::vector<int> categories = before;
    EXPECT_EQ(c.parsed, client.ParseReply(c.text, reply, categories));
    EXPECT_EQ(c.code, reply.m_error.m_code);
    EXPECT_EQ(c.id, reply.m_id);
    EXPECT_EQ(c.categories, categories);
  }
}

TEST(MsgReplyParsing, BoundsTheCategoriesOfOneReply) {
  auto reply = [](LONG cats) {
    std::u16string text = u"<msg id=\"789\">";
    for (LONG i = 0; i < cats; ++i) text += u"<cat>7</cat>";
    return text + u"</msg>";
  };
  CTarnMsgClient client;
  MsgReply full;
  std::vector<int> categories = {42};
  EXPECT_TRUE(client.ParseReply(reply(kMsgMaxCategories).c_str(), full, categories));
  EXPECT_EQ(0, full.m_error.m_code);
  EXPECT_EQ(std::vector<int>(static_cast<size_t>(kMsgMaxCategories), 7), categories);

  MsgReply over;
  // One category above the limit refuses the whole reply; the list is neither cut to the limit nor
  // partly filled.
  categories = {42};
  EXPECT_FALSE(client.ParseReply(reply(kMsgMaxCategories + 1).c_str(), over, categories));
  EXPECT_EQ(kMsgErrorReply, over.m_error.m_code);
  EXPECT_EQ(std::vector<int>({42}), categories);
}

struct LookupCase {
  const char* name;
  FrameShape reply;
  bool ok;
  std::vector<int> categories;
};

TEST(MsgLookup, AgainstTheMasterServer) {
  const std::vector<int> before = {99};
  // After the text, a shape gives flags, then type, version and id of the tail, then compression
  // and a spoilt digest. A reply with a non-zero error code fails here although it parses, while
  // code 0 succeeds and keeps the old list. "wrong tail" carries the probe's type 8 and id 174,
  // which do not belong to a lookup. In "invalid utf-8" the byte 0x28 cannot follow 0xC3.
  const LookupCase kCases[] = {
      {"categories", {"<msg id=\"789\"><cat>5</cat><cat>12</cat></msg>"}, true, {5, 12}},
      {"compressed with digest", {"<msg id=\"789\"><cat>3</cat></msg>", 8, 2, 1, 0, true}, true, {3}},
      {"id 788", {"<msg id=\"788\"><cat>5</cat></msg>"}, false, {99}},
      {"no children", {"<msg id=\"789\"/>"}, true, {}},
      {"error reply", {"<msg id=\"789\" error=\"true\"/>"}, false, {99}},
      {"auth reply", {"<msg id=\"789\" auth=\"false\"/>"}, false, {99}},
      {"error root code 0", {"<error id=\"789\" code=\"0\"/>"}, true, {99}},
      {"error root code 3", {"<error id=\"789\" code=\"3\"/>"}, false, {99}},
      {"invalid utf-8", {"<msg id=\"789\"><cat>5</cat>\xC3\x28</msg>"}, false, {99}},
      {"probe flag", {"<msg id=\"789\"><cat>5</cat></msg>", 13, 2, 1, 0}, false, {99}},
      {"bad digest", {"<msg id=\"789\"/>", 8, 2, 1, 0, false, true}, false, {99}},
      {"wrong tail", {"<msg id=\"789\"/>", 12, 8, 1, 174}, false, {99}},
      {"garbage", {"\x01\x02\x03garbage"}, false, {99}},
  };
  for (const LookupCase& c : kCases) {
    SCOPED_TRACE(c.name);
    MasterPeer peer(0, [&](const MasterRequest&) {
      MasterAction a;
      a.reply = EncodeTestFrame(c.reply);
      return a;
    });
    CTarnMsgClient client;
    std::vector<int> categories = before;
    EXPECT_EQ(c.ok, client.GetUrlCategories(Loopback(), peer.port(), u"a\"b&c.example", categories));
    EXPECT_EQ(c.categories, categories);
    ASSERT_EQ(1u, peer.requests().size());
    const MasterRequest request = peer.requests()[0];
    EXPECT_EQ(12u, request.flags);
    EXPECT_EQ(2, request.type);
    EXPECT_EQ(0, request.id);
    // 12 fixed bytes and a 4-byte tail: flags 12 mean a tail, no digest and no compression.
    EXPECT_EQ(12u + 4 + request.payload.size(), request.raw.size());
    EXPECT_EQ("<msg id=\"789\" host=\"a&quot;b&amp;c.example\"/>", request.payload);
  }
}

TEST(MsgLookup, RefusedConnectionGivesFalse) {
  // The server lives just long enough to be given a free port; once it is destroyed, connecting
  // there is refused.
  std::uint16_t closedPort;
  { kalvex::test::TcpServer s(0, [](int, int) {}); closedPort = s.port(); }
  CTarnMsgClient client;
  std::vector<int> categories = {1};
  EXPECT_FALSE(client.GetUrlCategories(Loopback(), closedPort, u"x", categories));
  EXPECT_EQ(std::vector<int>({1}), categories);
  EXPECT_FALSE(ProbeTarnServer(Loopback(), closedPort));
}

// A server that sends its reply one byte every 50 ms never lets a single
// wait run out; the connection's total deadline ends the lookup.
TEST(MsgLookup, TricklingServerFailsAtTheDeadline) {
  const tcp_connection::testing::ScopedDeadline deadline(1500);
  MasterPeer peer(0, [](const MasterRequest&) {
    MasterAction a;
    // At 50 ms a byte the payload alone would take some 50 seconds, so the call can end within the
    // bounds below only through the 1500 ms deadline.
    a.reply = EncodeTestFrame({std::string(1000, 'x')});
    a.trickleMs = 50;
    return a;
  });
  CTarnMsgClient client;
  std::vector<int> categories = {1};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.GetUrlCategories(Loopback(), peer.port(), u"x.example", categories));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  EXPECT_EQ(std::vector<int>({1}), categories);
}

TEST(MsgProbe, NeedsFlagOneAndNoPayload) {
  struct Case {
    const char* name;
    FrameShape reply;
    bool ok;
  };
  // Flags 13 are 8 for the tail, 4 for no digest and 1 for the probe. With flags 5 there is no
  // tail to compare, and the answer is accepted; if a tail is present, it must repeat type 8 and
  // id 174.
  const Case kCases[] = {
      {"answered", {"", 13, 8, 1, 174}, true},
      {"with a payload byte", {"x", 13, 8, 1, 174}, false},
      {"without flag 1", {"", 12, 8, 1, 174}, false},
      {"without tail", {"", 5}, true},
      {"tail of the lookup", {"", 13, 2, 1, 0}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MasterPeer peer(0, [&](const MasterRequest&) {
      MasterAction a;
      a.reply = EncodeTestFrame(c.reply);
      return a;
    });
    EXPECT_EQ(c.ok, ProbeTarnServer(Loopback(), peer.port()));
    ASSERT_EQ(1u, peer.requests().size());
    // Two zero 32-bit lengths, flags 13, type 8, version 1 and id 174 (0xAE), with the low byte
    // first.
    const std::vector<std::uint8_t> probe = {0, 0, 0, 0, 0, 0, 0, 0, 13, 0, 0, 0, 8, 1, 0xAE, 0};
    EXPECT_EQ(probe, peer.requests()[0].raw);
  }
}

}  // namespace
