// libFuzzer target: the DNS reply parser on arbitrary datagrams, both query
// kinds. The input is copied into a buffer of exactly its size, so that a
// read past the datagram is caught by the address sanitizer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "categorisation/dns_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kDnsReplySize) return 0;  // the client never reads more than one buffer
  std::vector<BYTE> reply(data, data + size);
  std::vector<int> out;
  ParseDnsAnswer(reply.data(), static_cast<int>(reply.size()), DnsQueryKind::Txt, out);
  out.clear();
  ParseDnsAnswer(reply.data(), static_cast<int>(reply.size()), DnsQueryKind::A, out);
  return 0;
}
