// The times of the log tables: the URL log keeps "log seconds" (seconds
// since 1970-01-01 00:00 UTC of the local calendar time a DATE shows, in a
// signed 32-bit column); the term log and the traffic tables keep the DATE
// itself and compare it with decimal text.
#pragma once

#include "platform/com/atlstr.h"
#include "platform/com/types.h"

namespace Qub::Logs {

// A failure that ends a log method with its HRESULT and no event-log entry
// (a date that has no log seconds, a text that cannot be allocated).
struct QuietFailure {
  HRESULT hr;
};

// The log seconds of `date`, read as local calendar time to the second. A
// year before 1900 gives 0. Throws QuietFailure E_FAIL for a year from 1900
// to 1969, and E_INVALIDARG for a DATE that cannot be split into calendar
// fields, one that mktime rejects, and one past 2038-01-19 03:14:07 UTC,
// which 32 bits cannot hold.
LONG LogSecondsFromDate(DATE date);

// The local time of `seconds` as a DATE; 0.0 for a negative value or one
// the calendar conversion rejects.
DATE DateFromLogSeconds(LONG seconds);

// `date` as the decimal text of the date statements of the term log (12
// significant digits) and of the traffic tables (17); a whole value keeps
// its point ("43831."). Throw QuietFailure E_INVALIDARG for a DATE that is
// not a finite number, whose text ("nan") would compare as text, before
// every stored number.
CStringW TermDateText(DATE date);
CStringW TrafficDateText(DATE date);

// `date` itself; throws QuietFailure E_INVALIDARG when it is not a finite
// number (the engine would store it as NULL).
DATE CheckedDate(DATE date);

}  // namespace Qub::Logs
