#include "logs/logs.h"

#include "filter/check_allow_sql.h"
#include "logs/log_accessors.h"
#include "logs/logs_internal.h"
#include "schema/policy_accessors.h"
#include "schema/settings_row.h"
#include "schema/strings.h"
#include "support/database_settings.h"
#include "support/named_events.h"
#include "support/shared_record_sets.h"

using Qub::Logs::Capacity;
using Qub::Logs::QuietFailure;

CLogs::CLogs() = default;
CLogs::~CLogs() = default;

void CLogs::KeyCipher(CColumnCrypto& crypto) {
  const Qub::DatabaseSettings settings = Qub::GetDatabaseSettings();
  const BYTE* key = settings.m_adminKey ? settings.m_adminKey->data() : nullptr;
  const DWORD size = settings.m_adminKey ? settings.m_adminKeySize : 0;
  if (!crypto.SetPassword(settings.m_settingsText.c_str(), key, size)) {
    throw Qub::ExceptionCrypto(u"Криптографическая ошибка при установке пароля.", 0);
  }
}

void CLogs::ReportSuccess(const char16_t* text) noexcept {
  // What was done stands: an entry that cannot be written (memory
  // exhausted) does not turn it into a failure.
  try {
    m_eventLog.Report(Qub::CEventLogRecord(text, EVENTLOG_SUCCESS, false, Qub::GetProcessUserSid()));
  } catch (...) {
  }
}

HRESULT CLogs::FinalConstruct() {
  if (Qub::DatabaseSettingsNeedLoad()) Qub::LoadDatabaseSettings();
  constexpr char16_t kPrefix[] = u"Ошибка при подключении к БД: ";
  return Locked({kPrefix, kPrefix, kPrefix}, [&]() -> HRESULT {
    m_identity.SetUser(Qub::GetProcessUserSid());
    KeyCipher(m_crypto);
    const HRESULT hr = m_dataSource.Open(CStringW(Qub::GetDatabaseSettings().m_connectionString));
    if (FAILED(hr)) {
      m_eventLog.Report(Qub::CEventLogRecord(u"Невозможно подключится к базе данных", EVENTLOG_ERROR_TYPE, true,
                                             Qub::GetProcessUserSid()));
      return hr;
    }
    m_dataSource.OpenSession(m_session);
    {
      OLEDBCryptoRecordSet<CManagerVrel_Data_Accessor> settings(m_session, &m_crypto);
      if (settings.MoveFirst()) {
        LONG debugLog = 0;
        m_crypto.Decrypt(settings.m_field4.value, debugLog);
        if (debugLog == 1) {
          m_eventLog.Open();
        } else {
          m_eventLog.Close();
        }
      }
    }
    InitCheckAllowSql(m_crypto);
    return S_OK;
  });
}

void CLogs::FinalRelease() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_session.Close();
  m_dataSource.m_dataSource.Release();
}

// ---- IFilter ----------------------------------------------------------------

HRESULT CLogs::get_DebugLog(VARIANT_BOOL* pVal) {
  std::lock_guard<std::mutex> lock(m_lock);
  return ReadSettingsDebugLog(pVal, m_session, &m_crypto, &m_eventLog);
}

HRESULT CLogs::GetStatusFilter(StatusFilter* status, double* period) {
  std::lock_guard<std::mutex> lock(m_lock);
  return ReadSettingsStatusFilter(status, period, m_session, &m_crypto, &m_eventLog);
}

HRESULT CLogs::get_SafeSearchRedirect(VARIANT_BOOL* value) {
  std::lock_guard<std::mutex> lock(m_lock);
  return ReadSettingsSafeSearchRedirect(value, m_session, &m_crypto, &m_eventLog);
}

HRESULT CLogs::get_IdentificationMode(UserIdentificationModes* value) {
  std::lock_guard<std::mutex> lock(m_lock);
  return ReadSettingsIdentificationMode(value, m_session, &m_crypto, &m_eventLog);
}

HRESULT CLogs::EnableHtmlInfo(BSTR, BSTR, VARIANT_BOOL) { return S_OK; }

HRESULT CLogs::DisableHtmlInfo(BSTR, BSTR, VARIANT_BOOL) { return S_OK; }

