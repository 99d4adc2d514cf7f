// The pure steps of the policy document reader: the value forms, the work
// time cleaning and the limit filter.
#include <gtest/gtest.h>

#include <vector>

#include "provisioning/policy_import.h"
#include "provisioning/policy_xml.h"

// Found by argument lookup for the global record.
static bool operator==(const WORKTIME& a, const WORKTIME& b) {
  // The bounds take part as well as the day, so comparing two vectors of work times notices an
  // entry that was shifted or not clamped, not just one on the wrong day.
  return a.m_dayOfWeek == b.m_dayOfWeek && a.m_timeFrom == b.m_timeFrom && a.m_timeTo == b.m_timeTo;
}

namespace {

using namespace Qub::Manager;

TEST(PolicyXmlValues, FlagsIntegersAndGuids) {
  using PolicyXml::ParseXmlBool;
  // The second argument is the answer for text that is neither exact word. "TRUE" with a false
  // fallback shows that case counts, and " true" that blanks are not trimmed.
  EXPECT_TRUE(ParseXmlBool(u"true", false));
  EXPECT_FALSE(ParseXmlBool(u"false", true));
  EXPECT_TRUE(ParseXmlBool(u"True", true));
  EXPECT_FALSE(ParseXmlBool(u"TRUE", false));
  EXPECT_TRUE(ParseXmlBool(u"", true));
  EXPECT_FALSE(ParseXmlBool(u" true", false));

  struct Case {
    const char16_t* text;
    LONG value;
  };
  // Leading blanks and a sign are accepted and reading stops at the first other character, so "
  // -7x" gives -7 and "- 5" gives 0. Text without digits gives 0, zeros in front do not mean octal
  // ("0012" is 12), and a number out of range stops at the nearest LONG limit.
  const Case ints[] = {{u"42", 42},          {u"  -7x", -7},         {u"+3", 3},
                       {u"true", 0},         {u"", 0},               {u"99999999999", 2147483647},
                       {u"-99999999999", -2147483647 - 1}, {u"0012", 12}, {u"- 5", 0}};
  for (const Case& c : ints) {
    // The range constructor narrows each UTF-16 unit to a char, which loses nothing because the
    // case texts are ASCII.
    SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
    EXPECT_EQ(c.value, PolicyXml::ParseXmlInt(c.text));
  }

  const GUID guid = MakeGuid("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
  // The braces are required: the same digits without them give GUID_NULL, just as empty text does.
  // The case of the hex digits does not matter.
  EXPECT_EQ(guid, PolicyXml::ParseXmlGuid(u"{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}"));
  EXPECT_EQ(GUID_NULL, PolicyXml::ParseXmlGuid(u"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"));
  EXPECT_EQ(GUID_NULL, PolicyXml::ParseXmlGuid(u""));
}

TEST(PolicyXmlValues, Words) {
  // The words match by exact case, so "Standby" falls back to 0, the value of "online".
  EXPECT_EQ(0, PolicyXml::StandbyModeOf(u"Standby"));
  EXPECT_EQ(1, PolicyXml::StandbyModeOf(u"standby"));
  EXPECT_EQ(2, PolicyXml::StandbyModeOf(u"shutdown"));
  EXPECT_EQ(0, PolicyXml::StandbyModeOf(u"online"));
  EXPECT_EQ(std::u16string(u"online"), PolicyXml::StandbyModeWord(7));
  // Each reader knows its own word for 2. The other family's word counts as unknown and reads as
  // 0.
  EXPECT_EQ(0, PolicyXml::ProcessAccessOf(u"onlyoneblock"));
  EXPECT_EQ(2, PolicyXml::ProcessAccessOf(u"networkblock"));
  EXPECT_EQ(0, PolicyXml::DeviceAccessOf(u"networkblock"));
  EXPECT_EQ(2, PolicyXml::DeviceAccessOf(u"onlyoneblock"));
  EXPECT_EQ(std::u16string(u"allow"), PolicyXml::DeviceAccessWord(5));
}

TEST(SanitizeWorkTimes, TheFiveVectors) {
  struct Case {
    const char* name;
    std::vector<WORKTIME> in;
    std::vector<WORKTIME> out;
  };
  // Entries are day, from and to, in seconds of the day. For the overlapping pair the lengths are
  // 100 and 350, so the later but longer entry stays. Bounds that merely meet at 200 are no
  // overlap.
  const Case cases[] = {
      {"days above 6 removed", {{9, 0, 100}, {8, 0, 100}, {1, 0, 100}}, {{1, 0, 100}}},
      {"clamped to the day", {{1, -5, 90000}}, {{1, 0, 86400}}},
      {"the shorter of two overlapping goes", {{2, 100, 200}, {2, 150, 500}}, {{2, 150, 500}}},
      {"touching entries stay", {{2, 100, 200}, {2, 200, 300}}, {{2, 100, 200}, {2, 200, 300}}},
      {"of two equal the first stays", {{3, 10, 20}, {3, 10, 20}}, {{3, 10, 20}}},
      {"a negative day goes", {{-1, 0, 10}, {6, 0, 10}}, {{6, 0, 10}}},
      {"other days are not compared", {{1, 0, 100}, {2, 50, 60}}, {{1, 0, 100}, {2, 50, 60}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SanitizeWorkTimes edits its argument in place, so it gets a copy of the constant case.
    std::vector<WORKTIME> times = c.in;
    SanitizeWorkTimes(times);
    EXPECT_EQ(c.out, times);
  }
}

TEST(FilterLimitEntries, FirstOfEachTypeAndKnownTypesOnly) {
  // Type 0 is dropped and the three entries of type 2 shrink to the first, the one with 10, so
  // five entries become two.
  std::vector<LimitEntry> entries = {{0, 1, 1}, {2, 10, 11}, {2, 20, 21}, {2, 30, 31}, {3, 40, 41}};
  FilterLimitEntries(entries);
  ASSERT_EQ(2u, entries.size());
  EXPECT_EQ(2, entries[0].type);
  EXPECT_EQ(10, entries[0].first);
  EXPECT_EQ(3, entries[1].type);
  EXPECT_EQ(40, entries[1].first);
}

}  // namespace
