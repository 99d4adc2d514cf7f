// The filter status: its change against the filter-time schedule, its
// reading, and the filter-time hooks that the schedule is read through.
#include <cmath>

#include "manager/filter_schedule.h"
#include "manager/manager.h"
#include "manager/settings_row_update.h"
#include "platform/com/date.h"
#include "schema/policy_accessors.h"
#include "schema/reported_call.h"
#include "support/named_events.h"
#include "support/shared_record_sets.h"

namespace Qub::Manager {

using Qub::Schema::MarkEncrypted;
using Qub::Schema::ReportError;
using Qub::Schema::RunReported;

namespace {

// A period of exactly this value is a command, not a duration: work the status out again from the
// stored one and the schedule. The status passed with it is range-checked but otherwise has no
// effect.
constexpr double kReevaluate = -7.0;

// An OLE date on the continuous day scale (dates before 1899-12-30 carry
// their time of day as a positive fraction).
double ContinuousDays(DATE date) {
  if (date >= 0) return date;
  // For example, -1.25 is 06:00 on 1899-12-29: trunc gives -1, the fraction of -0.25 changes sign,
  // and the result is -0.75, a quarter of a day after -1.
  const double days = std::trunc(date);
  return days - (date - days);
}

}  // namespace

HRESULT CManager::FilterTimesGetCountTimeParts(INT* nTimeParts) {
  if (nTimeParts == nullptr) return E_POINTER;
  static constexpr const char16_t* kPrefix = u"Получение длины списка временных интервалов ";
  return RunReported(&m_eventLog, {kPrefix, kPrefix, kPrefix}, [&] {
    *nTimeParts = GetRowCount(m_session, u"USysTable25");
    return S_OK;
  });
}

HRESULT CManager::FilterTimesGetWorkTimes(INT* pnTimeParts, WORKTIME* pWorkTime) {
  if (pnTimeParts == nullptr) return E_POINTER;
  if (*pnTimeParts > 0 && pWorkTime == nullptr) return E_POINTER;
  static constexpr const char16_t* kPrefix = u"Получение временного интервала ";
  return RunReported(&m_eventLog, {kPrefix, kPrefix, kPrefix}, [&] {
    // On entry the count is the capacity of the buffer, on success the number of intervals
    // written. A capacity of zero or less reads no row and gives back 0.
    const INT capacity = *pnTimeParts;
    INT filled = 0;
    OLEDBCryptoRecordSet<CFilterTimesAccessor> rows(m_session, &m_crypto);
    for (bool row = capacity > 0 && rows.MoveFirst(); row && filled < capacity;) {
      WORKTIME time{};
      m_crypto.Decrypt(rows.m_dayOfWeek.value, time.m_dayOfWeek);
      m_crypto.Decrypt(rows.m_timeFrom.value, time.m_timeFrom);
      m_crypto.Decrypt(rows.m_timeTo.value, time.m_timeTo);
      pWorkTime[filled++] = time;
      if (filled == capacity) break;
      const HRESULT hr = rows.MoveNext();
      if (FAILED(hr)) throw OLEDB::ExceptionDB(hr);
      // S_OK means another row is there; a different success code ends the loop.
      row = hr == S_OK;
    }
    *pnTimeParts = filled;
    return S_OK;
  });
}

// Adjusts status and period in place. A period of 0 asks how long the given status can last,
// kReevaluate takes the status from the schedule too, and another value is a duration that may be
// extended. With an empty schedule the result is Pause and 0, whatever was asked for.
void CManager::NextFilterTimeBoundary(StatusFilter* status, double* period) {
  // The object's own IFilterTimes, through its hooks: database
  // initialisation changes the status before any client is authorised.
  INT count = 0;
  if (const HRESULT hr = FilterTimesGetCountTimeParts(&count); FAILED(hr)) throw _com_error(hr);
  std::vector<WORKTIME> schedule;
  if (count > 0) {
    schedule.resize(static_cast<size_t>(count));
    if (const HRESULT hr = FilterTimesGetWorkTimes(&count, schedule.data()); FAILED(hr)) throw _com_error(hr);
    // Rows may have gone since they were counted. An unfilled tail would otherwise act as
    // zero-length intervals at Sunday 00:00.
    schedule.resize(static_cast<size_t>(std::max(count, 0)));
  }
  if (schedule.empty()) {
    *status = Pause;
    *period = 0;
    return;
  }
  SYSTEMTIME local{};
  GetLocalTime(&local);
  const std::int64_t w = WeekSeconds(local);
  if (*period == 0) {
    StatusFilter s1 = Disable;
    const double m1 = BuildFilterTimeIntervals(&s1, w, schedule);
    // A status that contradicts the schedule holds through the rest of the present phase and the
    // whole next one, where the schedule agrees with it. With Monday 09:00-18:00, Active requested
    // on Monday at 08:00 gives m1 = 60; one second past 09:00 there are 539.98 minutes left, so
    // the period is 599.98.
    if (s1 != *status) {
      StatusFilter s2 = Disable;
      *period = m1 + BuildFilterTimeIntervals(&s2, w + MinutesToSeconds(m1) + 1, schedule);
    } else {
      *period = m1;
    }
  } else if (*period == kReevaluate) {
    *period = BuildFilterTimeIntervals(status, w, schedule);
  } else {
    StatusFilter s = Disable;
    const double m = BuildFilterTimeIntervals(&s, w + MinutesToSeconds(*period), schedule);
    // If the schedule gives the same status when the period runs out, the period is stretched to
    // the next boundary. With Monday 09:00-18:00, Pause for 30 minutes from Monday 17:45 ends at
    // 18:15, where Pause lasts 9525 more minutes, so the period becomes 9555.
    if (s == *status) *period += m;
  }
}

HRESULT CManager::ManagerChangeStatusFilter(StatusFilter status, DOUBLE period) {
  // The range check relies on Disable being the lowest and Pause the highest status value. NaN and
  // infinities are refused before they reach the date arithmetic or the settings row.
  if (status < Disable || status > Pause || !std::isfinite(period)) return E_INVALIDARG;
  static constexpr const char16_t* kPrefix = u"Ошибка при смене статуса фильтра: ";
  bool began = false;
  return RunReported(&m_eventLog, {kPrefix, kPrefix, kPrefix}, [&]() -> HRESULT {
    try {
      const StatusFilter storedStatus = m_statusFilter;
      const double storedPeriod = m_statusPeriod;
      StatusFilter newStatus = status;
      double newPeriod = period;
      const DATE now = platform::com::LocalNow();
      DATE storeTime = now;
      if (period == kReevaluate) {
        // A re-evaluation leaves two stored states alone: Stop, and Pause with a period of -1,
        // which is compared with a tolerance.
        if (storedStatus == Stop) return S_OK;
        if (storedStatus == Pause && std::fabs(storedPeriod + 1.0) < 0.000001) return S_OK;
        // Only whole minutes count: a stored period of 90.9 is taken as 90, which is 0.0625 of a
        // day. If that end has passed, newPeriod is still kReevaluate and the schedule alone
        // decides below.
        const double end = ContinuousDays(m_statusTime) + std::trunc(storedPeriod) / 1440.0;
        if (end > ContinuousDays(now)) {
          newStatus = storedStatus;
          newPeriod = storedPeriod;
          if (storedPeriod > 0) {
            storeTime = m_statusTime;
          } else if (storedStatus == Pause) {
            newStatus = Active;
          }
        }
        NextFilterTimeBoundary(&newStatus, &newPeriod);
      } else if ((status == Active || status == Pause) && period >= 0) {
        // Other statuses, and negative periods other than kReevaluate, bypass the schedule and are
        // stored as given.
        NextFilterTimeBoundary(&newStatus, &newPeriod);
      }
      // With nothing changed there is no write and no event, and the stored start time is not
      // renewed.
      if (newStatus == storedStatus && newPeriod == storedPeriod) return S_OK;

      m_session.BeginTransaction();
      began = true;
      const bool written = UpdateSettingsRow(m_session, m_crypto, [&](CManagerVrel_Data_Accessor& row) {
        const LONG statusValue = newStatus;
        MarkEncrypted(row.m_field13, m_crypto.EncryptInt(&statusValue, row.m_field13.value, sizeof row.m_field13.value));
        MarkEncrypted(row.m_field14, m_crypto.EncryptDouble(&newPeriod, row.m_field14.value, sizeof row.m_field14.value));
        MarkEncrypted(row.m_field15, m_crypto.EncryptDouble(&storeTime, row.m_field15.value, sizeof row.m_field15.value));
      });
      m_session.CommitTransaction();
      began = false;
      // Without a settings row nothing was stored: a failure, not success.
      if (!written) {
        ReportError(&m_eventLog, CStringW(kPrefix) + u"нет строки настроек");
        return E_FAIL;
      }
      // The members follow the commit, so a failed write leaves them at their former values.
      m_statusFilter = newStatus;
      m_statusPeriod = newPeriod;
      m_statusTime = storeTime;
      m_statusTimeValid = true;
      // After the commit, so that a process woken by them reads the new row.
      SignalGlobalEvent(u"Global\\C1028BEE-5DDA-409c-A8C0-E6E2B97F27E8");
      SignalGlobalEvent(u"Global\\8F8AF6A9-2D1D-4DCC-A268-347F6634DF04");
      return S_OK;
    } catch (...) {
      // `began` is cleared after the commit, so an exception from a later step does not abort a
      // transaction that has already ended.
      if (began) m_session.AbortTransaction();
      throw;
    }
  });
}

HRESULT CManager::ManagerGetStatusFilter(StatusFilter* status, DOUBLE* period) {
  if (status == nullptr || period == nullptr) return E_POINTER;
  static constexpr const char16_t* kPrefix = u"Ошибка при получении статуса фильтра: ";
  return RunReported(&m_eventLog, {kPrefix, kPrefix, kPrefix}, [&] {
    m_dataSource.OpenSession(m_session);
    StatusFilter readStatus = Disable;
    double readPeriod = 0;
    // The values are read into locals, so a failed read changes neither the members nor the
    // caller's variables.
    const HRESULT hr = ReadSettingsStatusFilter(&readStatus, &readPeriod, m_session, &m_crypto, &m_eventLog);
    if (FAILED(hr)) return hr;
    m_statusFilter = readStatus;
    m_statusPeriod = readPeriod;
    // The time of this reading becomes the start from which a later re-evaluation counts the
    // period.
    m_statusTime = platform::com::LocalNow();
    m_statusTimeValid = true;
    *status = readStatus;
    *period = readPeriod;
    return hr;
  });
}

// Both calls forward unchanged, so this interface gets the same checks, transaction and events as
// the manager's own.
HRESULT CManager::UpdateDataChangeStatusFilter(StatusFilter s, DOUBLE p) { return ManagerChangeStatusFilter(s, p); }
HRESULT CManager::UpdateDataGetStatusFilter(StatusFilter* s, DOUBLE* p) { return ManagerGetStatusFilter(s, p); }

}  // namespace Qub::Manager
