/*
 * Checks the event log writer by reading back what it wrote: the fixture points KALVEX_EVENTLOG at
 * a file in a temporary folder, a test reports records through a CEventLog, and the file's lines
 * are compared with a list of expected ones, so order, lost lines and surplus lines are checked
 * together. Where switching matters, the number of open sources is compared with the number before
 * the writer existed. The last test covers the user SID of the process and its fallback when the
 * token cannot be read.
 */
#include "support/event_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/unicode.h"
#include "tests/fixtures/temp_dir.h"

namespace Qub {
namespace {

using kalvex::test::ScopedEnv;
using kalvex::test::TempDir;
using platform::com::Utf16ToUtf8;

// Binary mode keeps each byte as written, so a stray carriage return would fail a comparison. A
// file that does not exist yet gives an empty list, which is what a test expects before the first
// entry.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Joins the six tab-separated fields of an entry. The text must already be UTF-8 and escaped as in
// the file; an empty text gives the prefix shared by entries of one source, type and user.
std::string Line(const char* source, const char* type, const CSid& user, const std::string& text) {
  return std::string(source) + "\t" + type + "\t0\t0xC0001000\t" + Utf16ToUtf8(user.Sid()) + "\t" + text;
}

class EventLogWriter : public ::testing::Test {
 protected:
  std::vector<std::string> Written() const { return Lines(m_path); }

  TempDir m_dir;
  std::string m_path = m_dir.File("events.log");
  ScopedEnv m_env{"KALVEX_EVENTLOG", m_path};
};

TEST_F(EventLogWriter, RecordsArriveAsWritten) {
  const CSid user = CSid::FromString(u"S-1-5-21-1-2-3-1001");
  struct Case {
    const char* name;
    DWORD type;
    const char16_t* text;
    const CSid& user;
    const char* typeName;
    // Differs from the text only in the last case, where the line feed arrives as a backslash and
    // an n, so that one entry stays one line.
    const char* written;
  };
  const Case cases[] = {
      {"error of the process user", EVENTLOG_ERROR_TYPE, u"Невозможно подключится к базе данных",
       GetProcessUserSid(), "error", "Невозможно подключится к базе данных"},
      {"warning of a caller", EVENTLOG_WARNING_TYPE, u"Ошибка: ", user, "warning", "Ошибка: "},
      {"information with a line end", EVENTLOG_INFORMATION_TYPE, u"сохранено\nуспешно", user, "information",
       "сохранено\\nуспешно"},
  };
  CEventLog log(u"Service content filtering");
  log.Open();
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CEventLogRecord record(c.text, c.type, false, c.user);
    EXPECT_EQ(0xC0001000u, record.m_eventId);
    EXPECT_EQ(&log, &log.Report(record));
    expected.push_back(Line("Service content filtering", c.typeName, c.user, c.written));
    EXPECT_EQ(expected, Written());
  }
}

// Every question mark of the pattern becomes the value, and the value itself is not searched
// again: in the first case the one in "a?b" stays. An empty value turns "<?>" into "<>".
TEST_F(EventLogWriter, PatternRecords) {
  const CSid user = Sids::System();
  struct Case {
    const char* name;
    const char16_t* pattern;
    const char16_t* value;
    const char16_t* text;
  };
  const Case cases[] = {
      {"the filtering engine's pattern", u"Ошибка получения политики для пользователя во время проверки ссылки <?>",
       u"http://example.org/a?b", u"Ошибка получения политики для пользователя во время проверки ссылки "
                                 u"<http://example.org/a?b>"},
      {"two marks carry the value in both places", u"? и ?", u"x", u"x и x"},
      {"no mark keeps the text", u"без значения", u"x", u"без значения"},
      {"empty value", u"<?>", u"", u"<>"},
  };
  CEventLog log(u"Content filtering");
  log.Open();
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CEventLogRecord record(c.pattern, c.value, EVENTLOG_ERROR_TYPE, user);
    EXPECT_EQ(CStringW(c.text), record.m_text);
    EXPECT_FALSE(record.m_force);
    EXPECT_EQ(0xC0001000u, record.m_eventId);
    EXPECT_EQ(user, record.m_user);
    log.Report(record);
    expected.push_back(Line("Content filtering", "error", user, Utf16ToUtf8(c.text)));
  }
  EXPECT_EQ(expected, Written());
}

