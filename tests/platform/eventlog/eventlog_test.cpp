/*
 * Checks that event reports become single lines of tab-separated text in the file named by
 * KALVEX_EVENTLOG, and that a size limit keeps that file small by dropping the oldest lines. The
 * tests register a source, report through it and read the file back to compare it. Settings are
 * passed in environment variables, which must be set before the reports they are meant for. For
 * the concurrent cases a helper forks writer processes that inherit these variables, while the
 * parent waits and may watch the file's size.
 */
#include "platform/eventlog/eventlog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/temp_dir.h"

namespace {

using kalvex::test::ScopedEnv;
using kalvex::test::TempDir;

// Returns an empty string for a file that does not exist, so a caller cannot tell a missing file
// from an empty one.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The newline after the last record adds no empty entry, so the number of entries equals the
// number of records.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

long long FileSize(const std::string& path) {
  struct stat st {};
  // A missing file gives -1, which lies below every limit, so a look at the file before the first
  // record does no harm.
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Writes one information record of `text` through `source`.
bool Write(HANDLE source, const std::string& text) {
  // Widens byte by byte, which is right for ASCII text only.
  const std::u16string wide(text.begin(), text.end());
  LPCWSTR strings[] = {wide.c_str()};
  // Category 0, event ID 1 and no user are the values that kRecordPrefix spells out. Change them
  // together.
  return ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr) != FALSE;
}

// The text of record `n` of writer `writer`, padded to a fixed length.
std::string Numbered(int writer, int n) {
  std::string text = std::to_string(writer) + " " + std::to_string(n) + " ";
  // A fixed length makes all records the same size, so the tests can work out file sizes by
  // multiplying.
  text.resize(120, 'x');
  return text;
}

// Runs `processes` child processes of `threads` threads each; thread t of
// process p runs write(source, p * threads + t) with a source of its
// process. Each child exits 0 only when every write succeeded. While they
// run the parent calls `poll`, if given.
void RunWriterProcesses(int processes, int threads, const std::function<bool(HANDLE, int)>& write,
                        const std::function<void()>& poll = nullptr) {
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    const pid_t pid = fork();
    // A fatal failure only leaves this helper, and the calling test goes on from there.
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Registered after the fork, so each process has a handle of its own that its threads share.
      HANDLE source = RegisterEventSourceW(nullptr, u"Content filtering");
      // Atomic because several threads may clear it. It also starts as false when the source could
      // not be registered.
      std::atomic<bool> ok{source != nullptr};
      std::vector<std::thread> running;
      for (int t = 0; t < threads; ++t) {
        // The thread number is captured by value because the loop changes it. The rest can be
        // captured by reference, as the threads are joined before any of it goes out of scope.
        running.emplace_back([&, t] {
          if (!write(source, p * threads + t)) ok = false;
        });
      }
      for (auto& thread : running) thread.join();
      // Ends the child here, so it never returns into the test body and does not run exit handlers
      // inherited from the parent.
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  // Children are collected in the order they were started. One that ends early keeps its exit
  // status until its turn comes.
  for (pid_t pid : children) {
    int status = 0;
    // With a poll function the wait does not block: waitpid returns 0 while the child runs, and
    // each 0 leads to one call of poll. Without one it blocks until the child ends.
    pid_t done = 0;
    while ((done = waitpid(pid, &status, poll ? WNOHANG : 0)) == 0) poll();
    ASSERT_EQ(pid, done);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

// What comes before the text in each record that Write makes: source, type, category, event ID in
// eight hex digits, and a dash for no user, each followed by a tab. It is 45 characters long, and
// its sizeof is 46 because of the closing zero.
constexpr char kRecordPrefix[] = "Content filtering\tinformation\t0\t0x00000001\t-\t";

class EventLogFile : public ::testing::Test {
 protected:
  // The order of these three members matters: the path is built from the directory, and the
  // variable is set from the path.
  TempDir m_dir;
  std::string m_path = m_dir.File("events.log");
  ScopedEnv m_env{"KALVEX_EVENTLOG", m_path};
};

// The arguments of one report and the line it must leave in the file, without the closing newline.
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
  // Strings are joined by tabs, and a report without strings ends after the user with no tab.
  // Carriage returns, newlines, tabs and backslashes inside a string are written as two-character
  // escapes, so a newline in the file always ends a record and a tab always separates fields.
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
    // Must stay in scope until the report is made, because user points into it.
    CSid sid = c.sid == nullptr ? CSid() : CSid::FromString(c.sid);
    PSID user = c.sid == nullptr ? nullptr : const_cast<SID*>(sid.GetPSID());
    std::vector<LPCWSTR> strings(c.strings.begin(), c.strings.end());
    EXPECT_EQ(TRUE, ReportEventW(source, c.type, c.category, c.eventId, user, static_cast<WORD>(strings.size()), 0,
                                 strings.empty() ? nullptr : strings.data(), nullptr));
    // The expected text grows with each case and is compared with the whole file, which also shows
    // that earlier records are left unchanged.
    expected += c.line;
    expected += '\n';
    EXPECT_EQ(expected, ReadAll(m_path));
  }
  EXPECT_EQ(TRUE, DeregisterEventSource(source));
}

TEST_F(EventLogFile, BadCallsWriteNothingAndSayWhy) {
  // An empty server name means this computer, just as null does.
  HANDLE source = RegisterEventSourceW(u"", u"Logining");
  ASSERT_NE(nullptr, source);
  // Registered and closed at once, to have a handle that was valid before and is not any more.
  HANDLE closed = RegisterEventSourceW(nullptr, u"Logining");
  ASSERT_EQ(TRUE, DeregisterEventSource(closed));
  int madeUp = 0;
  LPCWSTR text[] = {u"text"};
  LPCWSTR missing[] = {nullptr};
  BYTE badSid[12] = {2, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};  // revision 2
  BYTE data[1] = {7};
  // A row spoils one aspect of an otherwise good report, so the error code can only come from
  // that.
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
    // Clears the code left by the row before, which could otherwise pass for the expected one.
    SetLastError(0);
    EXPECT_EQ(FALSE, ReportEventW(c.handle, c.type, 0, 1, c.user, c.count, c.dataSize, c.strings, c.data));
    EXPECT_EQ(c.error, GetLastError());
  }
  // Not one of the refused calls may have written part of a record.
  EXPECT_EQ("", ReadAll(m_path));

