// The switch to the next categorisation server of the list.
#include <vector>

#include "manager/hook_support.h"
#include "manager/manager.h"
#include "manager/settings_row_update.h"
#include "support/conversions.h"
#include "schema/directory_accessors.h"
#include "schema/settings_row.h"

namespace Qub::Manager {

namespace {

// Servers of equal place come in the order of their ids, so that every
// switch walks the same list.
constexpr const char16_t* kServersInOrder =
    u"SELECT Field1, Field2, Field3, Field4 FROM USysTable14 ORDER BY Field4, Field1";

struct Server {
  LONG id;
  CStringW address;
  LONG port;
};

std::vector<Server> ReadServers(Qub::OLEDB::OLEDBSession& session) {
  std::vector<Server> servers;
  Qub::OLEDB::OLEDBRecordSet<CServerTarnAccessor> list(session, kServersInOrder);
  for (bool row = list.MoveFirst(); row; row = FetchNextRow(list)) {
    servers.push_back({list.m_id.value, CStringW(list.m_address.value), list.m_port.value});
  }
  return servers;
}

// Writes `text` as an error entry and fails the switch.
[[noreturn]] void Fail(CEventLog& log, const char16_t* text) {
  log.Report(CEventLogRecord(text, EVENTLOG_ERROR_TYPE, false, GetProcessUserSid()));
  throw _com_error(E_FAIL);
}

}  // namespace

HRESULT CManager::UpdateDataSelectNextTarn() {
  const char16_t* prefix = u"Ошибка переключения адреса ТАРН: ";
  return RunHook(m_eventLog, {{prefix}, {prefix}, {prefix}, {}}, [&] {
    ScopedTransaction transaction(m_session);
    LONG currentId = 0;
    {
      OLEDBCryptoRecordSet<CManagerVrel_Data_Accessor> settings(m_session, &m_crypto);
      if (!settings.MoveFirst()) Fail(m_eventLog, u"Ошибка чтения идентификатора адреса сервера ТАРН");
      currentId = settings.m_field9.value;
    }
    const std::vector<Server> servers = ReadServers(m_session);
    if (servers.empty()) Fail(m_eventLog, u"Ошибка чтения адреса сервера ТАРН");

    // The server after the current one, the first after the last. A
    // current id that names no server makes the first one current: left
    // as it is, no switch could ever leave it.
    size_t next = 0;
    for (size_t i = 0; i < servers.size(); ++i) {
      if (servers[i].id == currentId) {
        next = (i + 1) % servers.size();
        break;
      }
    }
    const Server& chosen = servers[next];
    const bool change = chosen.id != 0 && chosen.id != currentId;
    if (change && !UpdateSettingsRow(m_session, m_crypto, [&](CManagerVrel_Data_Accessor& row) {
          row.m_field9 = {chosen.id, DBSTATUS_S_OK, 0};
        })) {
      Fail(m_eventLog, u"Отсутствует запись в таблице настройки");
    }
    transaction.Commit();

    // The object's copy follows only what was committed.
    m_serverId = change ? chosen.id : currentId;
    m_serverAddress = chosen.address;
    m_serverPort = chosen.port;
    m_eventLog.Report(CEventLogRecord(u"Произошло переключение на другой адрес сервера ТАРН: " + m_serverAddress +
                                          u":" + IntToString(m_serverPort, 10),
                                      EVENTLOG_SUCCESS, false, GetProcessUserSid()));
    return S_OK;
  });
}

}  // namespace Qub::Manager
