/*
 * Fixes the exact output of the text helpers, corner cases included. Malformed SIDs raise an
 * error, while bad UTF-8 gives an empty string; numbers, GUIDs, SQL SET lists and split tokens are
 * compared character by character, each test standing alone.
 */
#include "support/conversions.h"

#include <gtest/gtest.h>

namespace {

TEST(CSidFromString, ValidAndMalformed) {
  EXPECT_EQ(u"S-1-5-32-544", Qub::CSidFromString(u"S-1-5-32-544").Sid());
  EXPECT_EQ(u"S-1-5-18", Qub::CSidFromString(u"SY").Sid());
  for (const char16_t* bad : {u"", u"S-1", u"S-2-5-18", u"S-1-5-x", u"user", u"S-1-5-18-"}) {
    SCOPED_TRACE(std::string(bad, bad + std::char_traits<char16_t>::length(bad)));
    try {
      Qub::CSidFromString(bad);
      ADD_FAILURE() << "accepted";
    } catch (const _com_error& e) {
      EXPECT_EQ(E_INVALIDARG, e.Error());
    }
  }
}

TEST(NumberText, Forms) {
  struct Case {
    double value;
    int digits;
    const char16_t* expected;
  };
  // The second number counts significant digits; trailing zeros go but the point stays, so 2 gives
  // "2.". Twelve digits cannot hold the 15 of 123456789012345, which brings the exponent form.
  const Case doubles[] = {
      {0.5, 12, u"0.5"}, {2, 17, u"2."}, {-3.25, 12, u"-3.25"}, {0, 12, u"0."},
      {1e20, 12, u"1.e+20"}, {1.5e-7, 12, u"1.5e-07"}, {0.1, 17, u"0.10000000000000001"},
      {123456789012345.0, 12, u"1.23456789012e+14"},
  };
  for (const Case& c : doubles) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.expected, Qub::DoubleToString(c.value, c.digits));
  }
  EXPECT_EQ(u"-5", Qub::IntToString(-5, 10));
  EXPECT_EQ(u"ff", Qub::IntToString(255, 16));
  EXPECT_EQ(u"ffffffff", Qub::IntToString(-1, 16));
  // Written as a difference because 2147483648 does not fit an int, so the lowest value has no
  // plain literal.
  EXPECT_EQ(u"-2147483648", Qub::IntToDecimalString(-2147483647 - 1));
}

TEST(Guid, BracedUpperCase) {
  EXPECT_EQ(u"{0C733A8B-2A1C-11CE-ADE5-00AA0044773D}",
            Qub::GuidToString(MakeGuid("0c733a8b-2a1c-11ce-ade5-00aa0044773d")));
}

TEST(Utf8ToString, StrictAndCutAtZero) {
  // 0xC3 opens a two-byte sequence and 0x28 cannot continue it.
  EXPECT_EQ(u"", Qub::Utf8ToString("\xC3\x28", 2));
  EXPECT_EQ(u"", Qub::Utf8ToString("", 0));
  EXPECT_EQ(u"Пр", Qub::Utf8ToString("\xD0\x9F\xD1\x80", 4));
  EXPECT_EQ(u"ab", Qub::Utf8ToString("ab\0cd", 5));
  EXPECT_EQ(u"a", Qub::Utf8ToString("abc", 1));  // exactly the given count
}

TEST(AppendSetClause, IgnoredColumnsAndCommas) {
  char first[45] = "H6y6SPSK45m5EphyzjRiE9UIIagQEIVN";
  char second[52] = "t8TSkT50pua1xvAL28rQwWwBcI/irPWV";
  CStringW list;
  bool appended = false;
  // An ignored column must leave the flag false too, or the next column would begin with a comma.
  Qub::AppendSetClause(list, first, Qub::kColumnIgnored, u"Field2", appended);
  EXPECT_EQ(u"", list);
  EXPECT_FALSE(appended);
  Qub::AppendSetClause(list, first, 0, u"Field2", appended);
  Qub::AppendSetClause(list, second, 0, u"Field3", appended);
  EXPECT_EQ(u"Field2='H6y6SPSK45m5EphyzjRiE9UIIagQEIVN',Field3='t8TSkT50pua1xvAL28rQwWwBcI/irPWV'", list);
  EXPECT_TRUE(appended);
}

TEST(SplitString, Tokens) {
  struct Case {
    const char* name;
    const char16_t* text;
    std::vector<CStringW> expected;
  };
  // A closing delimiter adds no empty token, though empty ones at the start or between do count. A
  // lone closing quote is removed as well.
  const Case cases[] = {
      {"empty tokens between", u"a,,b", {u"a", u"", u"b"}},
      {"quoted last", u"a,\"b c\"", {u"a", u"b c"}},
      {"only the last loses quotes", u"\"a\",\"b\"", {u"\"a\"", u"b"}},
      {"lone quote", u"a,\"", {u"a", u""}},
      {"trailing delimiter", u"a,b,", {u"a", u"b"}},
      {"leading delimiter", u",a", {u"", u"a"}},
      {"empty text", u"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, Qub::SplitString(c.text, u","));
  }
  // Each character of the delimiter text separates on its own.
  EXPECT_EQ((std::vector<CStringW>{u"a", u"b", u"c"}), Qub::SplitString(u"a;b\tc", u";\t"));
}

}  // namespace