  SetLastError(0);
  // Closing a handle a second time is an error and not a silent success.
  EXPECT_EQ(FALSE, DeregisterEventSource(closed));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  EXPECT_EQ(TRUE, DeregisterEventSource(source));

  SetLastError(0);
  EXPECT_EQ(nullptr, RegisterEventSourceW(u"\\\\other", u"Logining"));
  EXPECT_EQ(ERROR_NOT_SUPPORTED, GetLastError());
  // The cast gives both entries the same type. A bare nullptr has a type of its own, and the list
  // would not compile.
  for (LPCWSTR name : {static_cast<LPCWSTR>(nullptr), u""}) {
    SetLastError(0);
    EXPECT_EQ(nullptr, RegisterEventSourceW(nullptr, name));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  }
}

TEST(EventLog, FileThatCannotBeWrittenFailsTheReport) {
  TempDir dir;
  // Registered before any of the settings below, and the reports still follow each of them, so the
  // path is looked up at the time of the report.
  HANDLE source = RegisterEventSourceW(nullptr, u"Content filtering");
  ASSERT_NE(nullptr, source);
  LPCWSTR text[] = {u"text"};
  {
    // The directory does not exist, and a report does not create it.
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
    // The report must neither follow the link nor change the file behind it.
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
  RunWriterProcesses(kProcesses, kThreads, [&](HANDLE source, int writer) {
    // Each writer repeats its own letter, from 'a' to 'l' for the 12 writers, so a mix of two
    // records would show as a change of letter within a line.
    const std::u16string text(kLength, static_cast<char16_t>(u'a' + writer));
    LPCWSTR strings[] = {text.c_str()};
    bool ok = true;
    for (int i = 0; i < kRecords; ++i) {
      // The report comes before the old result in the condition, so the writer goes on after a
      // failure and still remembers it.
      ok = ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr) && ok;
    }
    return ok;
  });

  const std::vector<std::string> lines = Lines(ReadAll(m_path));
  // 4 * 3 * 100 = 1200 records of 6046 bytes each, about 7.3 million bytes. No limit is set here,
  // so the limit that applies without a setting has to be larger than that.
  ASSERT_EQ(static_cast<std::size_t>(kProcesses * kThreads * kRecords), lines.size());
  const std::string prefix = "Content filtering\tinformation\t0\t0x00000001\t-\t";
  std::vector<int> perWriter(kProcesses * kThreads, 0);
  for (const std::string& line : lines) {
    // The length is checked first because the steps below cut the line at fixed places.
    ASSERT_EQ(prefix.size() + kLength, line.size());
    ASSERT_EQ(prefix, line.substr(0, prefix.size()));
    const char mark = line[prefix.size()];
    ASSERT_EQ(std::string(kLength, mark), line.substr(prefix.size()));
    // Keeps the index into perWriter within its range.
    ASSERT_TRUE(mark >= 'a' && mark < 'a' + kProcesses * kThreads);
    ++perWriter[mark - 'a'];
  }
  for (int count : perWriter) EXPECT_EQ(kRecords, count);
}

