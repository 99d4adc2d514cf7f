/*
 * Finds out which client version is on offer, trying the web service first and DNS second.
 * QueryUpdateInfo copies the proxy settings from the shared server state under its read lock, then
 * runs the SOAP query with the lock released. If that fails, the state's DNS test result chooses
 * the record name to query. The SOAP answer carries the link as text, while the DNS answer is only
 * numbers, from which the version is put together and the link built.
 */
#include "categorisation/update_check.h"

#include <cstdio>

#include "categorisation/category_server.h"
#include "categorisation/dns_protocol.h"
#include "categorisation/endpoints.h"
#include "categorisation/http_connection.h"
#include "categorisation/text_numbers.h"
#include "platform/xml/msxml.h"
#include "support/conversions.h"
#include "support/exceptions.h"

namespace {

constexpr USHORT kDnsPort = 53;
constexpr DWORD kDnsAnswerTimeoutMs = 5000;
constexpr DWORD kStateLockTimeoutMs = 5000;
constexpr int kClientType = 11;

std::u16string Text(const _bstr_t& b) {
  const OLECHAR* p = b;
  return p == nullptr ? std::u16string() : std::u16string(p, b.length());
}

}  // namespace

// The version is written without leading zeros: 0x02000105 gives a file name ending in
// "_2000105.msi".
CStringW BuildUpdateLink(DWORD version) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(version));
  return CStringW(u"http://") + categorisation::kUpdateHost + u"/download/" + u"NorvaneHomeSetup" + u"_" +
         CStringW(std::u16string(hex, hex + std::char_traits<char>::length(hex))) + u".msi";
}

// Fields are written one after another, so a missing element returns false with the earlier ones
// already changed. Only the first UpdateInfo element is read.
bool ParseGetUpdatesResponse(const CStringW& answer, UpdateInfo& info) {
  try {
    MSXML2::IXMLDOMDocument2Ptr doc(MSXML2::CLSID_DOMDocument30);
    doc->Putasync(VARIANT_FALSE);
    if (doc->loadXML(answer.c_str()) != VARIANT_TRUE) return false;
    MSXML2::IXMLDOMNodePtr result = doc->selectSingleNode(u"/s:Envelope/s:Body/GetUpdatesResponse/GetUpdatesResult");
    if (result == nullptr || Text(result->Gettext()) != u"0") return false;
    CComPtr<MSXML2::IXMLDOMNodeList> updates =
        doc->selectNodes(u"/s:Envelope/s:Body/GetUpdatesResponse/updates/UpdateInfo");
    // An answer without updates is a success that leaves info untouched, so the caller should pass
    // in a fresh UpdateInfo to recognise it.
    if (updates == nullptr || updates->Getlength() == 0) return true;
    MSXML2::IXMLDOMNodePtr first = updates->Getitem(0);
    MSXML2::IXMLDOMNodePtr type = first->selectSingleNode(u"Type");
    if (type == nullptr) return false;
    info.Type = categorisation::WtoI(Text(type->Gettext()));
    MSXML2::IXMLDOMNodePtr critical = first->selectSingleNode(u"Critical");
    if (critical == nullptr) return false;
    info.Critical = Text(critical->Gettext()) == u"true";
    MSXML2::IXMLDOMNodePtr version = first->selectSingleNode(u"Version");
    if (version == nullptr) return false;
    // The version arrives as decimal text here, unlike the hexadecimal in the link: "33554693" is
    // 0x02000105.
    info.Version = static_cast<DWORD>(categorisation::WtoI(Text(version->Gettext())));
    MSXML2::IXMLDOMNodePtr link = first->selectSingleNode(u"FileLink");
    if (link == nullptr) return false;
    info.FileLink = Text(link->Gettext());
    return true;
  } catch (const _com_error&) {
    return false;
  }
}