HRESULT CLogs::EnableURL(BSTR domain, BSTR, VARIANT_BOOL) {
  constexpr char16_t kPrefix[] = u"Ошибка при смене текста на заблокированной странце: ";
  return Locked({kPrefix, kPrefix, kPrefix}, [&]() -> HRESULT {
    // Stored and looked up by the same cut text, so that a long domain is
    // recorded once.
    const std::size_t length = std::min<std::size_t>(Qub::Logs::TextLength(domain), 511);
    const CStringW text(domain != nullptr ? domain : u"", length);
    // Counted and inserted in one write transaction, so that objects asking
    // for one domain at once record it once.
    Qub::Logs::InTransaction(m_session, [&] {
      if (CLastBlockedURLAccessor::CountByUrl(text, m_session, &m_crypto) != 0) return;
      const std::u16string& sid = m_identity.m_strSid;
      OLEDBCryptoRecordTable<CLastBlockedURLAccessor> table(m_session, &m_crypto);
      table.SetAllStatus(DBSTATUS_S_IGNORE);
      table.SetUrl(text.c_str(), static_cast<int>(text.size()));
      table.SetUserSid(sid.c_str(), static_cast<int>(std::min<std::size_t>(sid.size(), 99)));
      CLastBlockedURLAccessor::InsertRecord(table);
    });
    Qub::SignalGlobalEvent(kUnblockRequestEvent);
    ReportSuccess(u"Сообщение о разблокировании ресурса отправлено");
    return S_OK;
  });
}

HRESULT CLogs::get_Logs(ILogs** ppLogs) {
  if (ppLogs == nullptr) return E_POINTER;
  *ppLogs = static_cast<ILogs*>(this);
  (*ppLogs)->AddRef();
  return S_OK;
}

HRESULT CLogs::InternetCommand(BSTR GUID, VARIANT) {
  constexpr std::u16string_view kCommand(kInternetCommandGuid);
  const std::u16string_view given(GUID != nullptr ? GUID : u"", SysStringLen(GUID));
  // A mismatch answers 0xA0, a success code that peers tell from S_OK.
  if (given != kCommand) return static_cast<HRESULT>(0xA0);
  const std::u16string name = std::u16string(u"Global\\") + kInternetCommandGuid;
  Qub::SignalGlobalEvent(name.c_str());
  return S_OK;
}

HRESULT CLogs::GetCountCategories(int* nCategories) {
  return Counted(
      {u"Ошибка при обращении к БД GetCountCategories: ", u"Криптографическая ошибка при получении категорий: ", u""},
      nCategories, [&] { return GetRowCount(m_session, u"USysTable7"); });
}

HRESULT CLogs::GetAllCategories(int* pnItems, _CATEGORY_INFO2* pCategory) {
  return Locked({u"Ошибка при обращении к БД GetAllCategories: ",
                 u"Криптографическая ошибка при обращении к БД GetAllCategories: ", u""},
                [&]() -> HRESULT {
                  const int capacity = Capacity(pnItems, pCategory);
                  *pnItems = 0;
                  if (capacity < 1) return S_OK;
                  OLEDBCryptoRecordSet<CCategoryStringAccessor> categories(m_session, &m_crypto);
                  for (bool row = categories.MoveFirst(); row; row = categories.MoveNext() == S_OK) {
                    _CATEGORY_INFO2& entry = pCategory[*pnItems];
                    LONG number = 0;
                    m_crypto.Decrypt(categories.m_number.value, number);
                    CStringW name;
                    m_crypto.DecryptStr(name, categories.m_name.value);
                    BSTR text = SysAllocStringLen(name.c_str(), static_cast<UINT>(name.size()));
                    if (text == nullptr) throw QuietFailure{E_OUTOFMEMORY};
                    entry.m_guid = number;
                    // The entry is in/out: a name it already holds is the caller's to give back.
                    if (entry.m_name != nullptr) SysFreeString(entry.m_name);
                    entry.m_name = text;
                    if (++*pnItems >= capacity) break;
                  }
                  return S_OK;
                });
}

HRESULT CLogs::get_Locality(LONG* Locality) {
  return Locked({u"Ошибка при обращении к БД get_Locality: ",
                 u"Криптографическая ошибка при получении фильтром языка: ", u""},
                [&]() -> HRESULT {
                  if (Locality == nullptr) return E_POINTER;
                  OLEDBCryptoRecordSet<CManagerVrelLongAccessor<long>> row(m_session, &m_crypto,
                                                                           u"SELECT Field6 FROM USysTable1");
                  if (row.MoveFirst()) {
                    LONG value = 0;
                    m_crypto.Decrypt(row.m_value.value, value);
                    *Locality = value;
                  }
                  return S_OK;
                });
}
