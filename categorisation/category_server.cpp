#include "categorisation/category_server.h"

#include <mutex>

#include "categorisation/dns_protocol.h"
#include "categorisation/endpoints.h"
#include "platform/base/process_state.h"
#include "platform/http/wininet.h"
#include "platform/kernel/event.h"
#include "platform/registry/registry.h"
#include "support/database_settings.h"
#include "support/exceptions.h"

namespace {

constexpr const char16_t* kProductKey = u"SOFTWARE\\Ostrel\\NorvaneHome2";
constexpr USHORT kDnsPort = 53;
constexpr DWORD kLookupLockTimeoutMs = 5000;

bool IsSet(const SOCKADDR_IN& address) { return address.sin_port != 0 || address.sin_addr.s_addr != 0; }

bool ReadSoapFlag() {
  DWORD ms = 0;
  DWORD ls = 0;
  return platform::http::GetHttpLibraryVersion(ms, ls) && (ms >> 16) >= 7;
}

void StoreDefaultDnsHost(const CStringW& host) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return;
  }
  RegSetValueExW(key, u"AddressDNS", 0, REG_SZ, reinterpret_cast<const BYTE*>(host.c_str()),
                 static_cast<DWORD>((host.size() + 1) * sizeof(char16_t)));
  RegCloseKey(key);
}

// The availability events: process-wide handles, switched under one mutex
// so that a filtering object's release cannot close them mid-switch.
std::mutex g_eventsLock;
HANDLE g_reachableEvent = nullptr;
HANDLE g_unreachableEvent = nullptr;

// Sets `on` and resets `off` unless `on` is already signalled.
void SwitchAvailability(bool reachable) {
  std::lock_guard<std::mutex> guard(g_eventsLock);
  HANDLE on = reachable ? g_reachableEvent : g_unreachableEvent;
  HANDLE off = reachable ? g_unreachableEvent : g_reachableEvent;
  if (on == nullptr || off == nullptr) return;
  if (WaitForSingleObject(on, 0) == WAIT_OBJECT_0) return;
  ResetEvent(off);
  SetEvent(on);
}

// Deletes the client of the kind `soap` names. The caller decides the kind
// once and holds that kind's lock: reading the flag again here could pick
// the other kind, whose lock the caller does not hold, when a concurrent
// selection has just cleared the flag.
void DeleteLiveClient(CCategoryServerState& state, bool soap) {
  if (soap) {
    delete state.m_soapClient;
    state.m_soapClient = nullptr;
  } else {
    delete state.m_tcpClient;
    state.m_tcpClient = nullptr;
  }
}

void InitialiseFields(CCategoryServerState& state) {
  state.m_dnsServerHost.clear();
  state.m_masterHost.clear();
  state.m_masterPort = 0;
  state.m_dnsTestResult = 0;
  state.m_mode = kModeNone;
  state.m_dnsServerAddress = SOCKADDR_IN{};
  state.m_masterServerAddress = SOCKADDR_IN{};
  state.m_httpProxyHost.clear();
  state.m_httpsProxyHost.clear();
  state.m_httpProxyPort = 0;
  state.m_httpsProxyPort = 0;
  state.m_scratchAddress = SOCKADDR_IN{};
  state.m_httpProxy = ProxyEntry{};
  state.m_httpsProxy = ProxyEntry{};
  state.m_selectionCounter = -1;
  state.m_soapFlag = ReadSoapFlag();
}

// Holds the state lock shared and lets it go early.
class SharedHold {
 public:
  explicit SharedHold(Qub::ReaderWriterLock& lock, DWORD timeout) : m_lock(lock), m_held(lock.ReadLock(timeout)) {}
  ~SharedHold() { Release(); }
  bool held() const { return m_held; }
  void Release() {
    if (m_held) m_lock.ReadUnlock();
    m_held = false;
  }

 private:
  Qub::ReaderWriterLock& m_lock;
  bool m_held;
};

}  // namespace

// The web-service client closes HTTP handles when it goes: the handle table
// is built first, so that it is destroyed after the state.
CCategoryServerState::CCategoryServerState() {
  platform::http::InitHandleTable();
  m_soapFlag = ReadSoapFlag();
}

// Both clients go: a lookup that chose the web service just before a
// selection switched to the master server may have left one of the other
// kind behind. Cleared, so that nothing can delete them again.
CCategoryServerState::~CCategoryServerState() {
  delete m_soapClient;
  m_soapClient = nullptr;
  delete m_tcpClient;
  m_tcpClient = nullptr;
}

