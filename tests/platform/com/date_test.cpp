#include "platform/com/date.h"

#include <gtest/gtest.h>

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
  EXPECT_DOUBLE_EQ(43831.5, platform::com::LocalNow());

  platform::com::testing::SetLocalTimeOverride(nullptr);
  GetLocalTime(&got);
  EXPECT_GT(got.wYear, 2020);
}

}  // namespace
