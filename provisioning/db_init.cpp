// Initialisation of a new database: the installer's IDBInit on the Manager.
//
// Init fills an empty database and writes its key material; InitGroup adds
// the file-type catalogue; Uninstall only records an entry. The key
// material is made before the database is touched and written while the
// database transaction still holds the write lock that the emptiness check
// took, and the commit comes after it: a failed registry write aborts the
// whole initialisation, so the database is never left filled without the
// keys that open it, and a repeated Init starts afresh. No live database
// loses its keys either: every live database has its settings row, and the
// check refuses a database that holds a server row or a settings row (other
// tables are not looked at) while no other writer can add one.
#include <algorithm>
#include <string_view>

#include "categorisation/category_server.h"
#include "manager/hook_support.h"
#include "manager/manager.h"
#include "manager/module_ids.h"
#include "manager/schedules.h"
#include "provisioning/file_type_catalogue.h"
#include "provisioning/initial_contents.h"
#include "provisioning/key_material.h"
#include "schema/policy_row.h"
#include "support/database_settings.h"

namespace Qub::Manager {

using namespace Qub::Provisioning;

namespace {

constexpr const char16_t* kNotEmpty = u"БД не пуста! Возможно, система уже установлена";
constexpr const char16_t* kAdministratorWrite = u"Ошибка записи имени администратора";
constexpr const char16_t* kCompleted = u"Инициализация БД успешно завершена";
constexpr size_t kPathChars = 260;  // 259 characters and the terminator

// Every caught error of the database part: the one prefix and its text.
const HookErrors kInitErrors = {{u"Ошибка при инициализации БД: "}, {u"Ошибка при инициализации БД: "},
                                {u"Ошибка при инициализации БД: "}, {}};

std::u16string_view TextOf(BSTR text) {
  return text != nullptr ? std::u16string_view(text, SysStringLen(text)) : std::u16string_view();
}

// The connection string of the database the registry names ("DB", 64-bit
// view, at most 259 characters), or the entry of the failure.
struct DatabasePathRead {
  CStringW connectionString;
  const char16_t* failure = nullptr;
};

DatabasePathRead ReadDatabaseConnectionString() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
    return {{}, u"Ошибка открытия ключа реестра"};
  }
  char16_t path[kPathChars] = {};
  DWORD size = sizeof path;
  const LONG rc = RegQueryValueExW(key, u"DB", nullptr, nullptr, reinterpret_cast<BYTE*>(path), &size);
  RegCloseKey(key);
  // A value that fills the buffer without a terminator is as much too long
  // as one that does not fit at all.
  const char16_t* end = std::find(path, path + kPathChars, u'\0');
  if (rc != static_cast<LONG>(ERROR_SUCCESS) || end == path + kPathChars) {
    return {{}, u"Ошибка чтения из реестра значения пути к БД"};
  }
  return {BuildConnectionString(std::u16string_view(path, static_cast<size_t>(end - path))), nullptr};
}

// Runs `body(session)` on a data source and session of the call's own,
// opened on `connectionString`, inside one transaction: committed when the
// body returns S_OK, aborted otherwise. The body reports its own refusals
// through `fail`; a database, cipher or COM error aborts and is reported
// with the initialisation's prefix. Both are released before it returns.
template <class Fail, class Body>
HRESULT RunInTransaction(CEventLog& log, const CStringW& connectionString, Fail&& fail, Body&& body) {
  Qub::OLEDB::OLEDBDataSource source;
  Qub::OLEDB::OLEDBSession session;
  const HRESULT result = RunHook(
      log, kInitErrors,
      [&]() -> HRESULT {
        if (const HRESULT hr = source.Open(connectionString); FAILED(hr)) {
          return fail(u"Невозможно подключится к базе данных", hr);
        }
        source.OpenSession(session);
        // BEGIN IMMEDIATE: the write lock is held from the body's first
        // check on.
        ScopedTransaction transaction(session);
        const HRESULT hr = body(session);
        if (hr == S_OK) transaction.Commit();
        return hr;
      });
  session.Close();
  source.m_dataSource.Release();
  return result;
}

}  // namespace