// Past its limit the file drops its oldest records and keeps the newest:
// nothing is dropped while the records fit, the file never grows past the
// limit, and what it keeps is the newest run of records, down to no less
// than 7/8 of the limit less one record.
TEST_F(EventLogFile, FullFileDropsTheOldestRecordsFirst) {
  constexpr long long kLimit = 8192;
  ScopedEnv limit("KALVEX_EVENTLOG_LIMIT", std::to_string(kLimit));
  HANDLE source = RegisterEventSourceW(nullptr, u"Content filtering");
  ASSERT_NE(nullptr, source);
  // 45 characters of prefix, 120 of text and the newline make 166 bytes.
  const long long recordSize = static_cast<long long>(sizeof kRecordPrefix - 1 + Numbered(0, 0).size() + 1);
  constexpr int kRecords = 1000;
  for (int n = 0; n < kRecords; ++n) {
    ASSERT_TRUE(Write(source, Numbered(0, n)));
    const long long size = FileSize(m_path);
    ASSERT_LE(size, kLimit);
    // 49 records take 8134 bytes and fit into 8192, so the file must hold all of them. The 50th
    // would make 8300, and from there on only the upper bound is checked.
    if ((n + 1) * recordSize <= kLimit) {
      ASSERT_EQ((n + 1) * recordSize, size) << "a record was dropped within the limit";
    }
  }
  EXPECT_EQ(TRUE, DeregisterEventSource(source));
  const std::vector<std::string> lines = Lines(ReadAll(m_path));
  ASSERT_FALSE(lines.empty());
  // The lower bound is 8192 - 1024 - 166 = 7002 bytes, so at least 43 records must be left.
  EXPECT_GE(static_cast<long long>(lines.size()) * recordSize, kLimit - kLimit / 8 - recordSize);
  // The kept records must be the last ones without a gap: if 45 are left, they are numbers 955 to
  // 999.
  const int first = kRecords - static_cast<int>(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(kRecordPrefix + Numbered(0, first + static_cast<int>(i)), lines[i]);
  }
}

// A trim replaces the file: the new one keeps the owner, group and mode of
// the old, so the accounts that shared it through its group still can.
TEST_F(EventLogFile, TrimmedFileKeepsItsOwnerGroupAndMode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give the file to another account";
  constexpr long long kLimit = 4096;
  ScopedEnv limit("KALVEX_EVENTLOG_LIMIT", std::to_string(kLimit));
  HANDLE source = RegisterEventSourceW(nullptr, u"Content filtering");
  ASSERT_NE(nullptr, source);
  // The first record creates the file, so that there is something to give away below.
  ASSERT_TRUE(Write(source, Numbered(0, 0)));
  ASSERT_EQ(0, chown(m_path.c_str(), 65534, 65534));
  ASSERT_EQ(0, chmod(m_path.c_str(), 0660));
  struct stat before {};
  ASSERT_EQ(0, stat(m_path.c_str(), &before));
  // 100 records of 166 bytes come to 16600, about four times the limit, so the file has to be
  // trimmed along the way.
  for (int n = 1; n < 100; ++n) ASSERT_TRUE(Write(source, Numbered(0, n)));
  EXPECT_EQ(TRUE, DeregisterEventSource(source));
  struct stat after {};
  ASSERT_EQ(0, stat(m_path.c_str(), &after));
  // A new inode number shows that the file was replaced. Without this check the ones below could
  // pass on a file that was never trimmed.
  EXPECT_NE(before.st_ino, after.st_ino) << "the file was not trimmed";
  EXPECT_EQ(65534u, after.st_uid);
  EXPECT_EQ(65534u, after.st_gid);
  EXPECT_EQ(0660u, after.st_mode & 0777);
}

