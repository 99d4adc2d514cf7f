// OLE DATE: days since 1899-12-30 00:00 as a double; the fraction is the
// time of day, also for dates before that day (-1.25 is 1899-12-29 06:00).
#pragma once

#include <ctime>

#include "platform/com/types.h"

// Calendar time to DATE; milliseconds are ignored. FALSE for a field out of
// range (years 100 to 9999).
INT SystemTimeToVariantTime(const SYSTEMTIME* time, DATE* date);
// DATE to calendar time, rounded to the nearest second (milliseconds 0).
// FALSE outside 0100-01-01 .. 9999-12-31.
INT VariantTimeToSystemTime(DATE date, SYSTEMTIME* time);
void GetLocalTime(SYSTEMTIME* time);
void GetSystemTime(SYSTEMTIME* time);

namespace platform::com {
// The local calendar time of a time_t as a DATE.
DATE DateFromTimeT(std::time_t t);
// A DATE read as local calendar time, to time_t; false when mktime rejects
// it. A wall time that occurs twice (the hour repeated when summer time
// ends) is always its first occurrence; one that does not occur (the hour
// skipped when it begins) is read as mktime normalises it.
bool TimeTFromDate(DATE date, std::time_t& t);
// The current local time as a DATE.
DATE LocalNow();

namespace testing {
// When set, GetLocalTime and LocalNow answer this local calendar time
// instead of the clock's (milliseconds as given). Process-wide; for
// in-process tests only. Null restores the clock.
void SetLocalTimeOverride(const SYSTEMTIME* time);
}  // namespace testing
}  // namespace platform::com
