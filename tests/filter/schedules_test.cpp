// The checks of the Filter class that depend on the local clock: work
// times, traffic limits and the nearest standby. The object is created
// in-process from the filter library, so that the clock override of this
// program reaches it; TZ is UTC.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "platform/com/date.h"
#include "platform/security/token.h"
#include "tests/filter/filter_database.h"

namespace {

using kalvex::test::FilterDatabase;
using kalvex::test::LogEntry;
using Policy = FilterDatabase::Policy;

constexpr char16_t kAlice[] = u"S-1-5-21-1-2-3-1001";  // group 5, policy 2
// Only TwoPolicies puts Bob into the database. In the other tests he is an unknown user, so the
// default policy 1 applies to him.
constexpr char16_t kBob[] = u"S-1-5-21-1-2-3-1002";    // group 6, policy 3
constexpr uid_t kProcessUid = 4242;                     // the process user of this program

std::string Narrow(const std::u16string& text) { return platform::com::Utf16ToUtf8(text); }

// Seventeen significant digits bring a double back unchanged from the SQL text. std::to_string
// would keep six decimals, which shifts an hour such as 10/24 of a day by a fraction of a second
// and could move a row across a period bound.
std::string Number(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// The local calendar time of the given fields, with its weekday.
SYSTEMTIME LocalTime(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0, WORD second = 0) {
  SYSTEMTIME time{};
  time.wYear = year;
  time.wMonth = month;
  time.wDay = day;
  time.wHour = hour;
  time.wMinute = minute;
  time.wSecond = second;
  DATE date = 0;
  // The round trip through DATE fills in wDayOfWeek. The fields alone would leave it 0, which
  // means Sunday, for every date.
  SystemTimeToVariantTime(&time, &date);
  VariantTimeToSystemTime(date, &time);
  return time;
}

DATE DateOf(const SYSTEMTIME& time) {
  DATE date = 0;
  SystemTimeToVariantTime(&time, &date);
  return date;
}

// Each test starts with a cleared database, a new filter object, default policy 1, and Alice in
// group 5 with policy 2. The clock is not reset between tests, so a test that depends on the time
// must call SetClock first.
class SchedulesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Before anything builds the process user's SID, so that it is not the
    // local system account the tests run as.
    platform::security::testing::SetProcessTokenIdentity(
        platform::security::TokenIdentity{kProcessUid, kProcessUid, {}});
    FilterDatabase::Get();
  }
  // Keeps the last test's fixed time from outliving the suite. StandbyTest inherits this and
  // SetUpTestSuite, so both run once for each of the two suites.
  static void TearDownTestSuite() { platform::com::testing::SetLocalTimeOverride(nullptr); }

  void SetUp() override {
    db().Clear();
    ASSERT_EQ(S_OK, CComObject<CFilter>::CreateInstance(&m_object));
    // CreateInstance hands out the object with a reference count of 0. This reference is the one
    // that TearDown releases.
    m_object->AddRef();
    db().AddPolicy(Policy{.id = 1});
    db().AddPolicy(Policy{.id = 2});
    db().SetDefaultPolicy(1);
    db().AddGroup(5, 2);
    db().AddUser(kAlice, 5);
  }
  void TearDown() override {
    // TearDown also runs when the assertion in SetUp has failed, and then there is no object to
    // release.
    if (m_object != nullptr) m_object->Release();
  }

  static FilterDatabase& db() { return FilterDatabase::Get(); }
  IFilter2& filter() { return *m_object; }
  static void SetClock(const SYSTEMTIME& time) { platform::com::testing::SetLocalTimeOverride(&time); }

