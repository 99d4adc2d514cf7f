#include "platform/net/winsock.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/net/socket_system.h"

namespace net = platform::net;

namespace {

struct AddressCase {
  const char* text;
  const char* expected;  // dotted quad, or null for INADDR_NONE
};

TEST(InetAddr, ReadsTheWindowsGrammar) {
  constexpr AddressCase kCases[] = {
      {"192.168.0.1", "192.168.0.1"},
      {"10.1", "10.0.0.1"},
      {"123", "0.0.0.123"},
      {"1.2.3", "1.2.0.3"},
      {"1.2.65535", "1.2.255.255"},
      {"1.16777215", "1.255.255.255"},
      {"4294967294", "255.255.255.254"},
      {"0x7f.1", "127.0.0.1"},
      {"0X7F.0.0.01", "127.0.0.1"},
      {"010.0.0.1", "8.0.0.1"},
      {"0", "0.0.0.0"},
      {"0.0.0.0", "0.0.0.0"},
      {"", nullptr},
      {"abc", nullptr},
      {"1.2.3.4.5", nullptr},
      {"256.1.1.1", nullptr},
      {"1.2.256.0", nullptr},
      {"1.2.65536", nullptr},
      {"4294967296", nullptr},
      {"1..2", nullptr},
      {"1.2.3.", nullptr},
      {".1.2.3", nullptr},
      {"08", nullptr},
      {"0x", nullptr},
      {"0xg", nullptr},
      {"-1", nullptr},
      {"1.2.3.4 ", nullptr},
      {"255.255.255.255", nullptr},
  };
  for (const AddressCase& c : kCases) {
    SCOPED_TRACE(c.text);
    std::uint32_t expected = INADDR_NONE;
    if (c.expected != nullptr) {
      ASSERT_EQ(1, ::inet_pton(AF_INET, c.expected, &expected));
    }
    EXPECT_EQ(expected, net::inet_addr(c.text));
  }
  EXPECT_EQ(INADDR_NONE, net::inet_addr(nullptr));
}

TEST(SocketErrors, MapErrnoToWsaCodes) {
  struct Case {
    int errnoValue;
    int wsa;
  };
  constexpr Case kCases[] = {
      {EWOULDBLOCK, 10035}, {EINPROGRESS, 10036},  {ECONNREFUSED, 10061}, {ETIMEDOUT, 10060},
      {ECONNRESET, 10054},  {EPIPE, 10054},        {ENOTCONN, 10057},     {EADDRINUSE, 10048},
      {EMSGSIZE, 10040},    {EHOSTUNREACH, 10065}, {ENETUNREACH, 10051},  {EINVAL, 10022},
      {EACCES, 10013},      {EBADF, 10038},        {ENOMEM, 8},           {EDOM, 10107},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.errnoValue);
    EXPECT_EQ(c.wsa, net::MapErrno(c.errnoValue));
  }
  EXPECT_EQ(WSAHOST_NOT_FOUND, net::MapResolverError(EAI_NONAME, 0));
  EXPECT_EQ(WSATRY_AGAIN, net::MapResolverError(EAI_AGAIN, 0));
  EXPECT_EQ(WSAECONNREFUSED, net::MapResolverError(EAI_SYSTEM, ECONNREFUSED));
}

// A UDP socket of the test side, bound to an ephemeral loopback port.
struct UdpPeer {
  UdpPeer() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  }
  ~UdpPeer() { ::close(fd); }
  int fd;
  sockaddr_in address{};
};

