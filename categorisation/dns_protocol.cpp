/*
 * Asks a DNS server over UDP about a name and turns the reply into category numbers, raw address
 * octets or a verdict on how the server wants names written. A query goes through Exchange, which
 * encodes it, sends it and accepts one matching datagram; ParseDnsAnswer then collects the A and
 * TXT records and passes them to the extractor for the query kind. The socket must have been
 * created first, since Exchange fails on an invalid one. Results are appended to the caller's
 * vector, which is not cleared, so a caller that reuses one empties it between queries.
 */
#include "categorisation/dns_protocol.h"

#include <sys/random.h>

#include <cstring>

#include "categorisation/endpoints.h"
#include "categorisation/process_event_log.h"
#include "platform/com/unicode.h"

namespace net = platform::net;

namespace {

USHORT NewQueryId() {
  USHORT id = 0;
  // Unpredictable ids make a forged answer from another host harder to
  // slip in; fall back to the clock only when the kernel refuses.
  if (::getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) {
    id = static_cast<USHORT>(reinterpret_cast<std::uintptr_t>(&id) ^ static_cast<USHORT>(::time(nullptr)));
  }
  return id;
}

// DNS puts the high byte first: the bytes 01 00 read as 256. The caller must have checked that two
// bytes are there.
USHORT ReadU16(const BYTE* p) { return static_cast<USHORT>((p[0] << 8) | p[1]); }

void WriteU16(BYTE* p, USHORT v) {
  p[0] = static_cast<BYTE>(v >> 8);
  p[1] = static_cast<BYTE>(v & 0xFF);
}

// Moves `pos` past the name that starts there; false when it runs past
// `length` or holds a label type other than a length or a pointer.
bool SkipName(const BYTE* reply, int length, int& pos) {
  // Each pass moves forward or returns, so the loop ends on any input. For the bytes 3 'w' 'w' 'w'
  // 0 at offset 12, pos goes to 16 and then 17.
  while (true) {
    if (pos >= length) return false;
    BYTE b = reply[pos];
    // Both top bits set mark a two-byte compression pointer, which ends the name. Its target is
    // not followed, so pointers that form a circle cannot trap the loop.
    if (b >= 192) {
      if (pos + 2 > length) return false;
      pos += 2;
      return true;
    }
    if (b == 0) {
      pos += 1;
      return true;
    }
    if (b > 63) return false;
    // This may carry pos past the end of the reply; the check at the top of the next pass catches
    // that before anything is read.
    pos += 1 + b;
  }
}

// The value of a TXT piece as atoi reads it, kept to its low 8 bits; the
// arithmetic wraps instead of overflowing.
int PieceValue(const std::string& piece) {
  size_t i = 0;
  while (i < piece.size() && (piece[i] == ' ' || (piece[i] >= '\t' && piece[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) negative = piece[i++] == '-';
  std::uint32_t value = 0;
  while (i < piece.size() && piece[i] >= '0' && piece[i] <= '9') {
    value = value * 10u + static_cast<std::uint32_t>(piece[i++] - '0');
  }
  if (negative) value = 0u - value;
  // The mask makes each result 0 to 255, also for signed or large input: "-5" gives 251 and "300"
  // gives 44. A piece without digits gives 0.
  return static_cast<int>(value & 0xFFu);
}

// Sends one query of `type` for `name` and reads the reply into `reply`;
// returns its length, or -1 for any failure of the exchange.
int Exchange(DnsSocket& socket, const CStringW& name, USHORT type, DWORD timeoutMs,
             BYTE (&reply)[kDnsReplySize]) {
  if (socket.m_socket == INVALID_SOCKET) return -1;
  BYTE query[kDnsReplySize];
  USHORT id = NewQueryId();
  int length = BuildDnsQuery(name, id, type, query);
  if (length == 0) return -1;
  WSAEVENT event = net::WSACreateEvent();
  if (event == WSA_INVALID_EVENT) return -1;
  // Closes the event on each of the returns below.
  struct EventCloser {
    WSAEVENT e;
    ~EventCloser() { net::WSACloseEvent(e); }
  } closer{event};
  // The event is tied to the socket before the query is sent, so that a quick reply is signalled
  // too.
  if (net::WSAEventSelect(socket.m_socket, event, FD_READ) != 0) return -1;
  if (net::sendto(socket.m_socket, reinterpret_cast<const char*>(query), length, 0,
                  reinterpret_cast<const SOCKADDR*>(&socket.m_server), sizeof socket.m_server) == SOCKET_ERROR) {
    return -1;
  }
  if (net::WSAWaitForMultipleEvents(1, &event, FALSE, timeoutMs, FALSE) != WSA_WAIT_EVENT_0) return -1;
  SOCKADDR_IN from{};
  int fromLength = sizeof from;
  int got = net::recvfrom(socket.m_socket, reinterpret_cast<char*>(reply), kDnsReplySize, 0,
                          reinterpret_cast<SOCKADDR*>(&from), &fromLength);
  if (got == SOCKET_ERROR || got <= 0) return -1;
  // Only a datagram from the queried address and port counts. Both sides are in network byte
  // order, so they compare without conversion.
  if (fromLength != static_cast<int>(sizeof from) || from.sin_family != AF_INET ||
      from.sin_addr.s_addr != socket.m_server.sin_addr.s_addr || from.sin_port != socket.m_server.sin_port) {
    return -1;
  }
  // The length test protects the read of the id; the rest of the header is checked by
  // ParseDnsAnswer.
  if (got < 2 || ReadU16(reply) != id) return -1;
  return got;
}

}  // namespace

// Takes only the IP address from `server`; the port comes from the argument in host byte order,
// because ResolveHost leaves sin_port at 0. Closing first keeps a repeated call from leaking the
// earlier socket.
bool DnsSocket::Create(const SOCKADDR_IN& server, USHORT port) {
  Close();
  m_server = SOCKADDR_IN{};
  m_server.sin_family = AF_INET;
  m_server.sin_addr = server.sin_addr;
  m_server.sin_port = htons(port);
  m_socket = net::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  return m_socket != INVALID_SOCKET;
}

void DnsSocket::Close() {
  if (m_socket == INVALID_SOCKET) return;
  net::shutdown(m_socket, SD_BOTH);
  net::closesocket(m_socket);
  m_socket = INVALID_SOCKET;
}

// Takes the first IPv4 result. `address` is written only on success, and ResolveDnsServer relies
// on that to keep the previous address when the lookup fails.
bool ResolveHost(const CStringW& host, SOCKADDR_IN& address) {
  std::string narrow = platform::com::Utf16ToUtf8(std::u16string_view(host));
  ADDRINFOA hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  PADDRINFOA result = nullptr;
  if (net::getaddrinfo(narrow.c_str(), nullptr, &hints, &result) != 0) return false;
  bool found = false;
  for (PADDRINFOA p = result; p != nullptr; p = p->ai_next) {
    if (p->ai_family == AF_INET && p->ai_addr != nullptr && p->ai_addrlen >= sizeof(SOCKADDR_IN)) {
      std::memcpy(&address, p->ai_addr, sizeof address);
      address.sin_port = 0;
      found = true;
      break;
    }
  }
  net::freeaddrinfo(result);
  return found;
}

// Returns the query's length, or 0 for a name that cannot be encoded. A name of n characters needs
// n + 18 bytes (12 header, n + 2 name, 4 type and class), so the buffer must hold 271 bytes for
// the longest name of 253. "ab.c" becomes 2 a b 1 c 0 and gives 22 bytes in total.
int BuildDnsQuery(const CStringW& name, USHORT id, USHORT type, BYTE* buffer) {
  const size_t n = name.size();
  if (n == 0 || n > 253) return 0;
  std::memset(buffer, 0, 12);
  WriteU16(buffer, id);
  // Sets just the recursion-desired flag.
  WriteU16(buffer + 2, 0x0100);
  WriteU16(buffer + 4, 1);
  // Labels: each part as its length byte and its characters.
  size_t out = 12;
  size_t labelStart = 0;
  // Runs one step past the last character, so that the end of the name closes the final label as a
  // dot would.
  for (size_t i = 0; i <= n; ++i) {
    if (i < n && name[i] != u'.') {
      if (name[i] == 0 || name[i] > 0xFF) return 0;
      continue;
    }
    size_t labelLength = i - labelStart;
    // Empty labels are refused, so a leading, doubled or trailing dot makes the whole name
    // invalid.
    if (labelLength == 0 || labelLength > 63) return 0;
    buffer[out++] = static_cast<BYTE>(labelLength);
    for (size_t k = labelStart; k < i; ++k) buffer[out++] = static_cast<BYTE>(name[k] & 0xFF);
    labelStart = i + 1;
  }
  buffer[out++] = 0;
  WriteU16(buffer + out, type);
  WriteU16(buffer + out + 2, 1);
  out += 4;
  return static_cast<int>(out);
}

bool ParseDnsAnswer(const BYTE* reply, int length, DnsQueryKind kind, std::vector<int>& out) {
  if (reply == nullptr || length < 12) return false;
  const int questions = ReadU16(reply + 4);
  const int answers = ReadU16(reply + 6);
  // A reply without answers is a success that leaves `out` untouched; callers that need data must
  // check for it.
  if (answers == 0) return true;
  int pos = 12;
  for (int q = 0; q < questions; ++q) {
    if (!SkipName(reply, length, pos) || pos + 4 > length) return false;
    pos += 4;
  }
  std::vector<DnsAnswerRecord> records;
  for (int a = 0; a < answers; ++a) {
    // The ten bytes after the name are type, class, a four-byte time to live and the data length,
    // which is why the length is read at offset 8.
    if (pos >= length || !SkipName(reply, length, pos) || pos + 10 > length) return false;
    USHORT type = ReadU16(reply + pos);
    int rdLength = ReadU16(reply + pos + 8);
    pos += 10;
    if (pos + rdLength > length) return false;
    const BYTE* rdata = reply + pos;
    // Advancing before the type is looked at lets records of other types be skipped.
    pos += rdLength;
    if (type == kDnsTypeA) {
      if (rdLength != 4) return false;
      records.push_back({type, std::string(reinterpret_cast<const char*>(rdata), 4)});
    } else if (type == kDnsTypeTxt) {
      std::string text;
      // The first data byte is the length of the TXT string, not text. A record with nothing after
      // it is kept as an empty text, which ExtractCategories turns into one category 0.
      if (rdLength > 1) text.assign(reinterpret_cast<const char*>(rdata) + 1, static_cast<size_t>(rdLength - 1));
      records.push_back({type, std::move(text)});
    }
  }
  return kind == DnsQueryKind::Txt ? ExtractCategories(records, out) : ExtractAddressOctets(records, out);
}

bool ExtractCategories(const std::vector<DnsAnswerRecord>& records, std::vector<int>& categories) {
  for (const DnsAnswerRecord& r : records) {
    if (r.m_type == kDnsTypeA) {
      if (r.m_data.size() != 4 || static_cast<BYTE>(r.m_data[0]) != 127) return false;
      for (int i = 1; i < 4; ++i) MapCategoryOctet(categories, static_cast<BYTE>(r.m_data[i]));
    } else if (r.m_type == kDnsTypeTxt) {
      size_t start = 0;
      while (true) {
        size_t comma = r.m_data.find(',', start);
        categories.push_back(PieceValue(r.m_data.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
  }
  return true;
}

// Skips whatever is not a four-byte A record and still returns true, so the caller has to check
// how many octets arrived.
bool ExtractAddressOctets(const std::vector<DnsAnswerRecord>& records, std::vector<int>& octets) {
  for (const DnsAnswerRecord& r : records) {
    if (r.m_type != kDnsTypeA || r.m_data.size() != 4) continue;
    for (char c : r.m_data) octets.push_back(static_cast<BYTE>(c));
  }
  return true;
}

// 0 stands for an unused position and adds nothing, so category 0 is sent as 127. The octets 251,
// 254 and 255 become the negative numbers they are as signed bytes; 252 and 253 pass unchanged.
void MapCategoryOctet(std::vector<int>& categories, BYTE octet) {
  switch (octet) {
    case 0: return;
    case 127: categories.push_back(0); return;
    case 251: categories.push_back(-5); return;
    case 254: categories.push_back(-2); return;
    case 255: categories.push_back(-1); return;
    default: categories.push_back(octet); return;
  }
}

bool DnsQueryTxt(DnsSocket& socket, const CStringW& name, std::vector<int>& categories) {
  BYTE reply[kDnsReplySize];
  int length = Exchange(socket, name, kDnsTypeTxt, kDnsTxtTimeoutMs, reply);
  return length > 0 && ParseDnsAnswer(reply, length, DnsQueryKind::Txt, categories);
}

bool DnsQueryA(DnsSocket& socket, const CStringW& name, std::vector<int>& octets, DWORD timeoutMs) {
  BYTE reply[kDnsReplySize];
  int length = Exchange(socket, name, kDnsTypeA, timeoutMs, reply);
  return length > 0 && ParseDnsAnswer(reply, length, DnsQueryKind::A, octets);
}

bool QueryDnsCategories(const SOCKADDR_IN& server, USHORT port, const CStringW& name,
                        std::vector<int>& categories) {
  using categorisation::ReportToProcessEventLog;
  ReportToProcessEventLog(Qub::CEventLogRecord(u"Обработка ссылки <?> на DNS началась", name,
                                               EVENTLOG_INFORMATION_TYPE, Qub::GetProcessUserSid()));
  DnsSocket socket;
  if (!socket.Create(server, port)) return false;
  if (DnsQueryTxt(socket, name, categories)) {
    ReportToProcessEventLog(Qub::CEventLogRecord(u"Обработка ссылки <?> на DNS завершилась успешно", name,
                                                 EVENTLOG_SUCCESS, Qub::GetProcessUserSid()));
    return true;
  }
  ReportToProcessEventLog(Qub::CEventLogRecord(u"Сбой при обращении к ДНС. Запрос на DNS не был отправлен.",
                                               EVENTLOG_ERROR_TYPE, false, Qub::GetProcessUserSid()));
  return false;
}

// Returns 1 when the server answers the bare test name, 2 when it answers only with the zone
// suffix, and 0 otherwise. LookupUrlCategories adds the suffix to host names when the stored
// result is 2. The selection calls this with the state lock held exclusively, so both 2000 ms
// waits can hold up lookups.
DWORD TestCategoryDns(SOCKADDR_IN& address, const CStringW& host, USHORT port) {
  address = SOCKADDR_IN{};
  if (!ResolveHost(host, address)) return 0;
  DnsSocket socket;
  if (!socket.Create(address, port)) return 0;
  auto answersTest = [](const std::vector<int>& octets) {
    // Needed because a reply without answers also counts as a successful query.
    if (octets.size() < 4) return false;
    for (int i = 0; i < 4; ++i) {
      if (octets[static_cast<size_t>(i)] != categorisation::kExpectedTestAddress[i]) return false;
    }
    return true;
  };
  std::vector<int> octets;
  if (DnsQueryA(socket, u"test-category", octets, 2000) && answersTest(octets)) return 1;
  // The second query appends, so octets left from the first would be the ones compared.
  octets.clear();
  CStringW zoneName = CStringW(u"test-category") + categorisation::kCategoryZoneSuffix;
  if (DnsQueryA(socket, zoneName, octets, 2000) && answersTest(octets)) return 2;
  return 0;
}

CStringW& ReverseLookupName(CStringW& result, const CStringW& host) {
  std::string narrow = platform::com::Utf16ToUtf8(std::u16string_view(host));
  std::uint32_t address = net::inet_addr(narrow.c_str());
  BYTE bytes[4];
  // inet_addr gives network byte order, so the bytes in memory follow the order in which the
  // address is written.
  std::memcpy(bytes, &address, 4);
  return ReverseLookupNameFromAddr(result, bytes);
}

CStringW& ReverseLookupNameFromAddr(CStringW& result, const BYTE address[4]) {
  result.Format("%u.%u.%u.%u.IN-ADDR.ARPA", address[3], address[2], address[1], address[0]);
  return result;
}
