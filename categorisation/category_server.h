// The process-wide category-server state: which kind of categorisation
// server is in use and where the servers are, the server selection that
// probes them (on the first request and then on every 30th), the dispatch of
// one lookup to the selected client, the lifetime of the web-service and TCP
// client objects, and the two availability events that tell the product's
// other processes whether a server is reachable.
//
// Every function here may be called from any number of threads at once.
#pragma once

#include <atomic>
#include <vector>

#include "categorisation/tarn_msg_client.h"
#include "categorisation/tarn_soap_client.h"
#include "platform/com/atlstr.h"
#include "platform/net/winsock.h"
#include "support/reader_writer_lock.h"

inline constexpr const char16_t* kServerReachableEventName = u"Global\\333904BA-30D6-4c7f-932A-EA0575901911";
inline constexpr const char16_t* kServerUnreachableEventName = u"Global\\39B0093F-4989-4b72-AB6E-2837D52652F9";

struct ProxyEntry {
  CStringW m_host;
  DWORD m_port = 0;
};

// Lookup modes.
inline constexpr DWORD kModeNone = 0;
inline constexpr DWORD kModeDns = 1;
inline constexpr DWORD kModeServer = 2;

class CCategoryServerState {
 public:
  CCategoryServerState();
  // Deletes the clients that are still live.
  ~CCategoryServerState();
  CCategoryServerState(const CCategoryServerState&) = delete;
  CCategoryServerState& operator=(const CCategoryServerState&) = delete;

  // Guarded by m_stateLock:
  CStringW m_dnsServerHost;
  CStringW m_masterHost;
  DWORD m_masterPort = 0;
  DWORD m_dnsTestResult = 0;
  DWORD m_mode = kModeNone;
  SOCKADDR_IN m_dnsServerAddress{};
  SOCKADDR_IN m_masterServerAddress{};
  CStringW m_httpProxyHost;
  CStringW m_httpsProxyHost;
  DWORD m_httpProxyPort = 0;
  DWORD m_httpsProxyPort = 0;
  SOCKADDR_IN m_scratchAddress{};
  ProxyEntry m_httpProxy;
  ProxyEntry m_httpsProxy;
  Qub::ReaderWriterLock m_stateLock;

  std::atomic<LONG> m_selectionCounter{-1};
  Qub::ReaderWriterLock m_tcpClientLock;  // guards m_tcpClient and its use
  CTarnMsgClient* m_tcpClient = nullptr;
  Qub::ReaderWriterLock m_soapClientLock;  // guards m_soapClient and its use
  CTarnSoapClient* m_soapClient = nullptr;
  std::atomic<bool> m_soapFlag{false};
};

// The one state of the process, built on first use (thread-safe, exactly
// once) and destroyed at unload.
CCategoryServerState& GetCategoryServerState();

// Builds the state now: all empty, mode 0, counter -1, no clients, and the
// SOAP flag set when the HTTP library's major version is 7 or more.
void InitCategoryServerState();

// The server selection. Acts on the first call and then on every 30th
// (returns false at once on the others): stores the proxy settings, reads
// the server hosts and the master port from the registry, and tries, in
// this order, the DNS category server, the web service (while the SOAP flag
// is set) and the master server; then switches the availability events.
// True when a server was selected. When the registry stays busy (see
// Qub::ReadSettingsString) nothing changes, the events included, the next
// call selects, and the result is false.
bool SelectCategoryServer(const CStringW& httpProxyHost, DWORD httpProxyPort, const CStringW& httpsProxyHost,
                          DWORD httpsProxyPort);

// Asks the selected server for the categories of `host` (a host name, or the
// reverse name of an IPv4 host). True when an answer was obtained; the DNS
// client appends to `categories`, the TCP and web-service clients replace
// its content. False when there is no answer (the list may then hold what a
// DNS answer appended before it failed); with no server selected, a
// selection is requested. Waits at most 5000 ms for the state lock.
bool LookupUrlCategories(const CStringW& host, std::vector<int>& categories);

// Resolves the stored DNS server host into the DNS server address.
bool ResolveDnsServer();

// Deletes the live client (the web-service client while the SOAP flag is
// set, else the TCP client); with `lock` under that client's lock held
// exclusively. The next lookup builds a new one.
void ResetCategoryClient(bool lock);

// The process-wide handles of the two availability events, created by the
// filtering objects' initialisation. The selection switches them only while
// they are set. Before closing the handles, set them back to null.
void SetAvailabilityEvents(HANDLE reachable, HANDLE unreachable);

namespace categorisation::testing {
// Puts the state back as InitCategoryServerState leaves it (clients deleted).
// Tests only; no other thread may use the state meanwhile.
void ResetCategoryServerState();
}  // namespace categorisation::testing