  // Days count from 0 for Monday to 6 for Sunday, unlike wDayOfWeek; `from` and `to` are seconds
  // since midnight. The policy number is stored plain, while the other fields are stored encrypted
  // through db().Int.
  void AddWorkTime(LONG policy, LONG day, LONG from, LONG to) {
    db().Exec("INSERT INTO USysTable2 (Field2,Field3,Field4,Field5) VALUES (" + std::to_string(policy) + "," +
              db().Int(day) + "," + db().Int(from) + "," + db().Int(to) + ");");
  }
  // `in` and `out` as the 32-bit patterns the manager stores.
  void AddLimit(LONG policy, LONG kind, ULONG in, ULONG out) {
    db().Exec("INSERT INTO USysTable28 (Field2,Field3,Field4,Field5) VALUES (" + std::to_string(policy) + "," +
              db().Int(kind) + "," + db().Int(static_cast<LONG>(in)) + "," + db().Int(static_cast<LONG>(out)) + ");");
  }
  // Volumes as the traffic log stores them: the signed 32-bit pattern.
  void AddTraffic(const std::u16string& user, DATE hour, ULONG in, ULONG out) {
    db().Exec("INSERT INTO USysTable27 (Field2,Field3,Field4,Field5) VALUES ('" + Narrow(user) + "'," +
              Number(hour) + "," + std::to_string(static_cast<LONG>(in)) + "," +
              std::to_string(static_cast<LONG>(out)) + ");");
  }

  bool InWorkTime(const char16_t* sid) {
    CComBSTR text(sid);
    // 5 is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so a call that returns S_OK without
    // setting the result fails the check below.
    VARIANT_BOOL allow = 5;
    EXPECT_EQ(S_OK, filter().CheckWorkTimes(text.m_str, &allow));
    EXPECT_TRUE(allow == VARIANT_TRUE || allow == VARIANT_FALSE);
    return allow == VARIANT_TRUE;
  }
  _CHECK_TRAFFIC Traffic(const std::u16string& user, HRESULT expected = S_OK) {
    CComBSTR text(user);
    // The preset of 5 in both fields shows whether the filter wrote the result, also when the call
    // is expected to fail.
    _CHECK_TRAFFIC result{5, 5};
    EXPECT_EQ(expected, filter().CheckTrafficLimit(text.m_str, &result));
    return result;
  }

  CComObject<CFilter>* m_object = nullptr;
};

CAtlModule g_module;  // the module object of this program, which creates the object in-process

