// The hourly traffic accounting of the Logs class: reports booked into
// hour buckets, overall (USysTable26) and per user (USysTable27), and the
// readers that sum the buckets per calendar day.
#include <cstdint>

#include "logs/log_accessors.h"
#include "logs/logs_internal.h"
#include "platform/com/date.h"
#include "schema/statement_text.h"

using Qub::Logs::Capacity;
using Qub::Logs::FilledRecords;
using Qub::Logs::InTransaction;
using Qub::Logs::Limited;
using Qub::Logs::NewText;
using Qub::Logs::SetColumnValue;
using Qub::Logs::TextLength;
using Qub::OLEDB::NextRowOrThrow;
using Qub::OLEDB::OLEDBRecordSet;
using Qub::OLEDB::OLEDBRecordTable;
using Qub::Schema::ErrorPrefixes;

namespace {

// The whole hour of `date`; `date` itself when it has no calendar form.
DATE HourBucket(DATE date) {
  SYSTEMTIME st;
  if (!VariantTimeToSystemTime(date, &st)) return date;
  SYSTEMTIME hour = st;
  hour.wMinute = 0;
  hour.wSecond = 0;
  hour.wMilliseconds = 0;
  DATE bucket = 0;
  SYSTEMTIME check;
  if (!SystemTimeToVariantTime(&hour, &bucket) || !VariantTimeToSystemTime(bucket, &check)) return date;
  if (check.wYear != hour.wYear || check.wMonth != hour.wMonth || check.wDay != hour.wDay ||
      check.wHour != hour.wHour || check.wMinute != 0 || check.wSecond != 0) {
    return date;
  }
  return bucket;
}

// A user name as USysTable27 keeps it: NULL is the empty name, and a long
// one is cut to 255 characters, so that every lookup by the name that was
// reported finds the row that report stored.
CStringW StoredUserName(BSTR user) {
  const std::size_t length = std::min<std::size_t>(TextLength(user), CLogTrafficUserAccessor::kMaxUserName);
  return CStringW(user != nullptr ? user : u"", length);
}

// Stored volumes are the 32-bit patterns of the unsigned values; sums wrap.
LONG Volume(ULONG value) { return static_cast<LONG>(value); }
LONG AddVolume(LONG stored, ULONG value) { return static_cast<LONG>(static_cast<ULONG>(stored) + value); }

// Books the volumes of `log` into the first row of `table`'s open selection,
// or into a new row when it has none. `fillNew` sets the key columns of a
// new row.
template <class Accessor, class FillNew>
void Book(OLEDBRecordTable<Accessor>& table, const LOG_TRAFFIC& log, bool add, FillNew&& fillNew) {
  if (table.MoveFirst()) {
    const LONG in = add ? AddVolume(table.m_in.value, log.m_volumeIN) : Volume(log.m_volumeIN);
    const LONG out = add ? AddVolume(table.m_out.value, log.m_volumeOUT) : Volume(log.m_volumeOUT);
    table.SetAllStatus(DBSTATUS_S_IGNORE);
    SetColumnValue(table.m_in, in);
    SetColumnValue(table.m_out, out);
    table.UpdateRow();
    return;
  }
  table.SetAllStatus(DBSTATUS_S_IGNORE);
  fillNew(table);
  SetColumnValue(table.m_in, Volume(log.m_volumeIN));
  SetColumnValue(table.m_out, Volume(log.m_volumeOUT));
  table.InsertRow();
}

// The calendar day of a DATE, for folding hours into days.
std::int64_t DayOf(DATE date) {
  SYSTEMTIME st;
  if (!VariantTimeToSystemTime(date, &st)) return static_cast<std::int64_t>(date);
  return (static_cast<std::int64_t>(st.wYear) * 12 + st.wMonth) * 31 + st.wDay;
}

bool SameName(BSTR a, BSTR b) {
  const std::u16string_view x(a != nullptr ? a : u"", SysStringLen(a));
  const std::u16string_view y(b != nullptr ? b : u"", SysStringLen(b));
  return x == y;
}

void FreeTrafficName(LOG_TRAFFIC& entry) { SysFreeString(entry.m_username); }

// Folds the `count` entries by day (and user name): every later entry of
// the same day is summed into the first and removed. Returns the count left.
int FoldByDay(LOG_TRAFFIC* entries, int count) {
  for (int i = 0; i < count; ++i) {
    const std::int64_t day = DayOf(entries[i].m_datetime);
    for (int j = i + 1; j < count;) {
      if (DayOf(entries[j].m_datetime) != day || !SameName(entries[i].m_username, entries[j].m_username)) {
        ++j;
        continue;
      }
      entries[i].m_volumeIN += entries[j].m_volumeIN;
      entries[i].m_volumeOUT += entries[j].m_volumeOUT;
      SysFreeString(entries[j].m_username);
      for (int k = j; k + 1 < count; ++k) entries[k] = entries[k + 1];
      entries[--count] = LOG_TRAFFIC{};
    }
  }
  return count;
}

}  // namespace