CCategoryServerState& GetCategoryServerState() {
  // Constructed once, thread-safe; process state, so that a Filter
  // released during exit still finds it.
  static CCategoryServerState* const state = platform::base::MakeProcessState<CCategoryServerState>();
  return *state;
}

void InitCategoryServerState() { GetCategoryServerState(); }

void SetAvailabilityEvents(HANDLE reachable, HANDLE unreachable) {
  std::lock_guard<std::mutex> guard(g_eventsLock);
  g_reachableEvent = reachable;
  g_unreachableEvent = unreachable;
}

void ResetCategoryClient(bool lock) {
  CCategoryServerState& state = GetCategoryServerState();
  const bool soap = state.m_soapFlag.load();
  if (!lock) {
    DeleteLiveClient(state, soap);
    return;
  }
  Qub::ReaderWriterLock& clientLock = soap ? state.m_soapClientLock : state.m_tcpClientLock;
  Qub::WriteLockGuard guard(&clientLock, clientLock.WriteLock());
  DeleteLiveClient(state, soap);
}

bool ResolveDnsServer() {
  CCategoryServerState& state = GetCategoryServerState();
  CStringW host;
  SOCKADDR_IN address{};
  {
    Qub::ReadLockGuard guard(&state.m_stateLock, state.m_stateLock.ReadLock(INFINITE));
    host = state.m_dnsServerHost;
    address = state.m_dnsServerAddress;  // kept when the host does not resolve
  }
  bool resolved = ResolveHost(host, address);
  Qub::WriteLockGuard guard(&state.m_stateLock, state.m_stateLock.WriteLock());
  state.m_dnsServerAddress = address;
  return resolved;
}

bool SelectCategoryServer(const CStringW& httpProxyHost, DWORD httpProxyPort, const CStringW& httpsProxyHost,
                          DWORD httpsProxyPort) {
  CCategoryServerState& state = GetCategoryServerState();
  LONG n = ++state.m_selectionCounter;
  if (n % 30 != 0) return false;
  if (n == 30) {
    LONG expected = 30;
    state.m_selectionCounter.compare_exchange_strong(expected, 0);
  }
  // A registry that stays busy is no missing setting: the defaults would
  // replace the configured servers (and the default DNS host be written
  // over the configured one). The selection is then left to the next
  // request, and everything stays as it was.
  bool busy = false;
  const std::u16string masterHost = Qub::ReadSettingsString(u"MasterTarn", &busy);
  const std::u16string dnsHost = busy ? std::u16string() : Qub::ReadSettingsString(u"AddressDNS", &busy);
  DWORD masterPort = 0;
  if (!busy) Qub::ReadRegistryDword(HKEY_LOCAL_MACHINE, kProductKey, u"MasterTarnPort", masterPort, &busy);
  if (busy) {
    state.m_selectionCounter = -1;
    return false;
  }
  ResetCategoryClient(true);

  bool selected = false;
  {
    Qub::WriteLockGuard guard(&state.m_stateLock, state.m_stateLock.WriteLock());
    state.m_httpProxyHost = httpProxyHost;
    state.m_httpProxyPort = httpProxyPort;
    state.m_httpsProxyHost = httpsProxyHost;
    state.m_httpsProxyPort = httpsProxyPort;
    state.m_httpProxy = ProxyEntry{httpProxyHost, httpProxyPort};
    state.m_httpsProxy = ProxyEntry{httpsProxyHost, httpsProxyPort};

    state.m_masterPort = masterPort;
    state.m_masterHost = masterHost;
    if (state.m_masterHost.IsEmpty()) state.m_masterHost = categorisation::kDefaultMasterHost;
    state.m_dnsServerHost = dnsHost;
    if (state.m_dnsServerHost.IsEmpty()) {
      state.m_dnsServerHost = categorisation::kDefaultDnsServerHost;
      StoreDefaultDnsHost(state.m_dnsServerHost);
    }

    state.m_dnsServerAddress = SOCKADDR_IN{};
    state.m_masterServerAddress = SOCKADDR_IN{};
    state.m_mode = kModeNone;

    state.m_dnsTestResult = TestCategoryDns(state.m_scratchAddress, state.m_dnsServerHost, kDnsPort);
    if (state.m_dnsTestResult == 1 || state.m_dnsTestResult == 2) {
      ResolveHost(state.m_masterHost, state.m_masterServerAddress);
      state.m_dnsServerAddress = state.m_scratchAddress;
      state.m_mode = kModeDns;
      selected = true;
    } else if (state.m_soapFlag.load() &&
               CheckTarnServer(u"CheckServer", state.m_httpProxy.m_host, static_cast<int>(state.m_httpProxy.m_port))) {
      ResolveDnsServer();
      state.m_mode = kModeServer;
      selected = true;
    } else {
      state.m_scratchAddress = SOCKADDR_IN{};
      if (ResolveHost(state.m_masterHost, state.m_scratchAddress) &&
          ProbeTarnServer(state.m_scratchAddress, static_cast<USHORT>(state.m_masterPort))) {
        ResolveDnsServer();
        state.m_masterServerAddress = state.m_scratchAddress;
        state.m_soapFlag = false;
        state.m_mode = kModeServer;
        selected = true;
      }
    }
  }
  SwitchAvailability(selected);
  return selected;
}

