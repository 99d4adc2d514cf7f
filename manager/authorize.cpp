// Client authorisation and the loading of the settings it caches.
#include <sys/stat.h>
#include <unistd.h>

#include "filter/check_allow_sql.h"
#include "manager/manager.h"
#include "manager/module_ids.h"
#include "platform/com/date.h"
#include "platform/com/unicode.h"
#include "schema/directory_accessors.h"
#include "schema/permissions.h"
#include "schema/policy_accessors.h"
#include "support/conversions.h"
#include "support/database_settings.h"

namespace Qub::Manager {

namespace {

// The built-in components accepted without a table lookup, in the order
// they are compared.
constexpr ClientComponent kAcceptedComponents[] = {ClientComponent::kGui, ClientComponent::kFilter,
                                                   ClientComponent::kServiceTarnThread, ClientComponent::kTray};

// Outcome of the check on the database file before it is opened; Authorize maps the two refusals
// to different log entries but to the same E_FAIL.
enum class FileState { kUsable, kMissing, kReadOnly };

FileState DatabaseFileState(const std::u16string& path) {
  const std::string file = platform::com::Utf16ToUtf8(path);
  struct stat st {};
  // An empty path is settled before stat runs, and every stat failure counts as missing, whether
  // the file is absent or a directory on the way cannot be searched.
  if (file.empty() || stat(file.c_str(), &st) != 0) return FileState::kMissing;
  // The mode bits are tested apart from access because access grants a superuser writing even when
  // no write bit is set. Mode 0444 masked with 0222 gives 0 and is read-only at once; 0644 gives
  // 0200, and access then decides for this process.
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || access(file.c_str(), W_OK) != 0) {
    return FileState::kReadOnly;
  }
  return FileState::kUsable;
}

}  // namespace

// A refusal is an answer, not an error: an unlisted module gets S_OK with *bSuccess false, while a
// failed HRESULT means the question could not be settled. Callers have to look at both.
HRESULT CManager::Authorize(BSTR usid, BSTR progID, VARIANT_BOOL* bSuccess) {
  if (bSuccess == nullptr) return E_POINTER;
  // The SID text is the caller's claim: kept as given, and it grants
  // nothing. One that does not parse is never local system: the entries
  // then carry the process user's SID.
  m_identity.m_strSid = usid != nullptr ? CStringW(usid) : CStringW();
  try {
    m_identity.m_sid = CSidFromString(m_identity.m_strSid);
  } catch (const _com_error&) {
    m_identity.m_sid = GetProcessUserSid();
  }
  m_identity.m_strModule = progID != nullptr ? CStringW(progID) : CStringW();
  m_componentName = MaskedModuleName(m_identity.m_strModule);
  const CSid& client = m_identity.m_sid;
  auto report = [&](const CStringW& text, DWORD type) {
    m_eventLog.Report(CEventLogRecord(text, type, false, client));
  };
  auto reportNamed = [&](const char16_t* pattern, DWORD type) {
    m_eventLog.Report(CEventLogRecord(pattern, m_componentName, type, client));
  };
  reportNamed(u"Начало авторизации модуля \"?\"", EVENTLOG_INFORMATION_TYPE);

  *bSuccess = VARIANT_FALSE;
  // Withdrawn before the database work so that each exit below, by return or exception, leaves the
  // object refused until the success path sets the flag again.
  m_authorised = false;

  if (DatabaseSettingsNeedLoad()) {
    // Taken before the load, which may fill the key. A load result of 0 is fatal only when no key
    // was cached beforehand; otherwise the settings already held are used.
    const bool absent = !GetDatabaseSettings().m_adminKey.has_value();
    if (LoadDatabaseSettings() == 0 && absent) {
      report(u"Ошибочные параметры, авторизация не пройдена", EVENTLOG_ERROR_TYPE);
      return E_FAIL;
    }
  }
  // A local copy: the key pointer passed to SetPassword points into it, so it has to outlive that
  // call.
  const DatabaseSettings settings = GetDatabaseSettings();
  try {
    switch (DatabaseFileState(settings.m_databasePath)) {
      case FileState::kMissing:
        report(u"БД отсутствует или повреждена", EVENTLOG_ERROR_TYPE);
        return E_FAIL;
      case FileState::kReadOnly:
        report(u"Запись в файл БД запрещена", EVENTLOG_ERROR_TYPE);
        return E_FAIL;
      case FileState::kUsable:
        break;
    }
    if (const HRESULT hr = m_dataSource.Open(settings.m_connectionString); FAILED(hr)) {
      report(u"Невозможно подключится к базе данных", EVENTLOG_ERROR_TYPE);
      return hr;
    }
    m_dataSource.OpenSession(m_session);
    try {
      const BYTE* key = settings.m_adminKey ? settings.m_adminKey->data() : nullptr;
      if (m_crypto.SetPassword(settings.m_settingsText.c_str(), key, settings.m_adminKeySize) == 0) {
        throw ExceptionCrypto(u"Криптографическая ошибка при установке пароля.", 0);
      }
    } catch (const ExceptionCrypto& e) {
      report(e.m_message, EVENTLOG_ERROR_TYPE);
      // Caught by the outer ExceptionCrypto handler, which writes a further entry with its own
      // prefix and returns E_FAIL.
      throw ExceptionCrypto(e.m_message, e.m_code);
    }

    bool accepted = false;
    for (const ClientComponent component : kAcceptedComponents) {
      if (m_identity.m_strModule == ModuleIdentifier(component)) {
        accepted = true;
        break;
      }
    }
    if (!accepted) {
      // Module names are stored encrypted, so each row is decrypted and compared in turn until one
      // matches; an empty table leaves accepted false.
      OLEDBCryptoRecordSet<CAuthorizeAccessor> modules(m_session, &m_crypto);
      for (bool row = modules.MoveFirst(); row;) {
        CStringW listed;
        m_crypto.DecryptStr(listed, modules.m_module.value);
        if (listed == m_identity.m_strModule) {
          accepted = true;
          break;
        }
        const HRESULT hr = modules.MoveNext();
        if (FAILED(hr)) throw OLEDB::ExceptionDB(hr);
        row = hr == S_OK;
      }
    }
    if (!accepted) {
      reportNamed(u"Запрос авторизации модуля \"?\" отклонён", EVENTLOG_AUDIT_FAILURE);
      return S_OK;
    }
    // The object counts as authorised only once its settings are loaded: a
    // failed load leaves it refused.
    if (const HRESULT hr = LoadSettings(); FAILED(hr)) {
      reportNamed(u"Ошибка чтения параметров при авторизации клиента \"?\".", EVENTLOG_ERROR_TYPE);
      return hr;
    }
    *bSuccess = VARIANT_TRUE;
    m_authorised = true;
    reportNamed(u"Авторизация модуля \"?\" прошла успешно", EVENTLOG_AUDIT_SUCCESS);
    return S_OK;
  } catch (const OLEDB::ExceptionDB& e) {
    report(e.m_text, EVENTLOG_ERROR_TYPE);
    return e.m_hr;
  } catch (const ExceptionCrypto& e) {
    report(CStringW(u"Криптографическая ошибка во время авторизации модуля: ") + e.m_message, EVENTLOG_ERROR_TYPE);
    return E_FAIL;
  } catch (const _com_error& e) {
    CStringW text;
    report(FormatComError(text, e), EVENTLOG_ERROR_TYPE);
    return e.Error();
  }
}

