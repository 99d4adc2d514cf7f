// The categorisation server address of the manager and its update check.
#include "categorisation/update_check.h"
#include "manager/hook_support.h"
#include "manager/manager.h"
#include "manager/settings_row_update.h"
#include "schema/directory_accessors.h"
#include "schema/reported_call.h"
#include "schema/settings_row.h"

namespace Qub::Manager {

using Qub::Schema::ReportError;

namespace {

constexpr LONG kNoUpdateVersion = 0x2000003;
constexpr LONG kMaxPort = 65535;

// Refreshes the object's current server from settings Field9 and its row
// of the server list. S_OK, or E_FAIL after its entry; database and COM
// errors give their HRESULT, cipher errors E_FAIL, after one entry.
HRESULT ReadCurrentServer(CManager& manager) {
  const char16_t* prefix = u"Ошибка чтения адреса сервера ТАРН: ";
  return RunHook(manager.m_eventLog, {{prefix}, {prefix}, {prefix}, {}}, [&] {
    {
      OLEDBCryptoRecordSet<CManagerVrel_Data_Accessor> settings(manager.m_session, &manager.m_crypto);
      if (!settings.MoveFirst()) {
        ReportError(&manager.m_eventLog, u"Ошибка чтения идентификатора адреса сервера ТАРН");
        return E_FAIL;
      }
      manager.m_serverId = settings.m_field9.value;
    }
    Qub::OLEDB::OLEDBRecordSet<CServerTarnAccessor> server(manager.m_session, false);
    if (!server.Requery(manager.m_serverId)) {
      ReportError(&manager.m_eventLog, u"Ошибка чтения адреса сервера ТАРН");
      return E_FAIL;
    }
    manager.m_serverAddress = CStringW(server.m_address.value);
    manager.m_serverPort = server.m_port.value;
    return S_OK;
  });
}

// Fills the server record of `table` with an address, port and order.
void SetServer(Qub::OLEDB::IOLEDBRecordSet<CServerTarnAccessor>& table, const CStringW& address, LONG port,
               LONG order) {
  CServerTarnAccessor::SetAddress(table, address);
  table.m_port = {port, DBSTATUS_S_OK, 0};
  table.m_order = {order, DBSTATUS_S_OK, 0};
}

// Writes `id` into settings Field9 as the current server; false when there
// is no settings row.
bool WriteCurrentServerId(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto, LONG id) {
  return UpdateSettingsRow(session, crypto,
                           [id](CManagerVrel_Data_Accessor& settings) { settings.m_field9 = {id, DBSTATUS_S_OK, 0}; });
}

}  // namespace

HRESULT CManager::ManagerGetUpdateVrel(INT* version, VARIANT_BOOL* bCritical, BSTR* url) {
  if (version == nullptr || bCritical == nullptr || url == nullptr) return E_POINTER;
  const HookErrors errors{{u"Ошибка БД при получении обновления ПЕРН: "},
                          {u"Криптографическая ошибка при получении обновления ПЕРН: "},
                          {u"Ошибка COM при получении обновления ПЕРН: "},
                          {}};
  return RunHook(m_eventLog, errors, [&] {
    UpdateInfo info;
    if (!QueryUpdateInfo(info, m_version)) {
      ReportError(&m_eventLog, u"Ошибка получения обновления для ВРЕЛ");
      *version = kNoUpdateVersion;
      *bCritical = VARIANT_FALSE;
      *url = nullptr;
      return S_OK;
    }
    BSTR link = SysAllocStringLen(info.FileLink.c_str(), static_cast<UINT>(info.FileLink.size()));
    if (link == nullptr) return E_OUTOFMEMORY;
    *version = static_cast<INT>(info.Version);
    *bCritical = info.Critical ? VARIANT_TRUE : VARIANT_FALSE;
    *url = link;
    return S_OK;
  });
}

HRESULT CManager::ManagerSelectNextTarn() { return UpdateDataSelectNextTarn(); }

HRESULT CManager::ManagerGetServerURL(BSTR* pIP, INT* pPort) {
  if (pIP == nullptr || pPort == nullptr) return E_POINTER;
  if (const HRESULT hr = ReadCurrentServer(*this); FAILED(hr)) return hr;
  BSTR address = SysAllocStringLen(m_serverAddress.c_str(), static_cast<UINT>(m_serverAddress.size()));
  if (address == nullptr) return E_OUTOFMEMORY;
  *pIP = address;
  *pPort = m_serverPort;
  return S_OK;
}

HRESULT CManager::UpdateDataGetServerURL(BSTR* pIP, INT* pPort) { return ManagerGetServerURL(pIP, pPort); }

HRESULT CManager::ManagerPutServerURL(BSTR ip, INT port) {
  const CStringW address(ip);
  // A port outside the range, or an address the list column would cut
  // (and so never find again), is refused before anything is read.
  if (port < 0 || port > kMaxPort || address.size() > CServerTarnAccessor::kMaxAddress) return E_INVALIDARG;
  if (address == m_serverAddress && port == m_serverPort) return S_OK;
  const HookErrors errors{{u"Ошибка записи адреса сервера ТАРН: "},
                          {u"Криптографическая ошибка при записи адреса сервера ТАРН: "},
                          {u"Ошибка записи адреса сервера ТАРН: "},
                          {}};
  return RunHook(m_eventLog, errors, [&] {
    ScopedTransaction transaction(m_session);
    const auto noSettings = [&] {
      transaction.Abort();
      ReportError(&m_eventLog, u"Отсутствует запись в таблице настройки");
      return E_FAIL;
    };
    LONG listed = 0;
    {
      Qub::OLEDB::OLEDBRecordSet<CServerTarnAccessor> list(m_session);
      bool row = list.MoveFirst();
      if (!row) {
        transaction.Abort();
        ReportError(&m_eventLog, u"Отсутствует список адресов ТАРН");
        return E_FAIL;
      }
      for (; row; row = FetchNextRow(list)) {
        if (address == list.m_address.value && port == list.m_port.value) {
          listed = list.m_id.value;
          break;
        }
      }
    }

    if (listed > 0) {
      if (!WriteCurrentServerId(m_session, m_crypto, listed)) return noSettings();
      transaction.Commit();
      m_serverId = listed;
      m_serverAddress = address;
      m_serverPort = port;
      return S_OK;
    }

    Qub::OLEDB::OLEDBRecordTable<CServerTarnAccessor> table(m_session);
    LONG currentId = m_serverId;
    if (table.Requery(m_serverId)) {
      // The new address takes over the current row at the front of the
      // list; the server it replaces keeps its place in a row of its own.
      const LONG order = table.m_order.value;
      table.SetAllStatus(DBSTATUS_S_IGNORE);
      SetServer(table, address, port, 1);
      table.UpdateRow();
      SetServer(table, m_serverAddress, m_serverPort, order);
      CServerTarnAccessor::InsertRow(table);
    } else {
      // No row is current: the new address becomes a server of its own at
      // the front of the list, and the current one.
      SetServer(table, address, port, 1);
      CServerTarnAccessor::InsertRow(table);
      currentId = LastInsertedId(m_session);
      if (!WriteCurrentServerId(m_session, m_crypto, currentId)) return noSettings();
    }
    transaction.Commit();
    m_serverId = currentId;
    m_serverAddress = address;
    m_serverPort = port;
    return S_OK;
  });
}

}  // namespace Qub::Manager
