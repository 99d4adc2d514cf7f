// The DNS category protocol: queries to a DNS category server over UDP, the
// reading of its answers into category ids or address octets, the category
// lookup of one name, the server test, host-name resolution and the reverse
// names of IPv4 addresses.
//
// Every function works on its own socket, event and buffers and may run on
// any number of threads at once. No exception leaves this file.
#pragma once

#include <string>
#include <vector>

#include "platform/com/atlstr.h"
#include "platform/net/winsock.h"

// One UDP socket with the address of the DNS server it talks to. Created by
// its user for one lookup, test or query; closed (shut down, then closed) by
// Close or the destructor.
struct DnsSocket {
  DnsSocket() = default;
  ~DnsSocket() { Close(); }
  DnsSocket(const DnsSocket&) = delete;
  DnsSocket& operator=(const DnsSocket&) = delete;

  // Opens the socket for `server` (its address) and `port`; false when the
  // socket cannot be created.
  bool Create(const SOCKADDR_IN& server, USHORT port);
  void Close();

  SOCKET m_socket = INVALID_SOCKET;
  SOCKADDR_IN m_server{};
};

// One answer record as the parser keeps it: TYPE and the data (the RDATA of
// an A record, the text of a TXT record, nothing otherwise).
struct DnsAnswerRecord {
  USHORT m_type = 0;
  std::string m_data;
};

enum class DnsQueryKind { Txt, A };

inline constexpr USHORT kDnsTypeA = 1;
inline constexpr USHORT kDnsTypeTxt = 16;
inline constexpr int kDnsReplySize = 512;
inline constexpr DWORD kDnsTxtTimeoutMs = 2000;

// Resolves `host` (IPv4) into `address` (port 0) and returns true; false
// leaves `address` as it was and the resolver's code as the last socket
// error.
bool ResolveHost(const CStringW& host, SOCKADDR_IN& address);

// Writes the query message for `name` into `buffer` (at least 512 bytes)
// and returns its length (name length + 18), or 0 when the name cannot be
// sent: empty, an empty label (".." or a leading or trailing dot), a label
// over 63 or a name over 253 characters, or a character that is no single
// byte (above U+00FF) or is zero.
int BuildDnsQuery(const CStringW& name, USHORT id, USHORT type, BYTE* buffer);

// A TXT query for `name` on `socket`, waiting 2000 ms for the reply; the
// answer's category ids are appended to `categories`. False for any failure
// (send, time-out, receive, a reply from another address or port or with
// another id, a reply that does not parse).
bool DnsQueryTxt(DnsSocket& socket, const CStringW& name, std::vector<int>& categories);

// An A query, waiting `timeoutMs`; the answer's address octets are appended
// to `octets`, four per A record.
bool DnsQueryA(DnsSocket& socket, const CStringW& name, std::vector<int>& octets, DWORD timeoutMs);

// Reads a reply of `length` bytes and hands its answer records to the
// extraction of `kind`. A reply without answers is a success with nothing
// appended. False, with nothing appended, when the header, the question
// section or an answer record runs past `length`, a name carries an invalid
// label type, or an A record's data is not exactly four bytes long.
bool ParseDnsAnswer(const BYTE* reply, int length, DnsQueryKind kind, std::vector<int>& out);

// The extractions: categories from A and TXT records (an A record whose
// first octet is not 127 stops it with false, leaving what was appended),
// address octets from A records.
bool ExtractCategories(const std::vector<DnsAnswerRecord>& records, std::vector<int>& categories);
bool ExtractAddressOctets(const std::vector<DnsAnswerRecord>& records, std::vector<int>& octets);

// Appends the category id that the octet stands for (0: nothing, 127: 0,
// 251: -5, 254: -2, 255: -1, others their value).
void MapCategoryOctet(std::vector<int>& categories, BYTE octet);

// The category lookup of one name on the DNS server at `server`:`port`,
// with its event-log reports. True when an answer was obtained; the ids are
// appended to `categories`.
bool QueryDnsCategories(const SOCKADDR_IN& server, USHORT port, const CStringW& name,
                        std::vector<int>& categories);

// Tests whether `host` is a DNS category server: 0 no, 1 it answers plain
// names, 2 names under the category zone suffix. `address` is zeroed, then
// holds the resolved address (port 0) when the host resolved.
DWORD TestCategoryDns(SOCKADDR_IN& address, const CStringW& host, USHORT port);

// The reverse name ("d.c.b.a.IN-ADDR.ARPA") of the IPv4 address that `host`
// denotes as inet_addr reads it (255.255.255.255 when it denotes none).
CStringW& ReverseLookupName(CStringW& result, const CStringW& host);
CStringW& ReverseLookupNameFromAddr(CStringW& result, const BYTE address[4]);