// Runs after Authorize has opened the session and set the cipher password. It catches nothing
// itself: database and cipher exceptions reach Authorize's handlers. Values are decrypted into
// locals before their members are assigned, so an exception within a group leaves that group's
// members as they were.
HRESULT CManager::LoadSettings() {
  const CSid& client = m_identity.m_sid;
  OLEDBCryptoRecordSet<CManagerVrel_Data_Accessor> row(m_session, &m_crypto);
  if (!row.MoveFirst()) {
    m_eventLog.Report(CEventLogRecord(u"Ошибка чтения настроек из БД", EVENTLOG_ERROR_TYPE, false, client));
    return E_FAIL;
  }
  LONG locality = 0;
  LONG version = 0;
  LONG debugLog = 0;
  m_crypto.Decrypt(row.m_field6.value, locality);
  const LONG serverId = row.m_field9.value;
  m_crypto.Decrypt(row.m_field5.value, version);
  m_crypto.Decrypt(row.m_field4.value, debugLog);
  m_locality = locality;
  m_serverId = serverId;
  m_version = version;
  // Exactly 1 opens both logs, this object's and the process's; 0 or another number closes them.
  if (debugLog == 1) {
    m_eventLog.Open();
    ProcessEventLog().Open();
  } else {
    m_eventLog.Close();
    ProcessEventLog().Close();
  }

  LONG status = 0;
  double period = 0;
  DATE setTime = 0;
  m_crypto.Decrypt(row.m_field13.value, status);
  m_crypto.Decrypt(row.m_field14.value, period);
  m_crypto.Decrypt(row.m_field15.value, setTime);
  // A running period is cut to what is left and its start is moved to now in the same step.
  // Keeping the old start would make the elapsed time count twice. A period of zero or less is
  // kept with its stored time.
  if (period > 0) {
    const DATE now = platform::com::LocalNow();
    period = Qub::Schema::RemainingPeriod(period, setTime, now);
    setTime = now;
  }
  m_statusFilter = static_cast<StatusFilter>(status);
  m_statusPeriod = period;
  m_statusTime = setTime;
  m_statusTimeValid = true;

  CStringW httpHost;
  CStringW httpsHost;
  LONG httpPort = 0;
  LONG httpsPort = 0;
  m_crypto.DecryptStr(httpHost, row.m_field19.value);
  m_crypto.Decrypt(row.m_field20.value, httpPort);
  m_crypto.DecryptStr(httpsHost, row.m_field21.value);
  m_crypto.Decrypt(row.m_field22.value, httpsPort);
  m_httpProxyHost = std::move(httpHost);
  m_httpProxyPort = httpPort;
  m_httpsProxyHost = std::move(httpsHost);
  m_httpsProxyPort = httpsPort;
  row.Close();

  Qub::OLEDB::OLEDBRecordSet<CServerTarnAccessor> server(m_session, false);
  // Needs m_serverId from the settings row above. A missing row fails the load although the
  // members above already hold new values; Authorize then leaves m_authorised false.
  if (!server.Requery(m_serverId)) {
    m_eventLog.Report(CEventLogRecord(u"Ошибка чтения адреса сервера ТАРН", EVENTLOG_ERROR_TYPE, false, client));
    return E_FAIL;
  }
  m_serverAddress = CStringW(server.m_address.value);
  m_serverPort = server.m_port.value;

  InitCheckAllowSql(m_crypto);
  Qub::Schema::InitCheckAllowForUserSql(&m_crypto);
  return S_OK;
}

}  // namespace Qub::Manager