// An interval holds the seconds strictly between its bounds. 08:00 is 8 * 3600 = 28800, so
// 08:00:00 is outside and 08:00:01, second 28801, is inside. For the same reason even the
// whole-day interval from 0 to 86400 leaves out midnight itself.
TEST_F(SchedulesTest, WorkTimeBoundsAreStrict) {
  AddWorkTime(2, 0, 28800, 64800);  // Monday 08:00 to 18:00
  AddWorkTime(2, 6, 0, 86400);      // Sunday, the whole day
  struct Case {
    const char* name;
    SYSTEMTIME now;
    bool inside;
  };
  const Case cases[] = {
      {"Monday 08:00:00", LocalTime(2026, 12, 28, 8, 0, 0), false},
      {"Monday 08:00:01", LocalTime(2026, 12, 28, 8, 0, 1), true},
      {"Monday 17:59:59", LocalTime(2026, 12, 28, 17, 59, 59), true},
      {"Monday 18:00:00", LocalTime(2026, 12, 28, 18, 0, 0), false},
      {"Tuesday noon", LocalTime(2026, 12, 29, 12, 0, 0), false},
      {"Sunday noon", LocalTime(2026, 12, 27, 12, 0, 0), true},
      {"Sunday midnight", LocalTime(2026, 12, 27, 0, 0, 0), false},
      {"Sunday 00:00:01", LocalTime(2026, 12, 27, 0, 0, 1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetClock(c.now);
    EXPECT_EQ(c.inside, InWorkTime(kAlice));
    EXPECT_FALSE(InWorkTime(kBob));  // the default policy has no intervals
  }
}

TEST_F(SchedulesTest, WorkTimeErrorsCarryTheSidOfTheArgument) {
  AddWorkTime(2, 0, 28800, 64800);
  AddWorkTime(1, 0, 28800, 64800);
  // Damages the day in the rows of both policies, so that Alice, through policy 2, and the unknown
  // text, through default policy 1, both run into the decryption error.
  db().Exec("UPDATE USysTable2 SET Field3='AAAA';");
  SetClock(LocalTime(2026, 12, 28, 12, 0, 0));
  for (const char16_t* sid : {kAlice, u"not a SID"}) {
    CComBSTR text(sid);
    VARIANT_BOOL allow = 5;
    EXPECT_EQ(E_FAIL, filter().CheckWorkTimes(text.m_str, &allow));
    // On failure the caller's value stays as it was; CheckTrafficLimit differs here, as it sets
    // its result before it can fail.
    EXPECT_EQ(5, allow);
  }
  const std::vector<LogEntry> entries = db().Entries();
  ASSERT_EQ(2u, entries.size());
  for (const LogEntry& entry : entries) {
    EXPECT_EQ("Ошибка при проверке рабочего времени пользователя: Decrypt Error", entry.text);
  }
  EXPECT_EQ(Narrow(kAlice), entries[0].sid);
  // A text that is no SID gives the process user's SID, never local system.
  EXPECT_EQ(Narrow(platform::security::UserSid(kProcessUid).Sid()), entries[1].sid);
}

// Inbound and outbound sums are each compared with their own limit, and reaching a limit already
// blocks: 100 of 100 is refused, 99 of 100 is allowed. The reason is 15 for the day, 16 for the
// week and 17 for the month.
TEST_F(SchedulesTest, TrafficLimits) {
  const SYSTEMTIME wednesday = LocalTime(2026, 12, 16, 12, 0, 0);
  const SYSTEMTIME sunday = LocalTime(2026, 12, 20, 12, 0, 0);
  // Two hours before the Wednesday clock, so a row at this time counts for the day, the week and
  // the month at once.
  const DATE today = DateOf(LocalTime(2026, 12, 16, 10));
  struct Limit {
    LONG kind;
    ULONG in, out;
  };
  struct Row {
    DATE hour;
    ULONG in, out;
  };
  struct Case {
    const char* name;
    SYSTEMTIME now;
    std::vector<Limit> limits;
    std::vector<Row> rows;
    LONG reason;  // 0: allowed
  };
  // In "month before day" a sum of 160 exceeds both limits, and the month is the one reported. On
  // a Sunday the week still begins on the Monday before: 60 from the 14th and 40 from the 20th
  // make 100. The large cases need volumes read back as unsigned and summed beyond the signed
  // 32-bit range: two rows of 2000000000 make 4000000000, above the limit of 3000000000.
  const Case cases[] = {
      {"day limit reached", wednesday, {{Days, 100, 0}}, {{today, 100, 0}}, 15},
      {"day limit not reached", wednesday, {{Days, 100, 0}}, {{today, 99, 5000}}, 0},
      {"month before day", wednesday, {{Days, 100, 0}, {Month, 150, 0}}, {{today, 160, 0}}, 17},
      {"week reached outbound only", wednesday, {{Week, 0, 50}, {Days, 0, 0}}, {{today, 100000, 50}}, 16},
      {"a limit of 0 never blocks", wednesday, {{Days, 0, 0}, {Month, 0, 0}}, {{today, 1000000, 1000000}}, 0},
      {"periods 0 and 4 are skipped", wednesday, {{0, 1, 1}, {4, 1, 1}}, {{today, 100, 100}}, 0},
      {"a later row of a period replaces an earlier one",
       wednesday,
       {{Days, 1, 1}, {Days, 1000, 0}},
       {{today, 999, 999}},
       0},
      {"traffic after now does not count", wednesday, {{Days, 100, 0}}, {{DateOf(LocalTime(2026, 12, 16, 13)), 100, 0}},
       0},
      {"the week starts Monday 00:00", wednesday, {{Week, 100, 0}}, {{DateOf(LocalTime(2026, 12, 14, 0)), 100, 0}}, 16},
      {"Sunday before is another week", wednesday, {{Week, 100, 0}}, {{DateOf(LocalTime(2026, 12, 13, 23)), 100, 0}},
       0},
      {"on a Sunday the week is seven days",
       sunday,
       {{Week, 100, 0}},
       {{DateOf(LocalTime(2026, 12, 14, 0)), 60, 0}, {DateOf(LocalTime(2026, 12, 20, 1)), 40, 0}},
       16},
      {"on a Sunday the Sunday before is out",
       sunday,
       {{Week, 100, 0}},
       {{DateOf(LocalTime(2026, 12, 13, 23)), 100, 0}},
       0},
      {"the month starts on the first", wednesday, {{Month, 100, 0}}, {{DateOf(LocalTime(2026, 12, 1)), 100, 0}}, 17},
      {"the month before is out", wednesday, {{Month, 100, 0}}, {{DateOf(LocalTime(2026, 11, 30, 23)), 100, 0}}, 0},
      {"a month above 2^31",
       wednesday,
       {{Month, 3000000000u, 0}},
       {{today, 2000000000u, 0}, {today - 1, 2000000000u, 0}},
       17},
      {"a volume of 2^31 or more", wednesday, {{Days, 0, 4000000000u}}, {{today, 0, 4294967295u}}, 15},
      {"a limit of 2^31 is a limit", wednesday, {{Days, 2147483648u, 0}}, {{today, 2147483647u, 0}}, 0},
      {"a limit of 2^31 is reached", wednesday, {{Days, 2147483648u, 0}}, {{today, 2147483648u, 0}}, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole test, so the rows of the case before must be removed here.
    db().Exec("DELETE FROM USysTable27; DELETE FROM USysTable28;");
    for (const Limit& limit : c.limits) AddLimit(2, limit.kind, limit.in, limit.out);
    // If the filter took this policy by mistake, a case such as 99 of 100 would be blocked with
    // reason 15.
    AddLimit(1, Days, 1, 1);  // the default policy's, not Alice's
    for (const Row& row : c.rows) AddTraffic(kAlice, row.hour, row.in, row.out);
    SetClock(c.now);
    const _CHECK_TRAFFIC result = Traffic(kAlice);
    EXPECT_EQ(c.reason == 0 ? VARIANT_TRUE : VARIANT_FALSE, result.bAllow);
    EXPECT_EQ(c.reason, result.reason);
  }
  // The default policy's limit of 1 from the last case is still stored. Without rows the sum stays
  // below it, so the user is allowed.
  const _CHECK_TRAFFIC nobody = Traffic(u"S-1-5-21-1-2-3-1009");  // default policy, no traffic
  EXPECT_EQ(VARIANT_TRUE, nobody.bAllow);
  EXPECT_EQ(0, nobody.reason);
  EXPECT_TRUE(db().Entries().empty());
}

// The policy is found through the SID of the account that the text names, but the traffic is
// summed over rows that carry the text itself. The host needs an account "nobody" with uid 65534.
TEST_F(SchedulesTest, TrafficSumsByTheTextAndPolicyByTheAccount) {
  SetClock(LocalTime(2026, 12, 16, 12, 0, 0));
  const DATE hour = DateOf(LocalTime(2026, 12, 16, 10));
  const std::u16string account = platform::security::UserSid(65534).Sid();  // "nobody"
  db().AddUser(account, 5);
  AddLimit(2, Days, 100, 0);
  AddTraffic(account, hour, 500, 0);  // the SID's rows are not the name's
  AddTraffic(u"nobody", hour, 99, 0);
  _CHECK_TRAFFIC result = Traffic(u"nobody");
  EXPECT_EQ(VARIANT_TRUE, result.bAllow);
  // Brings the name's own sum from 99 to 100, which reaches the limit of policy 2.
  AddTraffic(u"nobody", hour, 1, 0);
  result = Traffic(u"nobody");
  EXPECT_EQ(VARIANT_FALSE, result.bAllow);
  EXPECT_EQ(15, result.reason);

  // A text that names no account is the SID of the policy lookup; its sums
  // are those of the text as the traffic log stores it, cut to 255.
  AddLimit(1, Month, 100, 0);
  const std::u16string longText(300, u'x');
  AddTraffic(longText.substr(0, 255), hour, 100, 0);
  result = Traffic(longText);
  EXPECT_EQ(VARIANT_FALSE, result.bAllow);
  // Reason 17 shows that the default policy was used, since its month limit is the only one it has
  // here.
  EXPECT_EQ(17, result.reason);
  EXPECT_TRUE(db().Entries().empty());
}

// On failure the result is "allowed" with reason 0, not the 5 and 5 that the helper puts in, so
// the method sets its result before it reads the limits.
TEST_F(SchedulesTest, TrafficErrorsLeaveThePreset) {
  SetClock(LocalTime(2026, 12, 16, 12, 0, 0));
  const std::u16string account = platform::security::UserSid(65534).Sid();
  db().AddUser(account, 5);
  AddLimit(2, Days, 100, 0);
  AddLimit(1, Days, 100, 0);
  db().Exec("UPDATE USysTable28 SET Field3='AAAA';");
  // "nobody" leads to policy 2 and Bob, who is not in the database, to policy 1; the update above
  // damaged the limits of both.
  for (const char16_t* user : {u"nobody", kBob}) {
    const _CHECK_TRAFFIC result = Traffic(user, E_FAIL);
    EXPECT_EQ(VARIANT_TRUE, result.bAllow);
    EXPECT_EQ(0, result.reason);
  }
  const std::vector<LogEntry> entries = db().Entries();
  ASSERT_EQ(2u, entries.size());
  for (const LogEntry& entry : entries) {
    EXPECT_EQ("Ошибка при проверке ограничения по трафику: Decrypt Error", entry.text);
  }
  EXPECT_EQ(Narrow(account), entries[0].sid);
  // Bob's text is a SID and not an account name, so this entry carries the process user's SID.
  EXPECT_EQ(Narrow(platform::security::UserSid(kProcessUid).Sid()), entries[1].sid);
}

// Policy 2 (Alice) and policy 3 (Bob) with their standby settings.
class StandbyTest : public SchedulesTest {
 protected:
  void SetStandby(LONG policy, SHORT mode, double hours) {
    // The stored date part is not used: only the time of day counts.
    db().Exec("UPDATE USysTable4 SET Field20=" + db().Short(mode) + ",Field21=" + db().Date(40000.0 + hours / 24) +
              " WHERE Field1=" + std::to_string(policy) + ";");
  }
  void TwoPolicies(SHORT aliceMode, double aliceHours, SHORT bobMode, double bobHours) {
    db().AddPolicy(Policy{.id = 3});
    db().AddGroup(6, 3);
    db().AddUser(kBob, 6);
    SetStandby(2, aliceMode, aliceHours);
    SetStandby(3, bobMode, bobHours);
    // 10:30 lies between the 10:00 clock of the tests and the times of Alice and Bob, so this row
    // would win if policies without users counted.
    SetStandby(1, Shutdown, 10.5);  // the default policy has no user
  }
  // The mode of the first row of the standby statement, as the engine
  // returns them.
  SHORT FirstRowMode() {
    const std::string cipher = db().Query(
        "SELECT USysTable4.Field20 FROM USysTable4,USysView1 WHERE USysTable4.Field1=USysView1.Field1");
    SHORT mode = -1;
    db().crypto().Decrypt(cipher.c_str(), mode);
    return mode;
  }
  std::pair<EnumStandbyMode, DATE> Near() {
    // Mode 7 and time -1 are presets that no test expects from a successful call.
    EnumStandbyMode mode = static_cast<EnumStandbyMode>(7);
    DATE time = -1;
    EXPECT_EQ(S_OK, filter().GetNearStandbyPC(&mode, &time));
    return {mode, time};
  }
};

TEST_F(StandbyTest, TheEarliestTimeStillAheadToday) {
  TwoPolicies(Standby, 9.0, Shutdown, 11.5);
  SetClock(LocalTime(2026, 12, 16, 10, 0, 0));
  // At 10:00 Alice's 09:00 has passed, which leaves Bob's 11:30. The time comes back as a full
  // DATE on today's date.
  EXPECT_EQ(std::make_pair(Shutdown, DateOf(LocalTime(2026, 12, 16, 11, 30))), Near());

  SetClock(LocalTime(2026, 12, 16, 12, 0, 0));
  // At 12:00 both times have passed: the time is 0 and the mode is that of the first row.
  EXPECT_EQ(std::make_pair(static_cast<EnumStandbyMode>(FirstRowMode()), 0.0), Near());

  // The first row counts also at its time exactly, a further row only after.
  SetClock(LocalTime(2026, 12, 16, 11, 30, 0));
  const auto atTime = Near();
  if (FirstRowMode() == Shutdown) {
    EXPECT_EQ(std::make_pair(Shutdown, DateOf(LocalTime(2026, 12, 16, 11, 30))), atTime);
  } else {
    // Here Alice's row comes first with 09:00 already past, and Bob's 11:30, as a further row, is
    // not later than the clock.
    EXPECT_EQ(std::make_pair(Standby, 0.0), atTime);
  }
}

// The earliest time ahead wins whatever its mode, so the caller gets Online at 11:00 and learns
// nothing of the Standby at 11:30.
TEST_F(StandbyTest, AnOnlineTimeAheadHidesALaterStandby) {
  TwoPolicies(Online, 11.0, Standby, 11.5);
  SetClock(LocalTime(2026, 12, 16, 10, 0, 0));
  EXPECT_EQ(std::make_pair(Online, DateOf(LocalTime(2026, 12, 16, 11, 0))), Near());
}

// A further row replaces the one found so far only when its time is strictly earlier.
TEST_F(StandbyTest, TiesKeepTheFirstRow) {
  TwoPolicies(Standby, 11.0, Shutdown, 11.0);
  SetClock(LocalTime(2026, 12, 16, 10, 0, 0));
  EXPECT_EQ(std::make_pair(static_cast<EnumStandbyMode>(FirstRowMode()), DateOf(LocalTime(2026, 12, 16, 11, 0))),
            Near());
}

TEST_F(StandbyTest, NoUsersOrNoValidTime) {
  SetStandby(1, Shutdown, 11.0);
  SetStandby(2, Standby, 11.0);
  // Without users no policy takes part, although policies 1 and 2 both have a time ahead; the
  // result is then Online with time 0.
  db().Exec("DELETE FROM USysTable10;");
  SetClock(LocalTime(2026, 12, 16, 10, 0, 0));
  EXPECT_EQ(std::make_pair(Online, 0.0), Near());

  // A stored time that cannot be put on today: no time, the row's mode.
  db().AddUser(kAlice, 5);
  // 1e10 days is far beyond the DATE range, which ends with the year 9999.
  db().Exec("UPDATE USysTable4 SET Field21=" + db().Date(1e10) + " WHERE Field1=2;");
  EXPECT_EQ(std::make_pair(Standby, 0.0), Near());
  EXPECT_TRUE(db().Entries().empty());
}

TEST_F(StandbyTest, ADamagedModeIsReported) {
  SetStandby(2, Standby, 11.0);
  db().Exec("UPDATE USysTable4 SET Field20='AAAA' WHERE Field1=2;");
  EnumStandbyMode mode = static_cast<EnumStandbyMode>(7);
  DATE time = -1;
  EXPECT_EQ(E_FAIL, filter().GetNearStandbyPC(&mode, &time));
  // Both presets survive, so the method writes its results only on success.
  EXPECT_EQ(7, mode);
  EXPECT_EQ(-1, time);
  const std::vector<LogEntry> entries = db().Entries();
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ("Ошибка получения времени отключения PC: Decrypt Error", entries[0].text);
  // The call takes no user, so the entry is logged under the process user's SID.
  EXPECT_EQ(Narrow(platform::security::UserSid(kProcessUid).Sid()), entries[0].sid);
}

}  // namespace