HRESULT CManager::DBInitInit(BSTR /*usid*/, BSTR progID, LONG Locality, BSTR password, BSTR ipServerTarn,
                             INT portServerTarn, VARIANT_BOOL bSafeSearchRedirect) {
  // Until this call succeeds the catalogue has no keys to be written with.
  m_databaseInitialised = false;
  m_policyDefaults.m_textOnBlockPage = CStringW();
  m_policyDefaults.m_urlRedirect = CStringW();
  // Every entry of the installation is written, whatever the debug-log
  // switch of the database says.
  m_eventLog.Open();
  const CSid& user = GetProcessUserSid();
  const auto report = [&](const char16_t* text, DWORD type) {
    m_eventLog.Report(CEventLogRecord(text, type, false, user));
  };
  const auto fail = [&](const char16_t* text, HRESULT hr) {
    report(text, EVENTLOG_ERROR_TYPE);
    return hr;
  };
  report(u"Запуск инициализации БД", EVENTLOG_INFORMATION_TYPE);

  // The installer's identifier is never empty (a missing setting gives the
  // built-in one), so an empty or missing progID is refused without
  // reading it.
  const std::u16string_view module = TextOf(progID);
  if (module.empty()) return fail(u"Ошибка авторизации инсталятора", E_FAIL);
  CStringW installer;
  try {
    installer = ModuleIdentifier(ClientComponent::kInit);
  } catch (const _com_error& e) {
    return fail(u"Ошибка авторизации инсталятора", e.Error());  // busy: neither refused nor accepted
  }
  if (module != std::u16string_view(installer)) return fail(u"Ошибка авторизации инсталятора", E_FAIL);

  // The rows are encrypted with a context of the call's own; the object's
  // is keyed from the password only once the database is filled, so that a
  // refused call leaves an authorised object working.
  const std::u16string_view secret = TextOf(password);
  const auto* material = reinterpret_cast<const BYTE*>(secret.data());
  const auto materialSize = static_cast<DWORD>(secret.size() * sizeof(char16_t));
  CColumnCrypto crypto;
  if (crypto.DeriveKeys(material, materialSize) == 0) return fail(u"Ошибка установки пароля", E_FAIL);
  DatabaseKeyMaterial keys;
  switch (MakeDatabaseKeyMaterial(secret, &keys)) {
    case KeyMaterialResult::kReady:
      break;
    case KeyMaterialResult::kPasswordTooLong:
      return fail(u"Ошибка установки пароля", E_INVALIDARG);
    case KeyMaterialResult::kNoGuid:
    case KeyMaterialResult::kCipherFailed:
      return fail(kAdministratorWrite, E_FAIL);
  }

  const DatabasePathRead database = ReadDatabaseConnectionString();
  if (database.failure != nullptr) return fail(database.failure, E_FAIL);

  const HRESULT result = RunInTransaction(
      m_eventLog, database.connectionString, fail, [&](Qub::OLEDB::OLEDBSession& session) -> HRESULT {
        if (!ServerListIsEmpty(session)) return fail(kNotEmpty, E_FAIL);
        const LONG serverId = InsertFirstServer(session, CStringW(TextOf(ipServerTarn)), portServerTarn);
        if (serverId <= 0) return fail(u"Ошибка записи списка серверов ТАРН", E_FAIL);
        if (!SettingsTableIsEmpty(session)) return fail(kNotEmpty, E_FAIL);

        m_statusFilter = Stop;
        InsertSettingsRow(session, crypto, serverId, Locality, bSafeSearchRedirect == VARIANT_TRUE,
                          m_policyDefaults.m_identificationMode);
        WriteFilterTimes(session, crypto, static_cast<INT>(std::size(kWholeWeek)), kWholeWeek);
        const std::array<LONG, 4> actions = InsertActions(session, crypto);
        if (std::find(actions.begin(), actions.end(), 0) != actions.end()) {
          return fail(u"Ошибка записи списка допустимых действий", E_FAIL);
        }
        // The built-in policy blocks everything and records it: the second
        // action, "Block and save".
        const LONG policy = InsertBuiltInPolicy(session, crypto, actions[1], m_policyDefaults);
        if (policy <= 0) return fail(u"Ошибка записи списка стандартных политик", E_FAIL);
        SetDefaultPolicy(session, crypto, policy);
        WriteWorkTimes(session, crypto, policy, static_cast<INT>(std::size(kWholeWeek)), kWholeWeek);
        InsertServicePorts(session, crypto);
        InsertSwitchRow(session, crypto, policy, user.Sid());

        // Before the commit: a failure aborts everything.
        if (WriteDatabaseKeyMaterial(keys) != static_cast<LONG>(ERROR_SUCCESS)) {
          return fail(kAdministratorWrite, E_FAIL);
        }
        return S_OK;
      });
  if (FAILED(result)) return result;

  if (m_crypto.DeriveKeys(material, materialSize) != 0) m_databaseInitialised = true;
  report(kCompleted, EVENTLOG_INFORMATION_TYPE);
  LoadDatabaseSettings();
  SelectCategoryServer(m_httpProxyHost, static_cast<DWORD>(m_httpProxyPort), m_httpsProxyHost,
                       static_cast<DWORD>(m_httpsProxyPort));
  return S_OK;
}

HRESULT CManager::DBInitInitGroup() {
  // The catalogue is encrypted with the object's context: keyed by Init on
  // this object, or from the registry by a successful Authorize.
  if (!m_databaseInitialised) {
    if (const HRESULT hr = CheckAuthorised(); FAILED(hr)) return hr;
  }
  const auto fail = [&](const char16_t* text, HRESULT hr) {
    m_eventLog.Report(CEventLogRecord(text, EVENTLOG_ERROR_TYPE, false, GetProcessUserSid()));
    return hr;
  };
  const DatabasePathRead database = ReadDatabaseConnectionString();
  if (database.failure != nullptr) return fail(database.failure, E_FAIL);

  const HRESULT result = RunInTransaction(
      m_eventLog, database.connectionString, fail, [&](Qub::OLEDB::OLEDBSession& session) -> HRESULT {
        // A second catalogue would double every type and extension.
        if (!FileTypeCatalogueIsEmpty(session)) return fail(kNotEmpty, E_FAIL);
        WriteFileTypeCatalogue(session, m_crypto);
        return S_OK;
      });
  if (FAILED(result)) return result;
  m_eventLog.Report(CEventLogRecord(kCompleted, EVENTLOG_INFORMATION_TYPE, false, GetProcessUserSid()));
  return S_OK;
}

HRESULT CManager::DBInitUninstall() {
  m_eventLog.Report(
      CEventLogRecord(u"Деинициализация БД успешно завершена", EVENTLOG_INFORMATION_TYPE, false, GetProcessUserSid()));
  return S_OK;
}

}  // namespace Qub::Manager