// Several processes, each with several threads, writing far past the limit
// at once: the file is never seen larger than the limit, every record in it
// is whole, and what it keeps of each writer is that writer's newest run.
TEST_F(EventLogFile, ConcurrentWritersPastTheLimitKeepEachWritersNewestRecords) {
  constexpr long long kLimit = 32768;
  ScopedEnv limit("KALVEX_EVENTLOG_LIMIT", std::to_string(kLimit));
  constexpr int kProcesses = 4;
  constexpr int kThreads = 2;
  constexpr int kRecords = 300;
  // Written only by the poll function, which runs in the parent. The children have their own
  // copies of the test's memory and could not report back through it.
  long long largest = 0;
  RunWriterProcesses(
      kProcesses, kThreads,
      [&](HANDLE source, int writer) {
        bool ok = true;
        for (int n = 0; n < kRecords; ++n) ok = Write(source, Numbered(writer, n)) && ok;
        return ok;
      },
      [&] { largest = std::max(largest, FileSize(m_path)); });
  // The largest size seen while the writers ran. The next line checks the size they left behind.
  EXPECT_LE(largest, kLimit);
  EXPECT_LE(FileSize(m_path), kLimit);

  std::vector<std::vector<int>> kept(kProcesses * kThreads);
  for (const std::string& line : Lines(ReadAll(m_path))) {
    ASSERT_EQ(kRecordPrefix, line.substr(0, sizeof kRecordPrefix - 1));
    int writer = -1;
    int n = -1;
    // Reads back the writer and record numbers that Numbered put at the start of the text.
    ASSERT_EQ(2, std::sscanf(line.c_str() + sizeof kRecordPrefix - 1, "%d %d", &writer, &n)) << line;
    ASSERT_TRUE(writer >= 0 && writer < kProcesses * kThreads);
    // Builds the whole line again from the two numbers, so a record that was cut or mixed with
    // another cannot match.
    ASSERT_EQ(kRecordPrefix + Numbered(writer, n), line);
    kept[writer].push_back(n);
  }
  for (const std::vector<int>& numbers : kept) {
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      // Counted back from the end: if 3 records of a writer are left, they must be 297, 298 and
      // 299 in this order. A writer with no record left passes, since others may have filled the
      // file after it ended.
      EXPECT_EQ(kRecords - static_cast<int>(numbers.size() - i), numbers[i]);
    }
  }
}

// A record longer than the whole limit is cut to it, at a character and
// never inside an escape, and replaces what the file held.
TEST_F(EventLogFile, RecordLongerThanTheLimitIsCutToIt) {
  constexpr std::size_t kLimit = 4096;
  ScopedEnv limit("KALVEX_EVENTLOG_LIMIT", std::to_string(kLimit));
  struct Case {
    const char* name;
    std::u16string text;
    std::string unit;  // what one character of the text becomes in the file
  };
  // Each character takes 2 bytes in the file, so 5000 of them need 10000 bytes, well past the
  // limit of 4096.
  const Case cases[] = {
      {"two-byte characters", std::u16string(5000, u'é'), "é"},
      {"escaped backslashes", std::u16string(5000, u'\\'), "\\\\"},
  };
  HANDLE source = RegisterEventSourceW(nullptr, u"Content filtering");
  ASSERT_NE(nullptr, source);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LPCWSTR strings[] = {c.text.c_str()};
    ASSERT_EQ(TRUE, ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr));
    const std::string file = ReadAll(m_path);
    EXPECT_LE(file.size(), kLimit);
    // The cut may give up only the few bytes needed to end on a whole character, so a file much
    // shorter than the limit is wrong too.
    EXPECT_GT(file.size(), kLimit - 4);
    // In the second case this also shows that the record of the first one is gone.
    ASSERT_EQ(1u, Lines(file).size());
    ASSERT_EQ('\n', file.back());
    // Takes off the prefix and the newline. The sizeof of the prefix counts its closing zero,
    // which makes up for the newline: 4096 - 46 leaves 4050 bytes of text.
    std::string body = file.substr(sizeof kRecordPrefix - 1, file.size() - sizeof kRecordPrefix);
    // A remainder would mean that half a character or half an escape was left at the cut.
    ASSERT_EQ(0u, body.size() % c.unit.size());
    for (std::size_t i = 0; i < body.size(); i += c.unit.size()) ASSERT_EQ(c.unit, body.substr(i, c.unit.size()));
  }
  EXPECT_EQ(TRUE, DeregisterEventSource(source));
}

}  // namespace