HRESULT CLogs::BookTraffic(const LOG_TRAFFIC& log, bool add, const ErrorPrefixes& prefixes) {
  return Locked(prefixes, [&]() -> HRESULT {
    const DATE bucket = HourBucket(log.m_datetime);
    const CStringW user = StoredUserName(log.m_username);
    InTransaction(m_session, [&] {
      OLEDBRecordTable<CLogTrafficAccessor> hours(m_session);
      CStringW sql;
      hours.Open((CLogTrafficAccessor::GetSelectByDateSql(sql, bucket, bucket) + u" LIMIT 1").c_str());
      Book(hours, log, add, [&](CLogTrafficAccessor& row) { SetColumnValue(row.m_hour, bucket); });
      if (user.IsEmpty()) return;
      OLEDBRecordTable<CLogTrafficUserAccessor> users(m_session);
      CLogTrafficUserAccessor::OpenByUserAndDate(users, user, bucket, bucket);
      Book(users, log, add, [&](CLogTrafficUserAccessor& row) {
        SetColumnValue(row.m_hour, bucket);
        row.SetUserName(user);
      });
    });
    return S_OK;
  });
}

HRESULT CLogs::AddTraffic(LOG_TRAFFIC log) {
  return BookTraffic(log, true,
                     {u"Ошибка при обращении к БД AddTraffic: ", u"Криптографическая ошибка в AddTraffic: ", u""});
}

HRESULT CLogs::SetTraffic(LOG_TRAFFIC log) {
  return BookTraffic(log, false,
                     {u"Ошибка при обращении к БД SetTraffic: ", u"Криптографическая ошибка в SetTraffic: ", u""});
}

HRESULT CLogs::get_SizeTrafficByDate(DATE date1, DATE date2, int* nItems) {
  return Counted({u"Ошибка при обращении к БД get_SizeTrafficByDate: ",
                  u"Криптографическая ошибка в get_SizeTrafficByDate: ", u""},
                 nItems, [&] { return CLogTrafficAccessor::CountByDate(m_session, date1, date2); });
}

HRESULT CLogs::get_SizeTrafficUserByDate(BSTR user, DATE date1, DATE date2, int* nItems) {
  return Counted({u"Ошибка при обращении к БД get_SizeTrafficUserByDate: ",
                  u"Криптографическая ошибка в get_SizeTrafficUserByDate: ", u""},
                 nItems, [&] {
                   const CStringW name = StoredUserName(user);
                   return CLogTrafficUserAccessor::CountByUserAndDate(m_session, name, date1, date2);
                 });
}

void CLogs::ReadTraffic(int* pnItems, LOG_TRAFFIC* pLog, DATE date1, DATE date2, const BSTR* user) {
  const int capacity = Capacity(pnItems, pLog);
  if (capacity <= 0) {
    *pnItems = 0;
    return;
  }
  FilledRecords<LOG_TRAFFIC> filled(pLog, FreeTrafficName);
  if (user == nullptr) {
    CStringW sql;
    CLogTrafficAccessor::GetSelectByDateSql(sql, date1, date2);
    OLEDBRecordSet<CLogTrafficAccessor> rows(m_session, Limited(sql, capacity).c_str());
    for (bool row = rows.MoveFirst(); row && filled.Count() < capacity; row = NextRowOrThrow(rows)) {
      LOG_TRAFFIC& entry = filled.Next();
      entry.m_datetime = rows.m_hour.value;
      entry.m_volumeIN = static_cast<ULONG>(rows.m_in.value);
      entry.m_volumeOUT = static_cast<ULONG>(rows.m_out.value);
    }
  } else {
    const CStringW name = StoredUserName(*user);
    CStringW sql;
    CLogTrafficUserAccessor::GetSelectByUserAndDateSql(sql, date1, date2);
    OLEDBRecordSet<CLogTrafficUserAccessor> rows(m_session, false);
    Qub::Schema::OpenWithTexts(rows, Limited(sql, capacity), {name});
    for (bool row = rows.MoveFirst(); row && filled.Count() < capacity; row = NextRowOrThrow(rows)) {
      LOG_TRAFFIC& entry = filled.Next();
      entry.m_username = NewText(rows.m_username);
      entry.m_datetime = rows.m_hour.value;
      entry.m_volumeIN = static_cast<ULONG>(rows.m_in.value);
      entry.m_volumeOUT = static_cast<ULONG>(rows.m_out.value);
    }
  }
  *pnItems = FoldByDay(pLog, filled.Keep());
}

HRESULT CLogs::GetTrafficByDate(DATE date1, DATE date2, int* pnItems, LOG_TRAFFIC* pLog) {
  return Locked({u"Ошибка при обращении к БД GetTrafficByDate: ", u"Криптографическая ошибка в GetTrafficByDate: ",
                 u""},
                [&]() -> HRESULT {
                  ReadTraffic(pnItems, pLog, date1, date2, nullptr);
                  return S_OK;
                });
}

HRESULT CLogs::GetTrafficUserByDate(BSTR user, DATE date1, DATE date2, int* pnItems, LOG_TRAFFIC* pLog) {
  return Locked({u"Ошибка при обращении к БД GetTrafficUserByDate: ",
                 u"Криптографическая ошибка в GetTrafficUserByDate: ", u""},
                [&]() -> HRESULT {
                  ReadTraffic(pnItems, pLog, date1, date2, &user);
                  return S_OK;
                });
}
