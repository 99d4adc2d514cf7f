#include "logs/log_time.h"

#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>

#include "platform/com/date.h"
#include "platform/com/winerror.h"
#include "support/conversions.h"

namespace Qub::Logs {

LONG LogSecondsFromDate(DATE date) {
  SYSTEMTIME st;
  if (!VariantTimeToSystemTime(date, &st)) throw QuietFailure{E_INVALIDARG};
  if (st.wYear < 1900) return 0;
  if (st.wYear < 1970) throw QuietFailure{E_FAIL};
  std::time_t t = 0;
  if (!platform::com::TimeTFromDate(date, t) || t > std::numeric_limits<LONG>::max() ||
      t < std::numeric_limits<LONG>::min()) {
    throw QuietFailure{E_INVALIDARG};
  }
  return static_cast<LONG>(t);
}

DATE DateFromLogSeconds(LONG seconds) {
  if (seconds < 0) return 0.0;
  return platform::com::DateFromTimeT(static_cast<std::time_t>(static_cast<std::int64_t>(seconds)));
}

DATE CheckedDate(DATE date) {
  if (!std::isfinite(date)) throw QuietFailure{E_INVALIDARG};
  return date;
}

CStringW TermDateText(DATE date) { return DoubleToString(CheckedDate(date), 12); }

CStringW TrafficDateText(DATE date) { return DoubleToString(CheckedDate(date), 17); }

}  // namespace Qub::Logs
