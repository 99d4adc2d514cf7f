/*
 * Turns a weekly schedule into a status and the minutes it still lasts. BuildFilterTimeIntervals
 * moves finished intervals a week ahead, sorts them by start and joins those that touch the first,
 * so the first block alone decides the answer. Its week second comes from WeekSeconds, to which a
 * caller can add MinutesToSeconds to ask about a later moment.
 */
#include "manager/filter_schedule.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace Qub::Manager {

namespace {
std::int64_t Distance(std::int64_t a, std::int64_t b) { return a > b ? a - b : b - a; }
}  // namespace

std::int64_t MinutesToSeconds(double minutes) {
  constexpr double kLimit = 4611686018427387904.0;  // 2^62
  const double seconds = minutes * 60 + 0.5;
  // The negated comparison also catches NaN, which has no valid integer conversion.
  if (!(seconds < kLimit)) return static_cast<std::int64_t>(kLimit);
  if (!(seconds > -kLimit)) return -static_cast<std::int64_t>(kLimit);
  return static_cast<std::int64_t>(seconds);
}

std::int64_t WeekSeconds(const SYSTEMTIME& local) {
  return ((static_cast<std::int64_t>(local.wDayOfWeek) * 24 + local.wHour) * 60 + local.wMinute) * 60 + local.wSecond;
}

double BuildFilterTimeIntervals(StatusFilter* status, std::int64_t t, const std::vector<WORKTIME>& schedule) {
  if (schedule.empty()) {
    *status = Pause;
    return 0;
  }
  const std::int64_t w = t % kWeekSeconds;
  std::vector<std::pair<std::int64_t, std::int64_t>> intervals;
  intervals.reserve(schedule.size());
  for (const WORKTIME& time : schedule) {
    const std::int64_t day = static_cast<std::int64_t>(time.m_dayOfWeek) * 86400;
    std::int64_t start = day + time.m_timeFrom;
    std::int64_t end = day + time.m_timeTo;
    if (end < w || Distance(end, w) < 2) {
      start += kWeekSeconds;
      end += kWeekSeconds;
    }
    intervals.emplace_back(start, end);
  }
  std::stable_sort(intervals.begin(), intervals.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::int64_t firstStart = intervals.front().first;
  std::int64_t blockEnd = intervals.front().second;
  // Joining needs an exact match: 09:00-12:00 and 12:00-18:00 form one block until 18:00, but a
  // gap of one second ends it.
  for (size_t i = 1; i < intervals.size() && intervals[i].first == blockEnd; ++i) blockEnd = intervals[i].second;
  if (firstStart < w || Distance(firstStart, w) < 2) {
    *status = Active;
    return blockEnd - firstStart < kWeekSeconds ? static_cast<double>(blockEnd - w) / 60.0 : 0.0;
  }
  *status = Pause;
  return static_cast<double>(firstStart - w) / 60.0;
}

}  // namespace Qub::Manager
