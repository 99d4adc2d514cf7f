// Traffic limits of a policy, file-type creation and removal, and the
// proxy settings of the settings row.
#include "manager/call_boundary.h"
#include "manager/manager.h"
#include "manager/settings_row_update.h"
#include "schema/encrypted_columns.h"
#include "schema/engine_accessors.h"
#include "schema/policy_children.h"
#include "schema/settings_row.h"
#include "schema/statement_text.h"

namespace Qub::Manager {

namespace {

using Qub::Schema::Decimal;
using Qub::Schema::EncryptedInt;
using Qub::Schema::RunBound;

constexpr const char16_t* kNoSettingsRow = u"Ошибка чтения настроек из БД";

// The limit of one policy and period kind: true with its row in `row`.
bool FindLimit(OLEDBCryptoRecordSet<CTrafficLimitAccessor>& row, LONG policy, LONG kind, CColumnCrypto& crypto) {
  CStringW sql;
  CTrafficLimitAccessor::GetSelectByPolicyAndTypeSql(sql, policy, kind, &crypto);
  row.OpenCommand(sql.c_str());
  return row.MoveFirst();
}

// The two proxy columns of the settings row: host and port.
struct ProxyColumns {
  Qub::OLEDB::StrColumn<1677> CManagerVrel_Data_Accessor::* host;
  Qub::OLEDB::StrColumn<45> CManagerVrel_Data_Accessor::* port;
};
constexpr ProxyColumns kHttp{&CManagerVrel_Data_Accessor::m_field19, &CManagerVrel_Data_Accessor::m_field20};
constexpr ProxyColumns kHttps{&CManagerVrel_Data_Accessor::m_field21, &CManagerVrel_Data_Accessor::m_field22};

}  // namespace

// ---- Traffic limits of the current policy -------------------------------------

HRESULT CManager::TrafficLimitPutLimit(LimitsType type, ULONG valueIN, ULONG valueOUT) {
  // A limit needs a stored policy, as the link writers do.
  if (m_policyId < 1) return E_FAIL;
  return RunPrefixed(m_eventLog, u"Ошибка установки ограничения по трафику (put_LimitIN): ", [&] {
    // The lookup and the write are one transaction, so that two writers
    // never both insert a row for the same policy and period.
    ScopedTransaction transaction(m_session);
    OLEDBCryptoRecordSet<CTrafficLimitAccessor> row(m_session, &m_crypto, false);
    const CStringW in = EncryptedInt(&m_crypto, static_cast<LONG>(valueIN));
    const CStringW out = EncryptedInt(&m_crypto, static_cast<LONG>(valueOUT));
    if (FindLimit(row, m_policyId, type, m_crypto)) {
      const LONG id = row.m_id.value;
      RunBound(row, CStringW(u"UPDATE USysTable28 SET Field4=?,Field5=? WHERE Field1=") + Decimal(id), {in, out});
    } else {
      RunBound(row,
               CStringW(u"INSERT INTO USysTable28 (Field2,Field3,Field4,Field5) VALUES(") + Decimal(m_policyId) +
                   u",?,?,?)",
               {EncryptedInt(&m_crypto, type), in, out});
    }
    transaction.Commit();
    return S_OK;
  });
}

HRESULT CManager::TrafficLimitGetLimit(LimitsType type, ULONG* valueIN, ULONG* valueOUT) {
  if (valueIN == nullptr || valueOUT == nullptr) return E_POINTER;
  return RunPrefixed(m_eventLog, u"Ошибка получения ограничения по трафику (get_LimitIN): ", [&] {
    OLEDBCryptoRecordSet<CTrafficLimitAccessor> row(m_session, &m_crypto, false);
    if (!FindLimit(row, m_policyId, type, m_crypto)) {
      // No limit of this kind: say so rather than leave the caller's
      // values looking like one.
      *valueIN = 0;
      *valueOUT = 0;
      return S_FALSE;
    }
    LONG in = 0;
    LONG out = 0;
    m_crypto.Decrypt(row.m_limitIn.value, in);
    m_crypto.Decrypt(row.m_limitOut.value, out);
    *valueIN = static_cast<ULONG>(in);
    *valueOUT = static_cast<ULONG>(out);
    return S_OK;
  });
}

// ---- File types ----------------------------------------------------------------

HRESULT CManager::ManagerCreateFileTypes(IFileTypes** ppFileTypes) {
  return RunPrefixed(m_eventLog, u"Ошибка создания расширения: ", [&] {
    m_fileTypeId = 0;
    m_fileTypeName.clear();
    m_fileTypeContentType = 0;
    m_newFileType = true;
    FileTypesClose();
    return HandOutSelf<IFileTypes>(this, ppFileTypes);
  });
}

HRESULT CManager::ManagerRemoveFileTypes(LONG idFileTypes) {
  const CStringW prefix = CStringW(u"Ошибка удаления группы расширений файлов ") + Decimal(idFileTypes) + u": ";
  return RunPrefixed(m_eventLog, prefix, [&] {
    // The type goes with everything that names it: the description texts
    // and policy links of its extensions, the extensions, the rules of the
    // policies and its own name texts.
    ScopedTransaction transaction(m_session);
    OLEDBCryptoRecordSet<CFileTypesAccessor> rows(m_session, &m_crypto, false);
    const CStringW id = Decimal(idFileTypes);
    RunBound(rows, u"DELETE FROM USysTable32 WHERE Field2 IN (SELECT Field4 FROM USysTable20 WHERE Field2=" + id + u")");
    RunBound(rows, u"DELETE FROM USysTable21 WHERE Field2 IN (SELECT Field1 FROM USysTable20 WHERE Field2=" + id + u")");
    RunBound(rows, u"DELETE FROM USysTable20 WHERE Field2=" + id);
    RunBound(rows, u"DELETE FROM USysTable31 WHERE Field2=" + id);
    RunBound(rows, u"DELETE FROM USysTable32 WHERE Field2 IN (SELECT Field2 FROM USysTable19 WHERE Field1=" + id + u")");
    Qub::Schema::FileTypesTable::DeleteById(rows, idFileTypes);
    transaction.Commit();
    return S_OK;
  });
}

// ---- Proxy settings ---------------------------------------------------------------

namespace {

// Reads one proxy of the settings row into the outputs. With no settings
// row: E_FAIL and the entry of a missing row with the client's SID.
HRESULT ReadProxy(const ProxyColumns& columns, BSTR* host, INT* port, Qub::OLEDB::OLEDBSession& session,
                  CColumnCrypto& crypto, CEventLog& log, const CSid& client) {
  if (host == nullptr || port == nullptr) return E_POINTER;
  OLEDBCryptoRecordSet<CManagerVrel_Data_Accessor> row(session, &crypto);
  if (!row.MoveFirst()) {
    log.Report(CEventLogRecord(kNoSettingsRow, EVENTLOG_ERROR_TYPE, false, client));
    return E_FAIL;
  }
  CStringW text;
  LONG value = 0;
  crypto.DecryptStr(text, (row.*columns.host).value);
  crypto.Decrypt((row.*columns.port).value, value);
  BSTR copy = nullptr;
  if (const HRESULT hr = CopyToBstr(text, &copy); FAILED(hr)) return hr;
  *host = copy;
  *port = value;
  return S_OK;
}

}  // namespace

HRESULT CManager::ManagerGetHttpProxy(BSTR* pUrl, INT* pPort) {
  return RunPrefixed(m_eventLog, u"Ошибка GetHttpProxy:",
                     [&] { return ReadProxy(kHttp, pUrl, pPort, m_session, m_crypto, m_eventLog, m_identity.m_sid); });
}

HRESULT CManager::ManagerGetHttpsProxy(BSTR* pUrl, INT* pPort) {
  return RunPrefixed(m_eventLog, u"Ошибка GetHttpsProxy:",
                     [&] { return ReadProxy(kHttps, pUrl, pPort, m_session, m_crypto, m_eventLog, m_identity.m_sid); });
}

HRESULT CManager::UpdateDataGetHttpProxy(BSTR* pIP, INT* pPort) { return ManagerGetHttpProxy(pIP, pPort); }
HRESULT CManager::UpdateDataGetHttpsProxy(BSTR* pIP, INT* pPort) { return ManagerGetHttpsProxy(pIP, pPort); }

namespace {

// Stores one proxy into the settings row, then into the object's copy.
HRESULT WriteProxy(CManager& self, bool https, BSTR url, INT port) {
  const ProxyColumns& columns = https ? kHttps : kHttp;
  return RunPrefixed(self.m_eventLog, https ? u"Ошибка PutHttpsProxy:" : u"Ошибка PutHttpProxy:", [&] {
    const CStringW host = url != nullptr ? CStringW(url) : CStringW();
    const bool written = UpdateSettingsRow(self.m_session, self.m_crypto, [&](CManagerVrel_Data_Accessor& row) {
      Qub::SetEncryptedStringTruncated<511>(&self.m_crypto, host, row.*columns.host);
      Qub::Schema::SetEncryptedInt(&self.m_crypto, port, row.*columns.port);
    });
    if (!written) {
      // Nothing to store into: a success here would lose the setting.
      self.m_eventLog.Report(CEventLogRecord(kNoSettingsRow, EVENTLOG_ERROR_TYPE, false, self.m_identity.m_sid));
      return E_FAIL;
    }
    // The object's copy follows the stored value only once it is stored.
    (https ? self.m_httpsProxyHost : self.m_httpProxyHost) = host;
    (https ? self.m_httpsProxyPort : self.m_httpProxyPort) = port;
    return S_OK;
  });
}

}  // namespace

HRESULT CManager::ManagerPutHttpProxy(BSTR url, INT port) { return WriteProxy(*this, false, url, port); }
HRESULT CManager::ManagerPutHttpsProxy(BSTR url, INT port) { return WriteProxy(*this, true, url, port); }

}  // namespace Qub::Manager
