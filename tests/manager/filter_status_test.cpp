// The filter status: the schedule arithmetic on its own, then
// ChangeStatusFilter and GetStatusFilter on an authorised object with its
// local clock set.
#include <cmath>
#include <limits>

#include "manager/filter_schedule.h"
#include "platform/kernel/event.h"
#include "platform/security/handle.h"
#include "tests/manager/in_process.h"

// Checks the schedule arithmetic with plain numbers, then sends status requests to an in-process
// object and inspects what they store and signal. The fixture sets the local clock and authorises,
// a test adds schedule intervals, and ChangeStatusFilter turns request, clock and schedule into a
// status, a period in minutes and a time in the settings row. A stored change signals two named
// events, while a request that changes nothing must leave both the time and the events alone. The
// module object is global because ATL expects one per process.
CAtlModule g_testModule;

namespace {

using kalvex::test::InProcessManager;
using kalvex::test::kGuiModuleId;
using Qub::Manager::BuildFilterTimeIntervals;

// Week seconds are day * 86400 plus the seconds of the day, with Sunday as day 0: 86400 + 36000 =
// 122400.
constexpr std::int64_t kMonday10 = 122400;  // Monday 10:00 in week seconds
constexpr std::int64_t kMonday7 = 111600;   // Monday 07:00

TEST(FilterTimeIntervals, StatusAndMinutesAtAMoment) {
  struct Case {
    const char* name;
    // Each interval is a day, then its start and end in seconds of that day; {1, 28800, 64800} is
    // Monday 08:00 to 18:00.
    std::vector<WORKTIME> schedule;
    std::int64_t t;
    StatusFilter status;
    double minutes;
  };
  // The minutes run to the next change of status. On Monday at 10:00 an end at 18:00 gives (151200
  // - 122400) / 60 = 480. With an end at 36001 only one second is left, so the interval counts as
  // over and the next start is a week on: (115200 + 604800 - 122400) / 60 = 9960. A result of 0
  // means that no change is coming, either because the block fills the week or because there are
  // no intervals.
  const Case cases[] = {
      {"inside an interval", {{1, 28800, 64800}}, kMonday10, Active, 480},
      {"before an interval", {{1, 28800, 64800}}, kMonday7, Pause, 60},
      {"touching intervals form one block", {{1, 43200, 64800}, {1, 28800, 43200}}, kMonday10, Active, 480},
      {"a gap of one second ends the block", {{1, 28800, 43200}, {1, 43201, 64800}}, kMonday10, Active, 120},
      {"an end within 2 seconds counts as next week's", {{1, 28800, 36001}}, kMonday10, Pause, 9960},
      {"a start within 2 seconds counts as running", {{1, 36001, 64800}}, kMonday10, Active, 480},
      {"an interval already over is next week's", {{0, 0, 3600}}, kMonday10, Pause, (604800 - 122400) / 60.0},
      {"a block of a whole week has no end", {{0, 0, 604800}}, kMonday10, Active, 0},
      {"t beyond a week is taken modulo", {{1, 28800, 64800}}, kMonday10 + 3 * 604800, Active, 480},
      {"no intervals", {}, kMonday10, Pause, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No case expects Disable, so a matching status must have been written by the call.
    StatusFilter status = Disable;
    EXPECT_DOUBLE_EQ(c.minutes, BuildFilterTimeIntervals(&status, c.t, c.schedule));
    EXPECT_EQ(c.status, status);
  }
}

TEST(FilterTimeIntervals, HugeMomentsStayInRange) {
  StatusFilter status = Disable;
  // So close to the maximum that adding even a few seconds would overflow, so the moment has to be
  // reduced to a week before any sum.
  const std::int64_t t = std::numeric_limits<std::int64_t>::max() - 5;
  const double minutes = BuildFilterTimeIntervals(&status, t, {{1, 28800, 64800}});
  EXPECT_TRUE(std::isfinite(minutes));
  EXPECT_GE(minutes, 0);
  // Results are clamped to 2^62 either way, which leaves room to add a time of the week without
  // overflow.
  EXPECT_EQ(INT64_C(4611686018427387904), Qub::Manager::MinutesToSeconds(1e300));
  EXPECT_EQ(-INT64_C(4611686018427387904), Qub::Manager::MinutesToSeconds(-1e300));
  EXPECT_EQ(60, Qub::Manager::MinutesToSeconds(1.0));
}

// Holds the two status events open, so that a signal can be seen.
class StatusEvents {
 public:
  // Manual-reset events stay signalled until Take looks at them, and the open handles keep them
  // alive meanwhile. If an event of that name exists, it is opened with its present state, so
  // tests call Take before the request they measure.
  StatusEvents() {
    for (int i = 0; i < 2; ++i) m_events[i] = CreateEventW(nullptr, TRUE, FALSE, kNames[i]);
  }
  ~StatusEvents() {
    for (HANDLE event : m_events) CloseHandle(event);
  }
  // Whether each was signalled since the last call; resets them.
  std::vector<bool> Take() {
    std::vector<bool> signalled;
    for (HANDLE event : m_events) {
      // The zero timeout only polls. A wait does not clear a manual-reset event, hence the
      // explicit reset after it.
      signalled.push_back(WaitForSingleObject(event, 0) == WAIT_OBJECT_0);
      ResetEvent(event);
    }
    return signalled;
  }

 private:
  // These must equal the names the object signals, or Take would report false for every change.
  static constexpr const char16_t* kNames[2] = {u"Global\\C1028BEE-5DDA-409c-A8C0-E6E2B97F27E8",
                                                u"Global\\8F8AF6A9-2D1D-4DCC-A268-347F6634DF04"};
  HANDLE m_events[2] = {};
};

class FilterStatus : public InProcessManager {
 public:
  void SetUp() override {
    InProcessManager::SetUp();
    // The row and the clock are set before Authorize, which reads the settings into the object.
    m_setup.ResetSettingsRow(true);
    m_setup.Exec("DELETE FROM USysTable25");
    SetClock(28, 10, 0);  // Monday 10:00
    ASSERT_EQ(S_OK, Authorize(kGuiModuleId));
  }
  void TearDown() override {
    m_setup.Exec("DELETE FROM USysTable25");
    m_setup.ResetSettingsRow(false);
    InProcessManager::TearDown();
  }
  // Takes the day and the seconds of the day as WORKTIME does, and stores all three encrypted.
  void AddFilterTime(INT day, LONG from, LONG to) {
    m_setup.Exec("INSERT INTO USysTable25(Field2,Field3,Field4) VALUES('" + m_setup.EncInt(day) + "','" +
                 m_setup.EncInt(from) + "','" + m_setup.EncInt(to) + "')");
  }
  StatusFilter StoredStatus() { return static_cast<StatusFilter>(m_setup.Setting<LONG>("Field13")); }
  double StoredPeriod() { return m_setup.Setting<double>("Field14"); }
  // Left encrypted, because tests only compare it for equality: with the clock moved in between,
  // an unchanged text means that nothing was written.
  std::string StoredTime() { return m_setup.Query("SELECT Field15 FROM USysTable1"); }

  StatusEvents m_events;
};

TEST_F(FilterStatus, ActiveRequestsFollowTheSchedule) {
  struct Case {
    const char* name;
    WORD hour;
    double period;
    StatusFilter stored;
    double storedPeriod;
  };
  // At 07:00 the stored status is Active although the schedule pauses for 60 minutes; the period
  // spans that pause and the following block, counted as 35999 seconds. With a period of 30 at
  // 10:00, the schedule is taken up at 10:30, which adds 450 minutes up to 18:00.
  const Case cases[] = {
      {"inside the interval: minutes to its end", 10, 0, Active, 480},
      {"before it: the pause and the block after it", 7, 0, Active, 60 + 35999.0 / 60},
      {"a period inside the interval runs on to its end", 10, 30, Active, 30 + 450},
  };
  AddFilterTime(1, 28800, 64800);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh row for each case, since a request equal to the stored state would signal nothing.
    m_setup.ResetSettingsRow(true);
    SetClock(28, c.hour, 0);
    ASSERT_EQ(S_OK, Authorize(kGuiModuleId));
    m_events.Take();
    EXPECT_EQ(S_OK, Manager()->ChangeStatusFilter(Active, c.period));
    EXPECT_EQ(c.stored, StoredStatus());
    EXPECT_DOUBLE_EQ(c.storedPeriod, StoredPeriod());
    EXPECT_EQ((std::vector<bool>{true, true}), m_events.Take());
  }
}

TEST_F(FilterStatus, NoIntervalsMeanPause) {
  // Without a schedule the 30 minutes are dropped too: the stored period is 0.
  EXPECT_EQ(S_OK, Manager()->ChangeStatusFilter(Active, 30));
  EXPECT_EQ(Pause, StoredStatus());
  EXPECT_EQ(0, StoredPeriod());
}

TEST_F(FilterStatus, StopIsStoredAsGivenAndReevaluationLeavesIt) {
  AddFilterTime(1, 28800, 64800);
  m_events.Take();
  EXPECT_EQ(S_OK, Manager()->ChangeStatusFilter(Stop, 0));
  EXPECT_EQ(Stop, StoredStatus());
  EXPECT_EQ(0, StoredPeriod());
  EXPECT_EQ((std::vector<bool>{true, true}), m_events.Take());
  const std::string time = StoredTime();
  SetClock(28, 11, 0);
  // A period of -7 asks for re-evaluation of the stored state, and the status passed with it is
  // not taken over. The clock has moved an hour, so a rewrite would show in the stored time.
  EXPECT_EQ(S_OK, Manager()->ChangeStatusFilter(Active, -7));
  EXPECT_EQ(Stop, StoredStatus());
  EXPECT_EQ(time, StoredTime());
  EXPECT_EQ((std::vector<bool>{false, false}), m_events.Take());
}

TEST_F(FilterStatus, EndlessPauseIsKept) {
  AddFilterTime(1, 28800, 64800);
  EXPECT_EQ(S_OK, Manager()->ChangeStatusFilter(Pause, -1));
  EXPECT_EQ(Pause, StoredStatus());
  EXPECT_EQ(-1, StoredPeriod());
  m_events.Take();
  // 10:00 lies inside the interval, yet the schedule does not end a pause whose period is -1.
  EXPECT_EQ(S_OK, Manager()->ChangeStatusFilter(Active, -7));
  EXPECT_EQ(Pause, StoredStatus());
  EXPECT_EQ(-1, StoredPeriod());
  EXPECT_EQ((std::vector<bool>{false, false}), m_events.Take());
}

TEST_F(FilterStatus, ReevaluationAfterTheStoredPeriodTakesTheSchedule) {
  AddFilterTime(1, 28800, 64800);
  EXPECT_EQ(S_OK, Manager()->ChangeStatusFilter(Disable, 5));
  // The five minutes ended at 10:05, so at 10:30 the schedule decides: Active for the 450 minutes
  // to 18:00, although the call passes Disable.
  SetClock(28, 10, 30);
  EXPECT_EQ(S_OK, Manager()->ChangeStatusFilter(Disable, -7));
  EXPECT_EQ(Active, StoredStatus());
  EXPECT_DOUBLE_EQ(450, StoredPeriod());
}

TEST_F(FilterStatus, AnEqualRequestWritesAndSignalsNothing) {
  EXPECT_EQ(S_OK, Manager()->ChangeStatusFilter(Disable, 12.5));
  const std::string time = StoredTime();
  m_events.Take();
  SetClock(28, 12, 0);
  EXPECT_EQ(S_OK, Manager()->ChangeStatusFilter(Disable, 12.5));
  EXPECT_EQ(time, StoredTime());
  EXPECT_EQ((std::vector<bool>{false, false}), m_events.Take());
}

TEST_F(FilterStatus, BadRequestsAndAMissingRow) {
  const std::string row = m_setup.Query("SELECT Field13||Field14||Field15 FROM USysTable1");
  // Each pair has one bad argument and one good one: two values that are no status, then two
  // periods that are not finite.
  for (const auto& [status, period] : {std::pair{static_cast<StatusFilter>(4), 0.0},
                                       std::pair{static_cast<StatusFilter>(-1), 0.0},
                                       std::pair{Active, std::nan("")},
                                       std::pair{Active, std::numeric_limits<double>::infinity()}}) {
    SCOPED_TRACE(static_cast<int>(status));
    EXPECT_EQ(E_INVALIDARG, Manager()->ChangeStatusFilter(status, period));
  }
  EXPECT_EQ(row, m_setup.Query("SELECT Field13||Field14||Field15 FROM USysTable1"));
  AddFilterTime(1, 28800, 64800);
  EXPECT_EQ(S_OK, Manager()->ChangeStatusFilter(Active, 1e300));  // huge periods stay finite arithmetic
  EXPECT_EQ(Active, StoredStatus());

  m_setup.Exec("DELETE FROM USysTable1");
  const size_t before = m_setup.Entries().size();
  // Drops the signals of the successful request above, so that the check after the failure sees
  // only its own.
  m_events.Take();
  EXPECT_EQ(E_FAIL, Manager()->ChangeStatusFilter(Stop, 0));
  EXPECT_EQ(std::vector<std::string>{"Ошибка при смене статуса фильтра: нет строки настроек"},
            m_setup.EntriesSince(before));
  EXPECT_EQ((std::vector<bool>{false, false}), m_events.Take());
  EXPECT_EQ(E_POINTER, Manager()->GetStatusFilter(nullptr, nullptr));
}

TEST_F(FilterStatus, AScheduleThatCannotBeReadFailsTheChange) {
  // Text that the cipher cannot decrypt, so reading the schedule fails instead of yielding an
  // empty one, which would mean Pause.
  m_setup.Exec("INSERT INTO USysTable25(Field2,Field3,Field4) VALUES('damaged','damaged','damaged')");
  const std::string row = m_setup.Query("SELECT Field13||Field14||Field15 FROM USysTable1");
  const size_t before = m_setup.Entries().size();
  m_events.Take();
  EXPECT_EQ(E_FAIL, Manager()->ChangeStatusFilter(Active, 0));
  const std::vector<std::string> entries = m_setup.EntriesSince(before);
  ASSERT_EQ(2u, entries.size());
  // Only the beginnings are compared, as error details follow; the reader of the schedule logs
  // first, then the change that failed because of it.
  EXPECT_EQ(0u, entries[0].find("Получение временного интервала "));
  EXPECT_EQ(0u, entries[1].find("Ошибка при смене статуса фильтра: "));
  EXPECT_EQ(row, m_setup.Query("SELECT Field13||Field14||Field15 FROM USysTable1"));
  EXPECT_EQ((std::vector<bool>{false, false}), m_events.Take());
  // The failure path must close its transaction, or later writes would stay inside it.
  EXPECT_EQ(0, Object().m_session.m_transactionDepth);
}

TEST_F(FilterStatus, GetStatusFilterGivesTheRemainingPeriod) {
  const DATE now = platform::com::LocalNow();
  m_setup.SetSetting("Field13", m_setup.EncInt(Pause));
  m_setup.SetSetting("Field14", m_setup.EncDouble(60));
  // A DATE counts days, so 10.0 / 1440 is ten minutes; of the 60 stored minutes 50 remain.
  m_setup.SetSetting("Field15", m_setup.EncDouble(now - 10.0 / 1440));
  StatusFilter status = Disable;
  double period = -1;
  EXPECT_EQ(S_OK, Manager()->GetStatusFilter(&status, &period));
  EXPECT_EQ(Pause, status);
  EXPECT_DOUBLE_EQ(50, period);
  // The update-data interface answers the same.
  IUpdateData* update = &Object();
  status = Disable;
  EXPECT_EQ(S_OK, update->GetStatusFilter(&status, &period));
  EXPECT_EQ(Pause, status);
  // The call also refreshes the object's own copy, which held other values until the row was
  // changed behind its back.
  EXPECT_EQ(Pause, Object().m_statusFilter);
  EXPECT_DOUBLE_EQ(50, Object().m_statusPeriod);
}

}  // namespace
