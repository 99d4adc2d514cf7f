#include "filter/filter.h"

#include "categorisation/category_server.h"
#include "filter/availability_events.h"
#include "filter/change_counter.h"
#include "filter/check_allow_sql.h"
#include "filter/check_caches.h"
#include "filter/decision_index.h"
#include "schema/log_indexes.h"
#include "schema/settings_row.h"
#include "support/conversions.h"
#include "support/database_settings.h"

namespace {

constexpr const char16_t* kConnectError = u"Невозможно подключится к базе данных";
constexpr const char16_t* kInitPrefix = u"Ошибка при подключении к БД: ";
constexpr const char16_t* kListUpgradePrefix = u"Не удалось привести записи чёрного и белого списков к единой форме: ";



// Registers (`on`) or deregisters the object's writer and the process-wide
// one. Open and Close each do nothing when the writer is already so.
void SwitchEventSources(Qub::CEventLog& writer, bool on) {
  if (on) {
    writer.Open();
    Qub::ProcessEventLog().Open();
  } else {
    writer.Close();
    Qub::ProcessEventLog().Close();
  }
}

}  // namespace

CFilter::CFilter() : m_caches(std::make_unique<filter::CheckCaches>()) {}

CFilter::~CFilter() = default;

CSid CFilter::SidOrProcessUser(const CStringW& usid) {
  try {
    return Qub::CSidFromString(usid);
  } catch (const _com_error&) {
    return Qub::GetProcessUserSid();
  }
}

void CFilter::WriteError(const CStringW& text, const std::u16string_view* url, const CSid& user) {
  if (url != nullptr) {
    m_eventLog.Report(Qub::CEventLogRecord(text, CStringW(*url), EVENTLOG_ERROR_TYPE, user));
  } else {
    m_eventLog.Report(Qub::CEventLogRecord(text, EVENTLOG_ERROR_TYPE, false, user));
  }
}

HRESULT CFilter::FinalConstruct() {
  filter::AcquireAvailabilityEvents();
  m_holdsEvents = true;

  if (Qub::DatabaseSettingsNeedLoad()) Qub::LoadDatabaseSettings();

  const HRESULT opened = m_dataSource.Open(CStringW(Qub::GetDatabaseSettings().m_connectionString));
  if (FAILED(opened)) {
    m_eventLog.Report(Qub::CEventLogRecord(kConnectError, EVENTLOG_ERROR_TYPE, true, Qub::GetProcessUserSid()));
    return opened;
  }

  const ErrorTexts texts{kInitPrefix, kInitPrefix, kInitPrefix};
  return Guarded(texts, nullptr, [] { return Qub::GetProcessUserSid(); }, [&] {
    filter::PooledContext context(m_contexts);
    CColumnCrypto& crypto = context->crypto;
    Qub::OLEDB::OLEDBSession session;
    m_dataSource.OpenSession(session);
    m_counted = filter::EnsureChangeCounter(session);
    if (m_counted) {
      m_index = std::make_unique<filter::DecisionIndexKeeper>(m_dataSource, filter::CacheBudgetsFromEnvironment().index);
    }
    Qub::Schema::EnsureLogIndexes(session);
    {
      OLEDBCryptoRecordSet<CManagerVrel_Data_Accessor> row(session, &crypto);
      if (row.MoveFirst()) {
        // The flag is stored as one byte: the rest of the number stays 0.
        LONG debugLog = 0;
        crypto.Decrypt(row.m_field4.value, debugLog);
        SwitchEventSources(m_eventLog, debugLog == 1);
      }
    }
    // After the event source is switched: a file that cannot take the
    // rewrite is read as it is, with one entry.
    CStringW upgradeError;
    if (!filter::UpgradeListRows(session, crypto, upgradeError)) {
      m_eventLog.Report(Qub::CEventLogRecord(CStringW(kListUpgradePrefix) + upgradeError, EVENTLOG_WARNING_TYPE,
                                             false, Qub::GetProcessUserSid()));
    }
    InitCheckAllowSql(crypto);
    OLEDBCryptoRecordSet<CManagerVrel_Data_Accessor> row(session, &crypto);
    if (!row.MoveFirst()) return;
    CStringW httpHost;
    CStringW httpsHost;
    LONG httpPort = 0;
    LONG httpsPort = 0;
    crypto.DecryptStr(httpHost, row.m_field19.value);
    crypto.Decrypt(row.m_field20.value, httpPort);
    crypto.DecryptStr(httpsHost, row.m_field21.value);
    crypto.Decrypt(row.m_field22.value, httpsPort);
    SelectCategoryServer(httpHost, static_cast<DWORD>(httpPort), httpsHost, static_cast<DWORD>(httpsPort));
  });
}

void CFilter::FinalRelease() {
  // Before the data source goes: a build that runs is stopped and joined.
  m_index.reset();
  ResetCategoryClient(true);
  m_dataSource.m_dataSource.Release();
  if (m_holdsEvents) filter::ReleaseAvailabilityEvents();
  m_holdsEvents = false;
}