TEST(EventSelect, WaitsForADatagramAndTimesOut) {
  UdpPeer peer;
  SOCKET s = net::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  ASSERT_NE(INVALID_SOCKET, s);
  WSAEVENT event = net::WSACreateEvent();
  ASSERT_NE(WSA_INVALID_EVENT, event);
  ASSERT_EQ(0, net::WSAEventSelect(s, event, FD_READ));

  // Nothing to read yet: the wait times out after about its time-out, and a
  // recv on the now non-blocking socket would block.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WSA_WAIT_TIMEOUT, net::WSAWaitForMultipleEvents(1, &event, FALSE, 200, FALSE));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(190));
  EXPECT_LT(waited, std::chrono::milliseconds(1500));

  ASSERT_EQ(5, net::sendto(s, "hello", 5, 0, reinterpret_cast<SOCKADDR*>(&peer.address),
                           sizeof peer.address));
  char buffer[16];
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;
  ASSERT_EQ(5, ::recvfrom(peer.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                          &fromLength));
  ASSERT_EQ(3, ::sendto(peer.fd, "abc", 3, 0, reinterpret_cast<sockaddr*>(&from), fromLength));

  EXPECT_EQ(WSA_WAIT_EVENT_0, net::WSAWaitForMultipleEvents(1, &event, FALSE, 2000, FALSE));
  sockaddr_in source{};
  int sourceLength = sizeof source;
  ASSERT_EQ(3, net::recvfrom(s, buffer, sizeof buffer, 0, reinterpret_cast<SOCKADDR*>(&source),
                             &sourceLength));
  EXPECT_EQ(std::string("abc"), std::string(buffer, 3));
  EXPECT_EQ(peer.address.sin_port, source.sin_port);
  EXPECT_EQ(peer.address.sin_addr.s_addr, source.sin_addr.s_addr);

  EXPECT_EQ(SOCKET_ERROR, net::recv(s, buffer, sizeof buffer, 0));
  EXPECT_EQ(WSAEWOULDBLOCK, net::WSAGetLastError());

  // A datagram larger than the buffer is refused, not cut.
  std::string big(600, 'x');
  ASSERT_EQ(600, ::sendto(peer.fd, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&from),
                          fromLength));
  ASSERT_EQ(WSA_WAIT_EVENT_0, net::WSAWaitForMultipleEvents(1, &event, FALSE, 2000, FALSE));
  char small[512];
  EXPECT_EQ(SOCKET_ERROR, net::recvfrom(s, small, sizeof small, 0, nullptr, nullptr));
  EXPECT_EQ(WSAEMSGSIZE, net::WSAGetLastError());

  EXPECT_TRUE(net::WSACloseEvent(event));
  net::shutdown(s, SD_BOTH);  // an unconnected datagram socket may refuse it
  EXPECT_EQ(0, net::closesocket(s));
  EXPECT_EQ(SOCKET_ERROR, net::closesocket(INVALID_SOCKET));
  EXPECT_EQ(WSAENOTSOCK, net::WSAGetLastError());
}

TEST(EventSelect, SetAndResetEventWithoutSocket) {
  WSAEVENT event = net::WSACreateEvent();
  EXPECT_EQ(WSA_WAIT_TIMEOUT, net::WSAWaitForMultipleEvents(1, &event, FALSE, 0, FALSE));
  EXPECT_TRUE(net::WSASetEvent(event));
  EXPECT_EQ(WSA_WAIT_EVENT_0, net::WSAWaitForMultipleEvents(1, &event, FALSE, 0, FALSE));
  // Manual reset: still signalled until reset.
  EXPECT_EQ(WSA_WAIT_EVENT_0, net::WSAWaitForMultipleEvents(1, &event, FALSE, 0, FALSE));
  EXPECT_TRUE(net::WSAResetEvent(event));
  EXPECT_EQ(WSA_WAIT_TIMEOUT, net::WSAWaitForMultipleEvents(1, &event, FALSE, 0, FALSE));
  EXPECT_EQ(WSA_WAIT_FAILED, net::WSAWaitForMultipleEvents(1, &event, TRUE, 0, FALSE));
  net::WSACloseEvent(event);
}

