// Times of day as the policy documents write and read them.
#include "platform/com/time_of_day.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using platform::com::FormatTimeOfDay;
using platform::com::ParseTimeOfDay;

// A time of day is a fraction of a day, as in a DATE: 23:30 is 84600 / 86400, about 0.979.
constexpr double Seconds(int h, int m, int s) { return (h * 3600.0 + m * 60.0 + s) / 86400.0; }

TEST(TimeOfDay, ParsesTheTimeAndDropsADatePart) {
  struct Case {
    const char* name;
    const char16_t* text;
    double time;
  };
  const Case cases[] = {
      {"24-hour with seconds", u"23:30:00", Seconds(23, 30, 0)},
      {"without seconds", u"7:05", Seconds(7, 5, 0)},
      {"blanks around", u"  08:15:30  ", Seconds(8, 15, 30)},
      {"PM", u"11:30 PM", Seconds(23, 30, 0)},
      {"am lower case, no blank", u"9:00am", Seconds(9, 0, 0)},
      {"12 AM is midnight", u"12:00:00 AM", 0.0},
      {"12 PM is noon", u"12:00 PM", Seconds(12, 0, 0)},
      {"date part dropped", u"2026-12-27 06:45:10", Seconds(6, 45, 10)},
      {"slashed date part", u"12/27/2026 1:02:03 PM", Seconds(13, 2, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // -1 is no valid answer, so a parser that returned without writing would be caught.
    DATE time = -1;
    EXPECT_TRUE(ParseTimeOfDay(c.text, &time));
    EXPECT_DOUBLE_EQ(c.time, time);
  }
}

TEST(TimeOfDay, AnythingElseIsMidnight) {
  // With AM or PM the hour must be 1 to 12, which rules out both 13:00 PM and 0:10 AM. An hour
  // without minutes or a date without a time is refused too.
  for (const char16_t* text : {u"25:00:00", u"23:60", u"10:00:61", u"13:00 PM", u"0:10 AM", u"noon", u"", u"12",
                               u"12:30:00 x", u"1:2:3:4", u"123:00", u"2026-12-27", u"-1:00"}) {
    SCOPED_TRACE(std::string(text, text + std::char_traits<char16_t>::length(text)));
    DATE time = -1;
    EXPECT_FALSE(ParseTimeOfDay(text, &time));
    EXPECT_EQ(0.0, time);
  }
  DATE time = -1;
  EXPECT_FALSE(ParseTimeOfDay(nullptr, &time));
  EXPECT_EQ(0.0, time);
}

TEST(TimeOfDay, FormatsTheTimePartRoundedToTheSecond) {
  EXPECT_EQ(u"00:00:00", FormatTimeOfDay(0.0));
  EXPECT_EQ(u"23:30:00", FormatTimeOfDay(23.5 / 24));
  EXPECT_EQ(u"06:00:00", FormatTimeOfDay(46000.25));
  // In a negative DATE the fraction still counts forward from midnight, so -1.25 is 06:00, not
  // 18:00.
  EXPECT_EQ(u"06:00:00", FormatTimeOfDay(-1.25));
  EXPECT_EQ(u"00:00:01", FormatTimeOfDay(0.6 / 86400));
  // Far beyond the last day a DATE can hold, in the year 9999.
  EXPECT_EQ(u"Invalid DateTime", FormatTimeOfDay(1e9));
  EXPECT_EQ(u"Invalid DateTime", FormatTimeOfDay(std::numeric_limits<double>::quiet_NaN()));
}

}  // namespace
