// One database file under the product's processes at once, each with the
// server's own connection string (busy time-out 1 s): a filtering process
// checking on eight threads, each check one read transaction as the URL
// check runs it, while it caches new hosts; a logging process writing
// batches of 50 rows back to back; an administration process editing. The
// write-ahead log must stay small, no check, batch, host or edit may fail,
// and every acknowledged row must be there at the end.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/unicode.h"
#include "support/data_source.h"
#include "support/exceptions.h"
#include "support/kept_command.h"
#include "tests/fixtures/database.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/support/statement.h"

namespace {

using kalvex::test::ConnectionStringFor;
using kalvex::test::Exec;
using kalvex::test::QueryDirect;
using Qub::OLEDB::CKeptCommand;
using Qub::OLEDB::CKeptRun;
using Qub::OLEDB::ExceptionDB;
using Qub::OLEDB::OLEDBDataSource;
using Qub::OLEDB::OLEDBSession;
using Clock = std::chrono::steady_clock;

constexpr auto kRun = std::chrono::seconds(60);
constexpr int kCheckThreads = 8;
constexpr int kBatchRows = 50;
constexpr int kKnownHosts = 2000;
constexpr off_t kLogBound = 64 << 20;

// The name depends on n alone, so separate threads and processes reach the same host without
// passing strings: Host(7) is host7.example.com.
std::u16string Host(long n) { return platform::com::Utf8ToUtf16("host" + std::to_string(n) + ".example.com"); }

// Counts shared by the processes, in memory mapped before they fork.
struct Tally {
  std::atomic<bool> stop{false};
  std::atomic<long> checks{0}, hosts{0}, batches{0}, edits{0}, failures{0};
  std::atomic<bool> noted{false};
  // A fixed array inside the shared mapping. A std::string could keep its text on the heap, which
  // is private to each process after the fork.
  char firstFailure[512] = {};

