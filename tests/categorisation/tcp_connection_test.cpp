/*
 * Checks the framed protocol that the message client and the probe use, first as bytes and then
 * over a real connection. Encoding is compared with frames written out by hand; decoding is fed
 * from a vector through the same kind of read callback that a socket would serve. The connection
 * tests send one frame to a MasterPeer, receive one back, and cover short sends, refused
 * connections, hang-ups and silence.
 */
#include "categorisation/tcp_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "platform/net/socket_system.h"
#include "support/exceptions.h"
#include "tests/peers/master_peer.h"

using kalvex::test::EncodeTestFrame;
using kalvex::test::FrameShape;
using kalvex::test::MasterAction;
using kalvex::test::MasterPeer;
using kalvex::test::MasterRequest;
using tcp_connection::CTcpConnection;

namespace {

using kalvex::test::Loopback;

// A frame starts with three 32-bit numbers, low byte first: payload length, uncompressed length (0
// if not compressed) and flags. Unless flag 4 is set, a 16-byte MD5 follows; with flag 8 come
// type, version and a 16-bit id; the payload is last. The probe is thus 12 + 4 = 16 bytes.
TEST(FrameEncoding, ProbeAndRequestHeaders) {
  std::vector<BYTE> probe = tcp_connection::EncodeFrame(nullptr, 0, 0, 8, 13, 174);
  const BYTE expectedProbe[] = {0, 0, 0, 0, 0, 0, 0, 0, 13, 0, 0, 0, 8, 1, 0xAE, 0};
  ASSERT_EQ(16u, probe.size());
  EXPECT_EQ(0, std::memcmp(expectedProbe, probe.data(), 16));

  const BYTE payload[] = {'a', 'b', 'c'};
  std::vector<BYTE> request = tcp_connection::EncodeFrame(payload, 3, 0, 2, 12, 0);
  const BYTE expectedRequest[] = {3, 0, 0, 0, 0, 0, 0, 0, 12, 0, 0, 0, 2, 1, 0, 0, 'a', 'b', 'c'};
  ASSERT_EQ(sizeof expectedRequest, request.size());
  EXPECT_EQ(0, std::memcmp(expectedRequest, request.data(), request.size()));

  // With a digest: the MD5 of the payload after the 12 fixed bytes.
  std::vector<BYTE> digested = tcp_connection::EncodeFrame(payload, 3, 0, 2, 0, 0);
  ASSERT_EQ(12u + 16 + 3, digested.size());
  const BYTE md5abc[] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                         0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  EXPECT_EQ(0, std::memcmp(md5abc, digested.data() + 12, 16));
}

// Decodes `frame` as the reply to a request of type 2, id 0.
void Decode(const std::vector<std::uint8_t>& frame, std::vector<BYTE>& payload, LONG type = 2, USHORT id = 0) {
  size_t offset = 0;
  tcp_connection::FrameState state;
  state.requestType = type;
  state.requestId = id;
  tcp_connection::DecodeReply(
      [&](std::vector<BYTE>& buffer, size_t n) {
        // Cannot wrap, because offset grows only by amounts that were found to fit. A frame that
        // ends early shows up as socket error 1.
        if (frame.size() - offset < n) throw Qub::ExceptionSocket(1);
        buffer.assign(frame.begin() + static_cast<long>(offset), frame.begin() + static_cast<long>(offset + n));
        offset += n;
      },
      state, payload);
}

struct ReplyCase {
  const char* name;
  FrameShape shape;
  int socketCode;      // expected ExceptionSocket code, 0 none
  bool decompressError;
  std::string payload;  // expected when no error
};

// Error 1 stands for contents that do not fit: a wrong digest, a tail unlike the request, or flag
// 2 disagreeing with the uncompressed length. Error 2 stands for a size over its bound, here 4 <<
// 20 = 4194304 plus one. Data that does not unpack into the stated length raises
// ExceptionDeCompress instead, as when 500 bytes are announced as 10.
TEST(FrameDecoding, ChecksEveryPartOfTheReply) {
  const std::string big(100000, 'q');
  const ReplyCase kCases[] = {
      {"plain with tail", {"<msg/>", 12, 2, 1, 0}, 0, false, "<msg/>"},
      {"compressed, digest, tail", {"hello hello hello", 8, 2, 1, 0, true}, 0, false, "hello hello hello"},
      {"no tail: any type accepted", {"x", 4, 9, 9, 77}, 0, false, "x"},
      {"digest without tail", {"abc", 0}, 0, false, "abc"},
      {"bad digest", {"abc", 8, 2, 1, 0, false, true}, 1, false, ""},
      {"bad digest of compressed", {"abcabc", 8, 2, 1, 0, true, true}, 1, false, ""},
      {"tail of another type", {"x", 12, 3, 1, 0}, 1, false, ""},
      {"tail of another version", {"x", 12, 2, 2, 0}, 1, false, ""},
      {"tail of another id", {"x", 12, 2, 1, 5}, 1, false, ""},
      {"flag 2 with length 0", {"x", 14, 2, 1, 0, false, false, 0}, 1, false, ""},
      {"no flag 2 with length", {"x", 12, 2, 1, 0, false, false, 5}, 1, false, ""},
      {"stated length too small", {std::string(500, 'z'), 12, 2, 1, 0, true, false, 10}, 0, true, ""},
      {"uncompressed over its bound", {"x", 12, 2, 1, 0, true, false, (4 << 20) + 1}, 2, false, ""},
      {"garbage as zlib", {"not zlib", 14, 2, 1, 0, false, false, 100}, 0, true, ""},
      {"payload of 100000", {big, 12, 2, 1, 0}, 0, false, big},
  };
  for (const ReplyCase& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<BYTE> payload;
    try {
      Decode(EncodeTestFrame(c.shape), payload);
      // Reached only if nothing was thrown, so it fails a case that expects an error; the handlers
      // below likewise fail a case that expects none.
      EXPECT_EQ(0, c.socketCode);
      EXPECT_FALSE(c.decompressError);
      EXPECT_EQ(c.payload, std::string(payload.begin(), payload.end()));
    } catch (const Qub::ExceptionSocket& e) {
      EXPECT_EQ(c.socketCode, e.m_code);
    } catch (const Qub::ExceptionDeCompress& e) {
      EXPECT_TRUE(c.decompressError) << e.m_code;
    }
  }
}

TEST(FrameDecoding, OversizedPayloadFailsBeforeItIsRead) {
  FrameShape shape{"", 12, 2, 1, 0};
  // One more than the 100000 bytes accepted above. Had the decoder tried to read the payload
  // first, Decode would have thrown 1, so the 2 shows that the length is checked before.
  shape.lengthOverride = 100001;
  std::vector<std::uint8_t> frame = EncodeTestFrame(shape);
  std::vector<BYTE> payload;
  try {
    Decode(frame, payload);  // the frame holds no payload bytes at all
    FAIL() << "no error";
  } catch (const Qub::ExceptionSocket& e) {
    EXPECT_EQ(2, e.m_code);
  }
}

TEST(TcpConnection, ExchangesOneFrameEachWay) {
  MasterPeer peer(0, [](const MasterRequest& r) {
    MasterAction a;
    // Compression adds flag 2 to the 8 given here, which is why the received flags are 10.
    a.reply = EncodeTestFrame({"echo:" + std::to_string(r.payload.size()), 8, 2, 1, 0, true});
    return a;
  });
  CTcpConnection connection(Loopback(), peer.port());
  ASSERT_TRUE(connection.Connect());
  const std::string text(3000, 'r');
  connection.Send(reinterpret_cast<const BYTE*>(text.data()), text.size(), 2, 8 | 2, 0);
  std::vector<BYTE> payload;
  connection.Receive(payload);
  ASSERT_EQ(1u, peer.requests().size());
  EXPECT_EQ("echo:" + std::to_string(peer.requests()[0].payload.size()), std::string(payload.begin(), payload.end()));
  EXPECT_LT(peer.requests()[0].payload.size(), 100u);  // 3000 equal bytes, compressed
  EXPECT_EQ(8u | 2u, connection.m_replyFlags);
  EXPECT_EQ(2, connection.m_replyType);
  ASSERT_EQ(1u, peer.requests().size());
  // The request went out compressed, with its digest and tail.
  MasterRequest request = peer.requests()[0];
  EXPECT_EQ(10u, request.flags);
  EXPECT_EQ(2, request.type);
  std::vector<BYTE> sent;
  // Requests and replies share one layout, so the reply decoder can also unpack the request and
  // check its digest and tail.
  Decode(std::vector<std::uint8_t>(request.raw.begin(), request.raw.end()), sent);
  EXPECT_EQ(text, std::string(sent.begin(), sent.end()));
}

// A socket system whose sends take at most 7 bytes at a time.
class TrickleSends : public platform::net::SocketSystem {
 public:
  ssize_t Send(int fd, const void* buffer, size_t length, int flags) override {
    ++calls;
    // The shortened count is returned, so the caller has to go on from there with the remaining
    // bytes.
    return SocketSystem::Send(fd, buffer, std::min<size_t>(length, 7), flags);
  }
  int calls = 0;
};

TEST(TcpConnection, PartialSendsAreContinued) {
  MasterPeer peer(0, [](const MasterRequest&) {
    MasterAction a;
    a.reply = EncodeTestFrame({"", 13, 8, 1, 174});
    return a;
  });
  TrickleSends trickle;
  // Replaces the shared socket system, so the default must be put back before trickle goes out of
  // scope; the inner block ends the connection before that.
  platform::net::SetSocketSystem(&trickle);
  {
    CTcpConnection connection(Loopback(), peer.port());
    ASSERT_TRUE(connection.Connect());
    const std::string text = "<msg id=\"789\" host=\"abc\"/>";
    connection.Send(reinterpret_cast<const BYTE*>(text.data()), text.size(), 8, 13, 174);
    std::vector<BYTE> payload;
    connection.Receive(payload);
    EXPECT_TRUE(payload.empty());
  }
  platform::net::SetSocketSystem(nullptr);
  // The frame is 12 + 4 + 26 = 42 bytes, which takes at least 6 sends of 7.
  EXPECT_GE(trickle.calls, 6);
  ASSERT_EQ(1u, peer.requests().size());
  EXPECT_EQ("<msg id=\"789\" host=\"abc\"/>", peer.requests()[0].payload);
}

TEST(TcpConnection, RefusedClosedAndSilentServers) {
  std::uint16_t closedPort;
  { kalvex::test::TcpServer s(0, [](int, int) {}); closedPort = s.port(); }
  {
    CTcpConnection refused(Loopback(), closedPort);
    EXPECT_FALSE(refused.Connect());
  }
  {
    // The server reads the request and hangs up: the receive fails with the
    // connection's error.
    MasterPeer closer(0, [](const MasterRequest&) {
      MasterAction a;
      a.hangUp = true;
      return a;
    });
    CTcpConnection connection(Loopback(), closer.port());
    ASSERT_TRUE(connection.Connect());
    connection.Send(nullptr, 0, 8, 13, 174);
    std::vector<BYTE> payload;
    try {
      connection.Receive(payload);
      FAIL() << "no error";
    } catch (const Qub::ExceptionSocket& e) {
      // A hang-up in place of a reply is reported as a connection reset, and the connection closes
      // its own socket, unlike in the silent case below.
      EXPECT_EQ(WSAECONNRESET, e.m_code);
    }
    EXPECT_EQ(INVALID_SOCKET, connection.m_socket);
  }
  MasterPeer silent(0, [](const MasterRequest&) {
    MasterAction a;
    a.silent = true;
    return a;
  });
  CTcpConnection connection(Loopback(), silent.port());
  ASSERT_TRUE(connection.Connect());
  connection.Send(nullptr, 0, 8, 13, 174);
  std::vector<BYTE> payload;
  auto start = std::chrono::steady_clock::now();
  try {
    connection.Receive(payload);
    FAIL() << "no error";
  } catch (const Qub::ExceptionSocket& e) {
    // Running out of time gives the same code 1 as a malformed reply, after a wait of about ten
    // seconds.
    EXPECT_EQ(1, e.m_code);
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(9900));
  EXPECT_LT(took, std::chrono::milliseconds(12000));
  EXPECT_NE(INVALID_SOCKET, connection.m_socket);  // left to its owner
}

}  // namespace
