#include "platform/eventlog/eventlog.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/temp_dir.h"

namespace {

using kalvex::test::ScopedEnv;
using kalvex::test::TempDir;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class EventLogFile : public ::testing::Test {
 protected:
  TempDir m_dir;
  std::string m_path = m_dir.File("events.log");
  ScopedEnv m_env{"KALVEX_EVENTLOG", m_path};
};

struct RecordCase {
  const char* name;
  WORD type;
  WORD category;
  DWORD eventId;
  const char16_t* sid;  // null: no user
  std::vector<const char16_t*> strings;
  const char* line;
};

TEST_F(EventLogFile, RecordsArriveAsWrittenOneLineEach) {
  const RecordCase cases[] = {
      {"error with the process user", EVENTLOG_ERROR_TYPE, 0, 0xC0001000, u"S-1-5-18",
       {u"Ошибка получения политики: нет связи"},
       "Content filtering\terror\t0\t0xC0001000\tS-1-5-18\tОшибка получения политики: нет связи"},
      {"warning, no user", EVENTLOG_WARNING_TYPE, 3, 0x10, nullptr, {u"w"},
       "Content filtering\twarning\t3\t0x00000010\t-\tw"},
      {"information, domain SID", EVENTLOG_INFORMATION_TYPE, 0, 0xC0001000, u"S-1-5-21-1-2-3-1001",
       {u"saved"}, "Content filtering\tinformation\t0\t0xC0001000\tS-1-5-21-1-2-3-1001\tsaved"},
      {"line ends, tabs and backslashes stay inside the line", EVENTLOG_ERROR_TYPE, 0, 0xC0001000,
       u"S-1-5-18", {u"a\r\nb\tc\\d\n"}, "Content filtering\terror\t0\t0xC0001000\tS-1-5-18\ta\\r\\nb\\tc\\\\d\\n"},
      {"success", EVENTLOG_SUCCESS, 0, 0xC0001000, u"S-1-5-18", {u"Проверка завершилась успешно"},
       "Content filtering\tsuccess\t0\t0xC0001000\tS-1-5-18\tПроверка завершилась успешно"},
      {"two strings", EVENTLOG_ERROR_TYPE, 0, 1, u"S-1-5-18", {u"one", u"two"},
       "Content filtering\terror\t0\t0x00000001\tS-1-5-18\tone\ttwo"},
      {"no strings", EVENTLOG_ERROR_TYPE, 0, 1, u"S-1-5-18", {}, "Content filtering\terror\t0\t0x00000001\tS-1-5-18"},
  };
  HANDLE source = RegisterEventSourceW(nullptr, u"Content filtering");
  ASSERT_NE(nullptr, source);
  std::string expected;
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    CSid sid = c.sid == nullptr ? CSid() : CSid::FromString(c.sid);
    PSID user = c.sid == nullptr ? nullptr : const_cast<SID*>(sid.GetPSID());
    std::vector<LPCWSTR> strings(c.strings.begin(), c.strings.end());
    EXPECT_EQ(TRUE, ReportEventW(source, c.type, c.category, c.eventId, user, static_cast<WORD>(strings.size()), 0,
                                 strings.empty() ? nullptr : strings.data(), nullptr));
    expected += c.line;
    expected += '\n';
    EXPECT_EQ(expected, ReadAll(m_path));
  }
  EXPECT_EQ(TRUE, DeregisterEventSource(source));
}