// Switched off, a writer drops unforced entries; a forced entry is written
// and the writer stays off. Open and Close switch it; the destructor
// releases its source.
TEST_F(EventLogWriter, SwitchingAndForcedEntries) {
  const CSid& user = GetProcessUserSid();
  const std::size_t sourcesBefore = platform::eventlog::OpenSourceCount();
  std::vector<std::string> expected;
  {
    CEventLog log(u"Logining");
    log.Report(CEventLogRecord(u"off", EVENTLOG_ERROR_TYPE, false, user));
    EXPECT_EQ(expected, Written());

    log.Report(CEventLogRecord(u"forced", EVENTLOG_ERROR_TYPE, true, user));
    expected.push_back(Line("Logining", "error", user, "forced"));
    EXPECT_EQ(expected, Written());
    // The forced entry left no source registered, so writing one does not open a closed writer.
    EXPECT_EQ(sourcesBefore, platform::eventlog::OpenSourceCount());

    log.Report(CEventLogRecord(u"still off", EVENTLOG_ERROR_TYPE, false, user));
    EXPECT_EQ(expected, Written());

    log.Open();
    log.Open();
    EXPECT_EQ(sourcesBefore + 1, platform::eventlog::OpenSourceCount());
    log.Report(CEventLogRecord(u"on", EVENTLOG_INFORMATION_TYPE, false, user));
    log.Report(CEventLogRecord(u"forced on", EVENTLOG_WARNING_TYPE, true, user));
    expected.push_back(Line("Logining", "information", user, "on"));
    expected.push_back(Line("Logining", "warning", user, "forced on"));
    EXPECT_EQ(expected, Written());
    EXPECT_EQ(sourcesBefore + 1, platform::eventlog::OpenSourceCount());

    log.Close();
    log.Close();
    EXPECT_EQ(sourcesBefore, platform::eventlog::OpenSourceCount());
    log.Report(CEventLogRecord(u"closed", EVENTLOG_ERROR_TYPE, false, user));
    EXPECT_EQ(expected, Written());

    // Stays open to the end of the block, so the destructor has a source to release.
    log.Open();
    EXPECT_EQ(sourcesBefore + 1, platform::eventlog::OpenSourceCount());
  }
  EXPECT_EQ(sourcesBefore, platform::eventlog::OpenSourceCount());
}

// Threads that open the same switched-off writer at once register one
// source between them.
TEST_F(EventLogWriter, ConcurrentOpenRegistersOnce) {
  const std::size_t sourcesBefore = platform::eventlog::OpenSourceCount();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    CEventLog log(u"Content filtering");
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        // Each thread counts itself in and spins until all eight have started, so that the Open
        // calls fall close together.
        ++ready;
        while (ready.load() < 8) std::this_thread::yield();
        log.Open();
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(sourcesBefore + 1, platform::eventlog::OpenSourceCount());
    // One Close undoes all eight Open calls: they are not counted.
    log.Close();
    EXPECT_EQ(sourcesBefore, platform::eventlog::OpenSourceCount());
  }
}