bool LookupUrlCategories(const CStringW& host, std::vector<int>& categories) {
  CCategoryServerState& state = GetCategoryServerState();
  SharedHold stateHold(state.m_stateLock, kLookupLockTimeoutMs);
  if (!stateHold.held()) return false;

  bool serverMode = state.m_mode == kModeServer;
  if (state.m_mode == kModeDns) {
    if (IsSet(state.m_dnsServerAddress)) {
      CStringW name = host;
      if (state.m_dnsTestResult == 2) name += categorisation::kCategoryZoneSuffix;
      return QueryDnsCategories(state.m_dnsServerAddress, kDnsPort, name, categories);
    }
    serverMode = true;
  }

  if (serverMode) {
    try {
      if (state.m_soapFlag.load()) {
        CStringW proxyHost = state.m_httpProxyHost;
        DWORD proxyPort = state.m_httpProxyPort;
        stateHold.Release();
        Qub::WriteLockGuard clientGuard(&state.m_soapClientLock, state.m_soapClientLock.WriteLock());
        if (state.m_soapClient == nullptr) state.m_soapClient = new CTarnSoapClient();
        return state.m_soapClient->GetUrlCategories(host, categories, proxyHost, static_cast<int>(proxyPort));
      }
      if (IsSet(state.m_masterServerAddress)) {
        Qub::ReadLockGuard clientGuard(&state.m_tcpClientLock, state.m_tcpClientLock.ReadLock(INFINITE));
        if (state.m_tcpClient == nullptr) {
          Qub::WriteLockGuard createGuard(&state.m_tcpClientLock, state.m_tcpClientLock.WriteLock());
          if (state.m_tcpClient == nullptr) state.m_tcpClient = new CTarnMsgClient();
        }
        return state.m_tcpClient->GetUrlCategories(state.m_masterServerAddress, static_cast<USHORT>(state.m_masterPort),
                                                   host, categories);
      }
    } catch (const Qub::ExceptionSocket&) {
      ResetCategoryClient(true);
    } catch (const Qub::ExceptionHttpConnection&) {
      ResetCategoryClient(true);
    }
  }

  // No server selected (or the client failed): ask for a selection, which
  // acts only when the counter says so.
  CStringW httpHost;
  CStringW httpsHost;
  DWORD httpPort = 0;
  DWORD httpsPort = 0;
  if (!stateHold.held()) {
    Qub::ReadLockGuard guard(&state.m_stateLock, state.m_stateLock.ReadLock(INFINITE));
    httpHost = state.m_httpProxyHost;
    httpPort = state.m_httpProxyPort;
    httpsHost = state.m_httpsProxyHost;
    httpsPort = state.m_httpsProxyPort;
  } else {
    httpHost = state.m_httpProxyHost;
    httpPort = state.m_httpProxyPort;
    httpsHost = state.m_httpsProxyHost;
    httpsPort = state.m_httpsProxyPort;
    stateHold.Release();
  }
  SelectCategoryServer(httpHost, httpPort, httpsHost, httpsPort);
  return false;
}

namespace categorisation::testing {

void ResetCategoryServerState() {
  CCategoryServerState& state = GetCategoryServerState();
  delete state.m_soapClient;
  state.m_soapClient = nullptr;
  delete state.m_tcpClient;
  state.m_tcpClient = nullptr;
  InitialiseFields(state);
}

}  // namespace categorisation::testing