TEST_F(EventLogFile, BadCallsWriteNothingAndSayWhy) {
  HANDLE source = RegisterEventSourceW(u"", u"Logining");
  ASSERT_NE(nullptr, source);
  HANDLE closed = RegisterEventSourceW(nullptr, u"Logining");
  ASSERT_EQ(TRUE, DeregisterEventSource(closed));
  int madeUp = 0;
  LPCWSTR text[] = {u"text"};
  LPCWSTR missing[] = {nullptr};
  BYTE badSid[12] = {2, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};  // revision 2
  BYTE data[1] = {7};
  struct Case {
    const char* name;
    HANDLE handle;
    WORD type;
    PSID user;
    WORD count;
    LPCWSTR* strings;
    DWORD dataSize;
    LPVOID data;
    DWORD error;
  };
  const Case cases[] = {
      {"null handle", nullptr, EVENTLOG_ERROR_TYPE, nullptr, 1, text, 0, nullptr, ERROR_INVALID_HANDLE},
      {"closed handle", closed, EVENTLOG_ERROR_TYPE, nullptr, 1, text, 0, nullptr, ERROR_INVALID_HANDLE},
      {"made-up handle", &madeUp, EVENTLOG_ERROR_TYPE, nullptr, 1, text, 0, nullptr, ERROR_INVALID_HANDLE},
      {"unknown type", source, 3, nullptr, 1, text, 0, nullptr, ERROR_INVALID_PARAMETER},
      {"strings missing", source, EVENTLOG_ERROR_TYPE, nullptr, 1, nullptr, 0, nullptr, ERROR_INVALID_PARAMETER},
      {"null string", source, EVENTLOG_ERROR_TYPE, nullptr, 1, missing, 0, nullptr, ERROR_INVALID_PARAMETER},
      {"invalid SID", source, EVENTLOG_ERROR_TYPE, badSid, 1, text, 0, nullptr, ERROR_INVALID_SID},
      {"binary data", source, EVENTLOG_ERROR_TYPE, nullptr, 1, text, 1, data, ERROR_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_EQ(FALSE, ReportEventW(c.handle, c.type, 0, 1, c.user, c.count, c.dataSize, c.strings, c.data));
    EXPECT_EQ(c.error, GetLastError());
  }
  EXPECT_EQ("", ReadAll(m_path));

  SetLastError(0);
  EXPECT_EQ(FALSE, DeregisterEventSource(closed));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  EXPECT_EQ(TRUE, DeregisterEventSource(source));

  SetLastError(0);
  EXPECT_EQ(nullptr, RegisterEventSourceW(u"\\\\other", u"Logining"));
  EXPECT_EQ(ERROR_NOT_SUPPORTED, GetLastError());
  for (LPCWSTR name : {static_cast<LPCWSTR>(nullptr), u""}) {
    SetLastError(0);
    EXPECT_EQ(nullptr, RegisterEventSourceW(nullptr, name));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  }
}

TEST(EventLog, FileThatCannotBeWrittenFailsTheReport) {
  TempDir dir;
  HANDLE source = RegisterEventSourceW(nullptr, u"Content filtering");
  ASSERT_NE(nullptr, source);
  LPCWSTR text[] = {u"text"};
  {
    ScopedEnv env("KALVEX_EVENTLOG", dir.File("missing/events.log"));
    SetLastError(0);
    EXPECT_EQ(FALSE, ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, text, nullptr));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
  }
  {
    // A link, which another account may have put where the file belongs.
    std::ofstream(dir.File("target")) << "kept\n";
    ASSERT_EQ(0, symlink(dir.File("target").c_str(), dir.File("link.log").c_str()));
    ScopedEnv env("KALVEX_EVENTLOG", dir.File("link.log"));
    EXPECT_EQ(FALSE, ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, text, nullptr));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
    std::ifstream target(dir.File("target"));
    EXPECT_EQ("kept\n", std::string(std::istreambuf_iterator<char>(target), {}));
  }
  {
    ScopedEnv env("KALVEX_EVENTLOG", "");
    EXPECT_EQ(TRUE, ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, text, nullptr));
  }
  EXPECT_EQ(TRUE, DeregisterEventSource(source));
}

// Records of several processes, each with several threads, and long enough
// to need more than a pipe buffer's worth, never run into one another.
TEST_F(EventLogFile, ConcurrentProcessesAndThreadsKeepRecordsWhole) {
  constexpr int kProcesses = 4;
  constexpr int kThreads = 3;
  constexpr int kRecords = 100;
  constexpr std::size_t kLength = 6000;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      HANDLE source = RegisterEventSourceW(nullptr, u"Content filtering");
      bool ok = source != nullptr;
      std::vector<std::thread> threads;
      std::vector<char> results(kThreads, 1);
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          const std::u16string text(kLength, static_cast<char16_t>(u'a' + p * kThreads + t));
          LPCWSTR strings[] = {text.c_str()};
          for (int i = 0; i < kRecords; ++i) {
            if (!ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr)) {
              results[t] = 0;
            }
          }
        });
      }
      for (auto& thread : threads) thread.join();
      for (char r : results) ok = ok && r != 0;
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  const std::vector<std::string> lines = Lines(ReadAll(m_path));
  ASSERT_EQ(static_cast<std::size_t>(kProcesses * kThreads * kRecords), lines.size());
  const std::string prefix = "Content filtering\tinformation\t0\t0x00000001\t-\t";
  std::vector<int> perWriter(kProcesses * kThreads, 0);
  for (const std::string& line : lines) {
    ASSERT_EQ(prefix.size() + kLength, line.size());
    ASSERT_EQ(prefix, line.substr(0, prefix.size()));
    const char mark = line[prefix.size()];
    ASSERT_EQ(std::string(kLength, mark), line.substr(prefix.size()));
    ASSERT_TRUE(mark >= 'a' && mark < 'a' + kProcesses * kThreads);
    ++perWriter[mark - 'a'];
  }
  for (int count : perWriter) EXPECT_EQ(kRecords, count);
}

}  // namespace
