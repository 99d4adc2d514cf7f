/*
 * Checks the replaceable local clock and the conversion of DATE values to time_t. The first test
 * sets a fixed local time, reads it through GetLocalTime and LocalNow, then clears it. The second
 * switches TZ to Berlin and compares conversions with known UTC seconds. Both change state that
 * outlives a test, so each ends by putting it back.
 */
#include "platform/com/date.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

TEST(LocalClock, OverrideIsAnsweredUntilCleared) {
  SYSTEMTIME set{};
  set.wYear = 2020;
  set.wMonth = 1;
  set.wDayOfWeek = 3;
  set.wDay = 1;
  set.wHour = 12;
  platform::com::testing::SetLocalTimeOverride(&set);
  SYSTEMTIME got{};
  GetLocalTime(&got);
  EXPECT_EQ(2020, got.wYear);
  EXPECT_EQ(12, got.wHour);
  // A DATE counts days and keeps the time as a fraction: 1 January 2020 is day 43831, and noon
  // adds 0.5.
  EXPECT_DOUBLE_EQ(43831.5, platform::com::LocalNow());

  platform::com::testing::SetLocalTimeOverride(nullptr);
  GetLocalTime(&got);
  EXPECT_GT(got.wYear, 2020);
}

}  // namespace

namespace {

DATE Berlin(WORD month, WORD day, WORD hour, WORD minute) {
  const SYSTEMTIME st{2020, month, 0, day, hour, minute, 0, 0};
  DATE date = 0;
  EXPECT_TRUE(SystemTimeToVariantTime(&st, &date));
  return date;
}

// Local wall times around both changes of 2020 in Berlin, each converted
// right after a summer and after a winter conversion: mktime's answer for
// the repeated hour otherwise follows the conversion before it.
TEST(TimeTFromDate, RepeatedHourIsItsFirstOccurrenceWhateverCameBefore) {
  const char* saved = getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv; afterwards `saved` only tells an
  // unset TZ from an empty one.
  const std::string previous = saved != nullptr ? saved : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  struct Case {
    const char* name;
    DATE date;
    std::time_t seconds;
  };
  // 2:30 on 25 October occurs twice; 1603585800 is 00:30 UTC, the summer reading, 7200 seconds
  // before 3:30 winter time.
  const Case cases[] = {
      {"before the repeated hour", Berlin(10, 25, 1, 30), 1603582200},
      {"repeated hour: summer time", Berlin(10, 25, 2, 30), 1603585800},
      {"after the repeated hour", Berlin(10, 25, 3, 30), 1603593000},
      {"skipped hour: moved on", Berlin(3, 29, 2, 30), 1585445400},
      {"after the skipped hour", Berlin(3, 29, 3, 30), 1585445400},
      {"summer", Berlin(7, 1, 12, 0), 1593597600},
      {"winter", Berlin(12, 1, 12, 0), 1606820400},
  };
  for (const DATE before : {Berlin(7, 1, 12, 0), Berlin(12, 1, 12, 0)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (before == cases[5].date ? " after summer" : " after winter"));
      std::time_t t = 0;
      ASSERT_TRUE(platform::com::TimeTFromDate(before, t));
      ASSERT_TRUE(platform::com::TimeTFromDate(c.date, t));
      EXPECT_EQ(c.seconds, t);
    }
  }
  if (saved != nullptr) {
    setenv("TZ", previous.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
