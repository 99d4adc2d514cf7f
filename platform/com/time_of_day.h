// Times of day as text, in the two forms the policy documents use: the
// OLE date parser's reading of a time ("H:MM" or "H:MM:SS", 24-hour or with
// AM/PM) and the "%H:%M:%S" form of a DATE's time part.
#pragma once

#include <string>

#include "platform/com/types.h"

namespace platform::com {

// The time of day in `text` as the fraction of a DATE day (0 <= *time < 1):
// optional white space, an optional date part ended by white space (digits
// joined by '/', '-' or '.'), then hours, ':' minutes and optionally ':'
// seconds (one or two digits each), then optionally "AM" or "PM" (any
// case, white space before it allowed) and white space. Hours 0 to 23, or
// 1 to 12 with AM/PM (12 AM is midnight); minutes and seconds 0 to 59.
// Anything else is false and *time is 0.
bool ParseTimeOfDay(const char16_t* text, DATE* time);

// The time part of `date` as "%H:%M:%S" (24-hour, two digits each), the
// date rounded to the second as VariantTimeToSystemTime does; the text
// "Invalid DateTime" for a value outside the DATE range (NaN included).
std::u16string FormatTimeOfDay(DATE date);

}  // namespace platform::com