TEST(Connect, NonBlockingConnectSignalsCompletion) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, ::listen(listener, 4));
  socklen_t length = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);

  SOCKET s = net::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  WSAEVENT event = net::WSACreateEvent();
  ASSERT_EQ(0, net::WSAEventSelect(s, event, FD_CONNECT));
  int rc = net::connect(s, reinterpret_cast<SOCKADDR*>(&a), sizeof a);
  if (rc == SOCKET_ERROR) {
    EXPECT_EQ(WSAEWOULDBLOCK, net::WSAGetLastError());
    EXPECT_EQ(WSA_WAIT_EVENT_0, net::WSAWaitForMultipleEvents(1, &event, FALSE, 3000, FALSE));
  }
  EXPECT_EQ(0, net::GetPendingSocketError(s));
  int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(4, net::send(s, "ping", 4, 0));
  char buffer[8];
  EXPECT_EQ(4, ::recv(accepted, buffer, sizeof buffer, 0));
  ::close(accepted);
  // The peer closed: the socket becomes readable and recv gives 0.
  ASSERT_EQ(0, net::WSAEventSelect(s, event, FD_READ));
  EXPECT_EQ(WSA_WAIT_EVENT_0, net::WSAWaitForMultipleEvents(1, &event, FALSE, 3000, FALSE));
  EXPECT_EQ(0, net::recv(s, buffer, sizeof buffer, 0));
  net::WSACloseEvent(event);
  net::closesocket(s);

  // Nobody listens any more: the connect completes with WSAECONNREFUSED.
  ::close(listener);
  s = net::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  event = net::WSACreateEvent();
  ASSERT_EQ(0, net::WSAEventSelect(s, event, FD_CONNECT));
  rc = net::connect(s, reinterpret_cast<SOCKADDR*>(&a), sizeof a);
  if (rc == SOCKET_ERROR && net::WSAGetLastError() == WSAEWOULDBLOCK) {
    EXPECT_EQ(WSA_WAIT_EVENT_0, net::WSAWaitForMultipleEvents(1, &event, FALSE, 3000, FALSE));
    EXPECT_EQ(WSAECONNREFUSED, net::GetPendingSocketError(s));
  } else {
    EXPECT_EQ(WSAECONNREFUSED, net::WSAGetLastError());
  }
  net::WSACloseEvent(event);
  net::closesocket(s);
}

TEST(Resolve, NumericAndLocalNames) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  PADDRINFOA result = nullptr;
  ASSERT_EQ(0, net::getaddrinfo("127.0.0.9", nullptr, &hints, &result));
  ASSERT_NE(nullptr, result);
  auto* address = reinterpret_cast<sockaddr_in*>(result->ai_addr);
  EXPECT_EQ(net::inet_addr("127.0.0.9"), address->sin_addr.s_addr);
  EXPECT_EQ(0, address->sin_port);
  net::freeaddrinfo(result);

  // A malformed request is refused locally and leaves its code as the last
  // error; no name server is asked.
  hints.ai_flags = AI_NUMERICHOST;
  result = nullptr;
  int rc = net::getaddrinfo("not-a-number", nullptr, &hints, &result);
  EXPECT_EQ(WSAHOST_NOT_FOUND, rc);
  EXPECT_EQ(WSAHOST_NOT_FOUND, net::WSAGetLastError());
}

// A socket system that accepts at most `limit` bytes per send.
class ShortSends : public net::SocketSystem {
 public:
  explicit ShortSends(size_t limit) : m_limit(limit) {}
  ssize_t Send(int fd, const void* buffer, size_t length, int flags) override {
    return SocketSystem::Send(fd, buffer, std::min(length, m_limit), flags);
  }

 private:
  size_t m_limit;
};

TEST(SocketSystemSeam, ATestSystemSeesEverySend) {
  int pair[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
  ShortSends shortSends(3);
  EXPECT_EQ(nullptr, net::SetSocketSystem(&shortSends));
  EXPECT_EQ(3, net::send(static_cast<SOCKET>(pair[0]), "abcdef", 6, 0));
  EXPECT_EQ(&shortSends, net::SetSocketSystem(nullptr));
  EXPECT_EQ(6, net::send(static_cast<SOCKET>(pair[0]), "abcdef", 6, 0));
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
