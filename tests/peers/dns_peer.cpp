/*
 * Runs a scripted DNS responder on one background thread and builds the datagrams it sends. Each
 * datagram that decodes is first recorded under the lock, then passed to the script, whose reply
 * bytes go back to the sender unchanged. A script usually gets those bytes from MakeDnsReply,
 * which reuses the id and question kept in the decoded query. The recorded list is shared with the
 * test's thread, so queries() hands out a copy.
 */
#include "tests/peers/dns_peer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace kalvex::test {
namespace {

// DNS integers are big-endian: 0x8180 goes out as 0x81, then 0x80.
void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

int BindUdp(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind UDP port " + std::to_string(port));
  }
  return fd;
}

}  // namespace

std::string ARecord(int a, int b, int c, int d) {
  return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
}

// A TXT character string starts with a single length byte, so "abc" becomes 3, 'a', 'b', 'c' and
// the text can hold at most 255 bytes.
std::string TxtRecord(const std::string& text) { return std::string(1, static_cast<char>(text.size())) + text; }

bool DecodeDnsQuery(const std::vector<std::uint8_t>& bytes, DnsQuery& query) {
  // The least possible query is a 12-byte header, the root name's zero byte, and two bytes each
  // for type and class.
  if (bytes.size() < 17) return false;
  query.bytes = bytes;
  query.id = static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
  size_t pos = 12;
  query.name.clear();
  // Each label is a length byte and that many characters: 1 'a' 2 'b' 'c' 0 decodes to "a.bc", and
  // pos stops on the zero byte.
  while (pos < bytes.size() && bytes[pos] != 0) {
    size_t n = bytes[pos];
    if (pos + 1 + n > bytes.size()) return false;
    if (!query.name.empty()) query.name += '.';
    query.name.append(reinterpret_cast<const char*>(&bytes[pos + 1]), n);
    pos += 1 + n;
  }
  if (pos + 5 > bytes.size()) return false;
  query.type = static_cast<std::uint16_t>((bytes[pos + 1] << 8) | bytes[pos + 2]);
  return true;
}

std::vector<std::uint8_t> MakeDnsReply(const DnsQuery& query, const std::vector<DnsRecord>& records) {
  std::vector<std::uint8_t> out;
  Put16(out, query.id);
  Put16(out, 0x8180);
  Put16(out, 1);
  Put16(out, static_cast<std::uint16_t>(records.size()));
  Put16(out, 0);
  Put16(out, 0);
  // The question as it was asked.
  out.insert(out.end(), query.bytes.begin() + 12, query.bytes.end());
  for (const DnsRecord& r : records) {
    // Compression pointer: the top two bits mark it and the rest is offset 12, where the
    // question's name starts right after the header.
    Put16(out, 0xC00C);
    Put16(out, r.type);
    Put16(out, 1);
    // The time to live is 32 bits wide, written as a high half of 0 and a low half of 60 seconds.
    Put16(out, 0);
    Put16(out, 60);
    Put16(out, static_cast<std::uint16_t>(r.rdata.size()));
    out.insert(out.end(), r.rdata.begin(), r.rdata.end());
  }
  return out;
}

DnsPeer::DnsPeer(std::uint16_t port, Script script) : m_script(std::move(script)) {
  m_socket = BindUdp(port);
  m_other = BindUdp(0);
  sockaddr_in a{};
  socklen_t length = sizeof a;
  ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&a), &length);
  m_port = ntohs(a.sin_port);
  // Started last, because Loop uses both sockets and the script at once.
  m_thread = std::thread([this] { Loop(); });
}

DnsPeer::~DnsPeer() {
  m_stop = true;
  // Joining before the sockets are closed keeps Loop off closed descriptors; an idle Loop sees
  // m_stop within the 50 ms poll timeout.
  m_thread.join();
  ::close(m_socket);
  ::close(m_other);
}

sockaddr_in DnsPeer::address() const {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(m_port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

std::vector<DnsQuery> DnsPeer::queries() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_queries;
}

void DnsPeer::Loop() {
  while (!m_stop) {
    pollfd p{m_socket, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    std::vector<std::uint8_t> buffer(2048);
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ssize_t n = ::recvfrom(m_socket, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n <= 0) continue;
    buffer.resize(static_cast<size_t>(n));
    DnsQuery query;
    if (!DecodeDnsQuery(buffer, query)) continue;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_queries.push_back(query);
    }
    // Called without the lock, so a script may itself call queries(), which already includes this
    // query.
    DnsAction action = m_script(query);
    if (action.reply.empty()) continue;
    ::sendto(action.fromOtherSocket ? m_other : m_socket, action.reply.data(), action.reply.size(), 0,
             reinterpret_cast<sockaddr*>(&from), fromLength);
  }
}

}  // namespace kalvex::test
