// Checks of the standard categorisation servers: the DNS category server
// that server selection stored for the process, and the web service.
#include "categorisation/category_server.h"
#include "categorisation/dns_protocol.h"
#include "categorisation/tarn_soap_client.h"
#include "manager/hook_support.h"
#include "manager/manager.h"

namespace Qub::Manager {

namespace {

constexpr USHORT kDnsPort = 53;

// The warning of a server that did not answer: unforced, so nothing is
// written while the object's event source is off.
HRESULT ReportUnreachable(CEventLog& log, const char16_t* text) {
  log.Report(CEventLogRecord(text, EVENTLOG_WARNING_TYPE, false, GetProcessUserSid()));
  return E_ABORT;
}

}  // namespace

HRESULT CManager::CheckServerCheckStandartDNSServer() {
  return RunHook(m_eventLog, {}, [&] {
    CStringW host;
    {
      CCategoryServerState& state = GetCategoryServerState();
      Qub::ReadLockGuard guard(&state.m_stateLock, state.m_stateLock.ReadLock(INFINITE));
      host = state.m_dnsServerHost;
    }
    SOCKADDR_IN address{};
    if (TestCategoryDns(address, host, kDnsPort) != 0) return S_OK;
    return ReportUnreachable(m_eventLog,
                             u"DNS сервер НЕ доступен\nПроверьте порт 53 или подождите некоторое время, возможно "
                             u"сервер не отвечает сейчас.");
  });
}

HRESULT CManager::CheckServerCheckStandartTarnServer() {
  return RunHook(m_eventLog, {}, [&] {
    if (::CheckTarnServer(u"CheckServer", m_httpProxyHost, static_cast<int>(m_httpProxyPort))) return S_OK;
    return ReportUnreachable(m_eventLog,
                             u"ТАРН сервер НЕ доступен\nПроверьте порт 8080 или подождите некоторое время, возможно "
                             u"сервер не отвечает сейчас.");
  });
}

}  // namespace Qub::Manager