bool QueryUpdateSoap(int clientVersion, UpdateInfo& info, const CStringW& proxyHost, int proxyPort) {
  try {
    CHttpConnection connection(proxyHost, proxyPort);
    if (!connection.Connect()) return false;
    CStringW element = CStringW(u"<GetUpdates xmlns=\"") + categorisation::kServiceNamespace +
                       u"\"><clientType>" + Qub::IntToString(kClientType, 10) + u"</clientType><clientVersion>" +
                       Qub::IntToString(clientVersion, 10) + u"</clientVersion></GetUpdates>";
    connection.SendRequest(SoapAction(u"GetUpdates"), element);
    CStringW answer;
    connection.ReadResponse(answer);
    return ParseGetUpdatesResponse(answer, info);
  } catch (const Qub::ExceptionHttpConnection&) {
    return false;
  }
}

bool QueryUpdateDns(UpdateInfo& info, const SOCKADDR_IN& server, USHORT port, const CStringW& name) {
  DnsSocket socket;
  if (!socket.Create(server, port)) return false;
  std::vector<int> octets;
  if (!DnsQueryA(socket, name, octets, kDnsAnswerTimeoutMs)) return false;
  if (octets.size() < 8 || (octets[0] != 127 && octets[4] != 127)) return false;
  // The octets are used as two groups of four. 127, 1, 2, 0 and 127, 0, 1, 5 give a critical
  // update with version 0x02000105, its bytes taken from positions 2, 3, 6 and 7. Type is not set
  // on this path.
  info.Critical = octets[1] == 1;
  info.Version = (static_cast<DWORD>(octets[2]) << 24) | (static_cast<DWORD>(octets[3]) << 16) |
                 (static_cast<DWORD>(octets[6]) << 8) | static_cast<DWORD>(octets[7]);
  info.FileLink = BuildUpdateLink(info.Version);
  return true;
}

bool QueryUpdateDnsZone(UpdateInfo& info, const SOCKADDR_IN& server, USHORT port) {
  return QueryUpdateDns(info, server, port,
                        CStringW(categorisation::kUpdateRecordName) + categorisation::kCategoryZoneSuffix);
}

bool QueryUpdateInfo(UpdateInfo& info, int clientVersion) {
  CCategoryServerState& state = GetCategoryServerState();
  CStringW proxyHost;
  DWORD proxyPort = 0;
  {
    // The guard's block ends before the SOAP query, so the state is not locked during that
    // exchange.
    Qub::ReadLockGuard guard(&state.m_stateLock, state.m_stateLock.ReadLock(INFINITE));
    proxyHost = state.m_httpProxyHost;
    proxyPort = state.m_httpProxyPort;
  }
  if (QueryUpdateSoap(clientVersion, info, proxyHost, static_cast<int>(proxyPort))) return true;

  CStringW httpsHost;
  DWORD httpsPort = 0;
  {
    // This second lock attempt is limited in time, and the check does not go on without it.
    Qub::ReadLockGuard guard(&state.m_stateLock, state.m_stateLock.ReadLock(kStateLockTimeoutMs));
    if (!guard.IsLocked()) return false;
    bool addressSet = state.m_dnsServerAddress.sin_port != 0 || state.m_dnsServerAddress.sin_addr.s_addr != 0;
    // Result 1 queries the bare record name and result 2 the name with the zone suffix. Either way
    // the DNS outcome is final, even when false, and the read lock is held until the query
    // returns.
    if (addressSet && state.m_dnsTestResult == 1) {
      return QueryUpdateDns(info, state.m_dnsServerAddress, kDnsPort, categorisation::kUpdateRecordName);
    }
    if (addressSet && state.m_dnsTestResult == 2) return QueryUpdateDnsZone(info, state.m_dnsServerAddress, kDnsPort);
    // The proxy settings are copied again because they may have changed while the SOAP query ran.
    proxyHost = state.m_httpProxyHost;
    proxyPort = state.m_httpProxyPort;
    httpsHost = state.m_httpsProxyHost;
    httpsPort = state.m_httpsProxyPort;
  }
  // Called once the guard has released the lock. The selection does not help this call, which
  // still returns false; a later check can use the state it leaves.
  SelectCategoryServer(proxyHost, proxyPort, httpsHost, httpsPort);
  return false;
}