// Reports of several threads while another thread switches the writer on
// and off: every forced entry is written exactly once, whole, and the
// writer ends as the last switch left it.
TEST_F(EventLogWriter, ReportsWhileSwitching) {
  constexpr int kReporters = 4;
  constexpr int kEntries = 300;
  const CSid& user = GetProcessUserSid();
  const std::size_t sourcesBefore = platform::eventlog::OpenSourceCount();
  CEventLog log(u"Content filtering");
  std::atomic<int> reportersDone{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kReporters; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEntries; ++i) {
        // Numbers do not overlap between threads: thread 2 at i = 5 writes 2 * 300 + 5 = 605, and
        // the whole range is 0 to 1199.
        const std::u16string number = platform::com::Utf8ToUtf16(std::to_string(t * kEntries + i));
        log.Report(CEventLogRecord(u"forced " + number, EVENTLOG_ERROR_TYPE, true, user));
        log.Report(CEventLogRecord(u"unforced " + number, EVENTLOG_ERROR_TYPE, false, user));
      }
      ++reportersDone;
    });
  }
  threads.emplace_back([&] {
    // Each round ends with Close, and if the reporters finish before the first round the writer is
    // still off from construction. Either way it is off after the joins.
    while (reportersDone.load() < kReporters) {
      log.Open();
      std::this_thread::yield();
      log.Close();
    }
  });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(sourcesBefore, platform::eventlog::OpenSourceCount());

  std::vector<int> forced(kReporters * kEntries, 0);
  const std::string prefix = Line("Content filtering", "error", user, "");
  // Unforced entries may appear or not, depending on the switch at that moment, so they are
  // checked for form but not counted.
  for (const std::string& line : Written()) {
    ASSERT_EQ(prefix, line.substr(0, prefix.size()));
    const std::string text = line.substr(prefix.size());
    // Searching back from position 0 matches at the start only; a plain find would also hit
    // "unforced " at position 2. The number begins after the 7 characters of "forced ".
    if (text.rfind("forced ", 0) == 0) {
      ++forced.at(std::stoi(text.substr(7)));
    } else {
      ASSERT_EQ(0u, text.rfind("unforced ", 0)) << line;
    }
  }
  for (std::size_t i = 0; i < forced.size(); ++i) EXPECT_EQ(1, forced[i]) << "entry " << i;
}

TEST(ProcessUserSid, IsTheTokenUserAndFallsBackToLocalSystem) {
  const CSid tokenUser = platform::security::UserSid(platform::security::CurrentIdentity().uid);
  ASSERT_TRUE(tokenUser.IsValid());
  {
    TokenUserBuffer buffer = GetProcessTokenUser();
    ASSERT_NE(nullptr, buffer);
    EXPECT_EQ(tokenUser, CSid(buffer->User.Sid));
  }
  EXPECT_EQ(tokenUser, BuildProcessUserSid());
  // Fetched while the token is readable, so the cache holds the token's user before the switch
  // below.
  const CSid& cached = GetProcessUserSid();
  EXPECT_EQ(tokenUser, cached);

  // The destructor makes the token readable again however the test is left; otherwise later tests
  // would run without one.
  struct Unreadable {
    Unreadable() { platform::security::testing::SetProcessTokenUnreadable(true); }
    ~Unreadable() { platform::security::testing::SetProcessTokenUnreadable(false); }
  } unreadable;
  EXPECT_EQ(nullptr, GetProcessTokenUser());
  EXPECT_EQ(u"S-1-5-18", BuildProcessUserSid().Sid());
  // The cache keeps what it was built with.
  EXPECT_EQ(&cached, &GetProcessUserSid());
  EXPECT_EQ(tokenUser, GetProcessUserSid());

  // Entries of a process without a readable token carry local system.
  TempDir dir;
  ScopedEnv env("KALVEX_EVENTLOG", dir.File("events.log"));
  CEventLog log(u"Content filtering");
  log.Open();
  // Uses a freshly built SID, since the cached one still names the token's user.
  log.Report(CEventLogRecord(u"Ошибка", EVENTLOG_ERROR_TYPE, false, BuildProcessUserSid()));
  EXPECT_EQ(std::vector<std::string>{"Content filtering\terror\t0\t0xC0001000\tS-1-5-18\tОшибка"},
            Lines(dir.File("events.log")));
}

}  // namespace
}  // namespace Qub
