// A UDP DNS category server on loopback for tests, and builders of DNS
// replies. The peer answers each query with what the test's script returns:
// a reply datagram (from its own socket or from another one), or nothing.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kalvex::test {

struct DnsQuery {
  std::vector<std::uint8_t> bytes;
  std::uint16_t id = 0;
  std::string name;  // dotted, as decoded from the question
  std::uint16_t type = 0;
};

struct DnsRecord {
  std::uint16_t type;
  std::string rdata;
};

// RDATA of an A record and of a TXT record with one character string.
std::string ARecord(int a, int b, int c, int d);
std::string TxtRecord(const std::string& text);

// A reply to `query`: its id, flags 0x8180, the question copied, then the
// records, each named by a compression pointer to the question's name.
std::vector<std::uint8_t> MakeDnsReply(const DnsQuery& query, const std::vector<DnsRecord>& records);

// Decodes the question of a query datagram (false when it is malformed).
bool DecodeDnsQuery(const std::vector<std::uint8_t>& bytes, DnsQuery& query);

struct DnsAction {
  std::vector<std::uint8_t> reply;  // empty: no answer
  bool fromOtherSocket = false;
};

class DnsPeer {
 public:
  using Script = std::function<DnsAction(const DnsQuery&)>;

  // Binds 127.0.0.1:port (0: ephemeral). Throws std::runtime_error when it
  // cannot.
  DnsPeer(std::uint16_t port, Script script);
  ~DnsPeer();
  DnsPeer(const DnsPeer&) = delete;
  DnsPeer& operator=(const DnsPeer&) = delete;

  std::uint16_t port() const { return m_port; }
  sockaddr_in address() const;
  std::vector<DnsQuery> queries() const;

 private:
  void Loop();

  Script m_script;
  int m_socket = -1;
  int m_other = -1;
  std::uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_lock;
  std::vector<DnsQuery> m_queries;
  std::thread m_thread;
};

}  // namespace kalvex::test