  void Fail(const char* who, const std::u16string& text) {
    ++failures;
    // The exchange lets one caller through, across threads and processes, so firstFailure has a
    // single writer and needs no lock. Later failures are just counted. Longer text is cut to fit
    // the array.
    if (noted.exchange(true)) return;
    std::snprintf(firstFailure, sizeof firstFailure, "%s: %s", who, platform::com::Utf16ToUtf8(text).c_str());
  }
};

// Runs `body` in a child process, which ends with it.
template <class Body>
pid_t Spawn(Body body) {
  const pid_t child = fork();
  if (child == 0) {
    body();
    // _exit skips the destructors of the objects copied from the parent's stack, such as the
    // test's directory object, and does not flush inherited stdio buffers a second time.
    _exit(0);
  }
  return child;
}

// The filtering process: eight checking threads, each on its own session,
// and one thread writing the categories of a new host every millisecond.
void Filter(const std::string& path, Tally& tally) {
  // Opened after the fork, since an SQLite connection must not be carried from a parent into its
  // child.
  OLEDBDataSource source;
  if (source.Open(ConnectionStringFor(path)) != S_OK) return tally.Fail("filter", u"cannot open the database");
  std::vector<std::thread> threads;
  for (int t = 0; t < kCheckThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        OLEDBSession session;
        source.OpenSession(session);
        CKeptCommand begin(session, u"BEGIN");
        CKeptCommand commit(session, u"COMMIT");
        CKeptCommand counter(session, u"SELECT Field1 FROM USysChangeCounter");
        CKeptCommand list(session, u"SELECT Field3 FROM USysTable17 WHERE Field6=1 AND Field2 IN (?,?)");
        CKeptCommand cache(session,
                           u"SELECT USysTable16.Field2 FROM USysTable15,USysTable16 WHERE "
                           u"USysTable15.Field1=USysTable16.Field1 AND USysTable15.Field2 IN (?,?)");
        // Thread t takes t, t+8, t+16 and so on, so no two threads share an n: thread 3 starts
        // with 3, 11, 19.
        for (long n = t; !tally.stop; n += kCheckThreads) {
          // The writer below raises hosts after its commit and numbers new hosts without gaps, so
          // each number below this sum is a committed host. The multiplier scatters neighbouring
          // values: with no new hosts yet, n=3 gives 23757 % 2000 = 1757 and n=11 gives 1109.
          const long known = kKnownHosts + tally.hosts;
          const std::u16string host = Host(n * 7919 % known), parent = u"example.com";
          // A plain BEGIN takes no snapshot in SQLite; the first SELECT, on the counter, does. The
          // two queries after it therefore read the same state of the database, whatever the
          // writers commit meanwhile.
          try {
            { CKeptRun run(begin); begin.Step(); }
            { CKeptRun run(counter); counter.Step(); }
            for (CKeptCommand* query : {&list, &cache}) {
              CKeptRun run(*query);
              query->BindText(1, host);
              query->BindText(2, parent);
              while (query->Step()) {
              }
            }
            { CKeptRun run(commit); commit.Step(); }
            ++tally.checks;
          } catch (const ExceptionDB& e) {
            tally.Fail("check", e.m_text);
            try {
              // If a statement fails after BEGIN, the transaction may still be open and the next
              // BEGIN would then fail. If BEGIN itself failed there is nothing to roll back, so an
              // error from ROLLBACK is ignored.
              CKeptCommand rollback(session, u"ROLLBACK");
              rollback.Step();
            } catch (const ExceptionDB&) {
            }
          }
        }
      } catch (const ExceptionDB& e) {
        tally.Fail("check setup", e.m_text);
      }
    });
  }
  threads.emplace_back([&] {
    OLEDBSession session;
    source.OpenSession(session);
    const std::u16string padding(400, u'c');
    // Numbering continues where the seeded hosts 0 to 1999 end. The host row goes in first because
    // both category inserts look up its Field1 by name.
    for (long n = kKnownHosts; !tally.stop; ++n) {
      try {
        session.BeginTransaction();
        Exec(session, u"INSERT INTO USysTable15 (Field2,Field3,Field4) VALUES (?,?,?)", {Host(n), padding, padding});
        Exec(session, u"INSERT INTO USysTable16 (Field1,Field2) SELECT Field1,1 FROM USysTable15 WHERE Field2=?",
            {Host(n)});
        Exec(session, u"INSERT INTO USysTable16 (Field1,Field2) SELECT Field1,2 FROM USysTable15 WHERE Field2=?",
            {Host(n)});
        session.CommitTransaction();
        ++tally.hosts;
      } catch (const ExceptionDB& e) {
        session.AbortTransaction();
        tally.Fail("new host", e.m_text);
        // Cancels the loop's increment so the same host is tried again: a failure at 2005 steps
        // back to 2004 and returns to 2005. This keeps n equal to kKnownHosts + hosts, on which
        // the checking threads rely.
        --n;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (std::thread& t : threads) t.join();
}

// The logging process: batches of 50 URL-log rows, one transaction each,
// back to back.
void Logger(const std::string& path, Tally& tally) {
  OLEDBDataSource source;
  if (source.Open(ConnectionStringFor(path)) != S_OK) return tally.Fail("logger", u"cannot open the database");
  OLEDBSession session;
  source.OpenSession(session);
  const std::u16string url = u"http://www.example.com/" + std::u16string(80, u'p');
  // batch advances after a commit and not in the loop header, so a failed batch is repeated under
  // its old number. Field7 thus runs from 0 to batches - 1 without gaps, which the distinct count
  // at the end depends on.
  for (long batch = 0; !tally.stop;) {
    try {
      session.BeginTransaction();
      for (int row = 0; row < kBatchRows; ++row) {
        Exec(session,
            u"INSERT INTO USysTable12 (Field2,Field3,Field4,Field5,Field6,Field7) VALUES (?,'S-1-5-18','0','1','2'," +
                platform::com::Utf8ToUtf16(std::to_string(batch)) + u")",
            {url});
      }
      session.CommitTransaction();
      ++batch;
      ++tally.batches;
    } catch (const ExceptionDB& e) {
      session.AbortTransaction();
      tally.Fail("log batch", e.m_text);
    }
  }
}

TEST(SharedFile, LogStaysSmallAndEveryWriterGetsItsTurn) {
  kalvex::test::TempDir dir;
  const std::string path = dir.File("kalvex.db");
  kalvex::test::CreateEmptyDatabase(path);
  {
    std::string sql = "BEGIN;INSERT INTO USysTable14 (Field1,Field2,Field3,Field4) VALUES (1,'edits',0,0);";
    for (int n = 0; n < kKnownHosts; ++n) {
      const std::string host = platform::com::Utf16ToUtf8(Host(n));
      // Ids are one above the host number: host0 gets 1 and host1999 gets 2000. Each seeded host
      // has one category row, while a host added during the run gets two.
      sql += "INSERT INTO USysTable15 (Field1,Field2,Field3) VALUES (" + std::to_string(n + 1) + ",'" + host +
             "','x');INSERT INTO USysTable16 VALUES (" + std::to_string(n + 1) + ",1);";
      // Hosts 0, 4, 8 up to 1996 are listed, 500 in all, so the list query finds rows for some
      // checks and none for others.
      if (n % 4 == 0) sql += "INSERT INTO USysTable17 (Field2,Field3,Field6) VALUES ('" + host + "','12',1);";
    }
    kalvex::test::ExecDirect(path, sql + "COMMIT;");
  }
  // MAP_SHARED makes parent and children see the same pages; with a private mapping each child
  // would count in its own copy and never see stop.
  void* memory = mmap(nullptr, sizeof(Tally), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, memory);
  Tally& tally = *new (memory) Tally();

  // Both forks come before the watcher thread starts, because fork copies just the calling thread
  // and could leave a lock held by another one locked for good in the child.
  const pid_t filter = Spawn([&] { Filter(path, tally); });
  const pid_t logger = Spawn([&] { Logger(path, tally); });
  ASSERT_GT(filter, 0);
  ASSERT_GT(logger, 0);

  // The administration process: one edit every 5 ms, each its own
  // transaction; meanwhile the size of the log file is watched.
  std::atomic<off_t> largestLog{0};
  std::thread watcher([&] {
    while (!tally.stop) {
      struct stat st;
      // SQLite keeps its write-ahead log beside the database under this suffix. While the file
      // does not exist stat fails and the sample is skipped. This thread alone writes largestLog,
      // so comparing and storing need not be one atomic step.
      if (stat((path + "-wal").c_str(), &st) == 0 && st.st_size > largestLog) largestLog = st.st_size;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  Clock::duration longestEdit{};
  {
    OLEDBDataSource source;
    ASSERT_EQ(S_OK, source.Open(ConnectionStringFor(path)));
    OLEDBSession session;
    source.OpenSession(session);
    for (const Clock::time_point end = Clock::now() + kRun; Clock::now() < end;) {
      const Clock::time_point start = Clock::now();
      try {
        session.BeginTransaction();
        // The addition happens inside the database, so Field3, seeded with 0, ends equal to the
        // number of committed edits unless one is lost.
        Exec(session, u"UPDATE USysTable14 SET Field3=Field3+1 WHERE Field1=1");
        session.CommitTransaction();
        ++tally.edits;
      } catch (const ExceptionDB& e) {
        session.AbortTransaction();
        tally.Fail("edit", e.m_text);
      }
      // Includes time spent waiting for the write lock and failed edits, but not the pause below.
      // The value is printed and not checked.
      longestEdit = std::max(longestEdit, Clock::now() - start);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Both children test this flag between units of work, so a batch or host in progress is still
  // finished and counted. The totals are final once waitpid has returned for both.
  tally.stop = true;
  watcher.join();
  for (const pid_t child : {filter, logger}) {
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "process " << child << " ended badly";
  }

  const long checks = tally.checks, hosts = tally.hosts, batches = tally.batches, edits = tally.edits;
  std::printf("checks %ld, new hosts %ld, log batches %ld, edits %ld, longest edit %lld ms, largest log %lld bytes\n",
              checks, hosts, batches, edits,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(longestEdit).count()),
              static_cast<long long>(largestLog.load()));
  EXPECT_EQ(0, tally.failures.load()) << tally.firstFailure;
  // The comparisons below would also hold at zero, so these four checks catch a process that never
  // did any work.
  EXPECT_GT(checks, 0);
  EXPECT_GT(hosts, 0);
  EXPECT_GT(batches, 0);
  EXPECT_GT(edits, 0);
  EXPECT_LT(largestLog.load(), kLogBound);
  // Everything acknowledged is there, and the file is sound.
  EXPECT_EQ(std::to_string(edits), QueryDirect(path, "SELECT Field3 FROM USysTable14 WHERE Field1=1"));
  EXPECT_EQ(std::to_string(batches * kBatchRows), QueryDirect(path, "SELECT COUNT(*) FROM USysTable12"));
  EXPECT_EQ(std::to_string(batches), QueryDirect(path, "SELECT COUNT(DISTINCT Field7) FROM USysTable12"));
  EXPECT_EQ(std::to_string(kKnownHosts + hosts), QueryDirect(path, "SELECT COUNT(*) FROM USysTable15"));
  // One row for each seeded host and two for each new one: 10 new hosts give 2020.
  EXPECT_EQ(std::to_string(kKnownHosts + 2 * hosts), QueryDirect(path, "SELECT COUNT(*) FROM USysTable16"));
  EXPECT_EQ("ok", QueryDirect(path, "PRAGMA integrity_check"));
  // Placement new needs an explicit destructor call before the pages are unmapped. By now the
  // watcher is joined and both children have ended, so nothing else uses the tally.
  tally.~Tally();
  munmap(memory, sizeof(Tally));
}

}  // namespace
