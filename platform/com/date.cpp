/*
 * Converts between calendar fields, DATE values and time_t by way of a signed count of days since
 * 1970-01-01. Both DATE conversions shift that count by the DATE epoch, and the time_t helpers
 * pass through SYSTEMTIME and those same conversions. The current local time comes from the system
 * clock unless a mutex-guarded, process-wide override is set.
 */
#include "platform/com/date.h"

#include <cmath>
#include <ctime>
#include <mutex>
#include <optional>
#include <sys/time.h>

namespace {

constexpr double kMinDate = -657434.0;          // 0100-01-01
constexpr double kMaxDate = 2958465.99999999;  // 9999-12-31 23:59:59

// Days since 1970-01-01 of a proleptic Gregorian date.
long DaysFromCivil(long y, unsigned m, unsigned d) {
  // Years run from March here, so January and February count towards the year before and a leap
  // day falls at the year's end.
  y -= m <= 2;
  // Division truncates towards zero; the shift by 399 makes it floor, which keeps yoe within
  // 0..399 for negative years.
  const long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long>(doe) - 719468;
}

// Inverse of DaysFromCivil: finds the 400-year era, the year in it, then the March-based month (mp
// 0 is March).
void CivilFromDays(long z, long& y, unsigned& m, unsigned& d) {
  z += 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Works out to -25569, so adding it turns a DATE's whole part into days since 1970.
const long kDateEpoch = DaysFromCivil(1899, 12, 30);

// Needs m in 1..12, since it indexes the table unchecked.
unsigned DaysInMonth(long y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

SYSTEMTIME FromTm(const std::tm& tm, int ms) {
  SYSTEMTIME st;
  st.wYear = static_cast<WORD>(tm.tm_year + 1900);
  st.wMonth = static_cast<WORD>(tm.tm_mon + 1);
  st.wDayOfWeek = static_cast<WORD>(tm.tm_wday);
  st.wDay = static_cast<WORD>(tm.tm_mday);
  st.wHour = static_cast<WORD>(tm.tm_hour);
  st.wMinute = static_cast<WORD>(tm.tm_min);
  st.wSecond = static_cast<WORD>(tm.tm_sec);
  st.wMilliseconds = static_cast<WORD>(ms);
  return st;
}

}  // namespace

INT SystemTimeToVariantTime(const SYSTEMTIME* time, DATE* date) {
  if (time == nullptr || date == nullptr) return FALSE;
  const SYSTEMTIME& t = *time;
  // The month is tested before DaysInMonth uses it as an index.
  if (t.wYear < 100 || t.wYear > 9999 || t.wMonth < 1 || t.wMonth > 12 || t.wDay < 1 ||
      t.wDay > DaysInMonth(t.wYear, t.wMonth) || t.wHour > 23 || t.wMinute > 59 || t.wSecond > 59) {
    return FALSE;
  }
  const double days = static_cast<double>(DaysFromCivil(t.wYear, t.wMonth, t.wDay) - kDateEpoch);
  // The time of day moves away from zero on both sides: 1899-12-28 18:00 is day -2 with fraction
  // 0.75, giving -2.75.
  const double fraction = (t.wHour * 3600.0 + t.wMinute * 60.0 + t.wSecond) / 86400.0;
  *date = days < 0 ? days - fraction : days + fraction;
  return TRUE;
}

INT VariantTimeToSystemTime(DATE date, SYSTEMTIME* time) {
  // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
  if (time == nullptr || !(date >= kMinDate && date <= kMaxDate)) return FALSE;
  double whole = std::trunc(date);
  long seconds = std::lround(std::fabs(date - whole) * 86400.0);
  // Rounding can reach a full day: 1.999999 gives 86400 seconds, which becomes day 2 at 00:00.
  // Adding 1 is also right for negative dates, as -1.999999 moves on to day 0.
  if (seconds >= 86400) {
    seconds -= 86400;
    whole += 1;
  }
  long y;
  unsigned m, d;
  const long days = static_cast<long>(whole) + kDateEpoch;
  CivilFromDays(days, y, m, d);
  // Reached when the last half second of 9999 rounds up into year 10000.
  if (y > 9999) return FALSE;
  SYSTEMTIME st;
  st.wYear = static_cast<WORD>(y);
  st.wMonth = static_cast<WORD>(m);
  st.wDay = static_cast<WORD>(d);
  // The remainder lies in -6..6, so adding 11 keeps it positive and maps day 0 to 4; day -25569
  // gives -5, then 6, a Saturday.
  st.wDayOfWeek = static_cast<WORD>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  st.wHour = static_cast<WORD>(seconds / 3600);
  st.wMinute = static_cast<WORD>(seconds / 60 % 60);
  st.wSecond = static_cast<WORD>(seconds % 60);
  st.wMilliseconds = 0;
  *time = st;
  return TRUE;
}

namespace {
std::mutex g_clockMutex;
std::optional<SYSTEMTIME> g_localTimeOverride;  // guarded by g_clockMutex
}  // namespace

void GetLocalTime(SYSTEMTIME* time) {
  {
    std::lock_guard<std::mutex> lock(g_clockMutex);
    if (g_localTimeOverride) {
      *time = *g_localTimeOverride;
      return;
    }
  }
  timeval tv;
  gettimeofday(&tv, nullptr);
  std::tm tm;
  const std::time_t t = tv.tv_sec;
  localtime_r(&t, &tm);
  *time = FromTm(tm, static_cast<int>(tv.tv_usec / 1000));
}

// UTC from the clock; the local time override has no effect here.
void GetSystemTime(SYSTEMTIME* time) {
  timeval tv;
  gettimeofday(&tv, nullptr);
  std::tm tm;
  const std::time_t t = tv.tv_sec;
  gmtime_r(&t, &tm);
  *time = FromTm(tm, static_cast<int>(tv.tv_usec / 1000));
}

namespace {

constexpr long kNoOffset = -1000000;

// The offset from UTC of the local time at `t`, in seconds; kNoOffset when
// the calendar cannot show `t`.
long OffsetAt(std::time_t t) {
  std::tm tm;
  if (localtime_r(&t, &tm) == nullptr) return kNoOffset;
  return tm.tm_gmtoff;
}

}  // namespace

namespace platform::com {

DATE DateFromTimeT(std::time_t t) {
  std::tm tm;
  localtime_r(&t, &tm);
  const SYSTEMTIME st = FromTm(tm, 0);
  DATE date = 0;
  SystemTimeToVariantTime(&st, &date);
  return date;
}

bool TimeTFromDate(DATE date, std::time_t& t) {
  SYSTEMTIME st;
  if (!VariantTimeToSystemTime(date, &st)) return false;
  std::tm tm{};
  tm.tm_year = st.wYear - 1900;
  tm.tm_mon = st.wMonth - 1;
  tm.tm_mday = st.wDay;
  tm.tm_hour = st.wHour;
  tm.tm_min = st.wMinute;
  tm.tm_sec = st.wSecond;
  // Leaves it to mktime to decide whether summer time applies.
  tm.tm_isdst = -1;
  std::time_t result = std::mktime(&tm);
  if (result == static_cast<std::time_t>(-1)) return false;
  // In the hour that repeats when the clock goes back, mktime takes the
  // occurrence its last conversion suggests, so one DATE could give two
  // instants an hour apart. The repeat shows as a second instant, an offset
  // change away, that reads back as the same wall time; the earlier one
  // (summer time) is always taken. Changes of offset are taken to be more
  // than a day apart.
  constexpr std::time_t kDay = 86400;
  // The wall time as seconds, as if it were UTC; subtracting a candidate offset gives the instant
  // that would show it.
  const std::time_t wall = result + tm.tm_gmtoff;
  for (const std::time_t probe : {result - kDay, result + kDay}) {
    const long offset = OffsetAt(probe);
    if (offset == tm.tm_gmtoff || offset == kNoOffset) continue;
    const std::time_t other = wall - offset;
    // With the offset falling from 7200 to 3600, a later result of wall - 3600 yields wall - 7200,
    // kept only if 7200 really applies then. At noon that day it no longer does, so the result
    // stands.
    if (other < result && OffsetAt(other) == offset) result = other;
  }
  t = result;
  return true;
}

DATE LocalNow() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  DATE date = 0;
  SystemTimeToVariantTime(&st, &date);
  return date;
}

namespace testing {
// Stores a copy, so the caller's structure need not outlive the call.
void SetLocalTimeOverride(const SYSTEMTIME* time) {
  std::lock_guard<std::mutex> lock(g_clockMutex);
  if (time) {
    g_localTimeOverride = *time;
  } else {
    g_localTimeOverride.reset();
  }
}
}  // namespace testing

}  // namespace platform::com
