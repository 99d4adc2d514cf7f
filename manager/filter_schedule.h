// The filter-time schedule of the filter status: which status the week's
// filter-time intervals give at a moment, and for how many minutes.
#pragma once

#include <cstdint>
#include <vector>

#include "module/manager_interfaces.h"

namespace Qub::Manager {

inline constexpr std::int64_t kWeekSeconds = 604800;

// The status at week second `t` (0 is Sunday 00:00; t is first taken
// modulo one week, keeping its sign) under `schedule` (days from Sunday =
// 0, times in seconds after midnight), and the minutes until it changes:
// Active with the minutes to the end of the block of touching intervals
// that runs at t (0 when that block spans a whole week or more), or Pause
// with the minutes to the next interval's start. An interval that ended
// before t, or ends less than 2 seconds from it, counts as next week's; one
// that starts less than 2 seconds after t counts as running. An empty
// schedule gives Pause and 0. 64-bit arithmetic: no input overflows.
double BuildFilterTimeIntervals(StatusFilter* status, std::int64_t t, const std::vector<WORKTIME>& schedule);

// x minutes as whole seconds (x * 60 + 0.5, truncated), held within
// +-2^62 so that sums of a few of them cannot overflow.
std::int64_t MinutesToSeconds(double minutes);

// The week seconds of a local calendar time: ((weekday * 24 + hour) * 60 +
// minute) * 60 + second, weekday 0 being Sunday.
std::int64_t WeekSeconds(const SYSTEMTIME& local);

}  // namespace Qub::Manager
