// Writers of one database file: the queue they wait in, and the
// write-ahead log that their commits keep short.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/oledb/sqlite_connection.h"
#include "platform/oledb/writer_turn.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using platform::oledb::ConnectionOptions;
using platform::oledb::SqliteConnection;
using platform::oledb::WriterTurn;
using Clock = WriterTurn::Clock;

// A database file with one table, made with `mode`.
std::string MakeDatabase(const std::string& path, mode_t mode = 0600) {
  sqlite3* db = nullptr;
  EXPECT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, "CREATE TABLE t(x); WITH n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
                                        "WHERE i<50) INSERT INTO t SELECT i FROM n",
                                    nullptr, nullptr, nullptr));
  sqlite3_close(db);
  chmod(path.c_str(), mode);
  return path;
}

std::unique_ptr<SqliteConnection> Connect(const std::string& path) {
  ConnectionOptions options;
  options.path = path;
  options.busyTimeoutMs = 1000;
  std::unique_ptr<SqliteConnection> connection;
  std::string error;
  EXPECT_EQ(SQLITE_OK, SqliteConnection::Open(options, connection, error)) << error;
  return connection;
}

// One write transaction; the SQLite code of the first step that failed.
int Write(SqliteConnection& connection, const char* sql) {
  std::string error;
  int rc = connection.BeginImmediate(error);
  if (rc != SQLITE_OK) return rc;
  rc = connection.Exec(sql, error);
  if (rc == SQLITE_OK) rc = connection.Exec("COMMIT", error);
  if (rc != SQLITE_OK) connection.Exec("ROLLBACK", error);
  return rc;
}

// A connection of the engine's own that has begun to read, and so keeps
// its snapshot, and the log, until EndReading.
sqlite3* BeginReading(const std::string& path) {
  sqlite3* db = nullptr;
  EXPECT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, "BEGIN; SELECT count(*) FROM t", nullptr, nullptr, nullptr));
  return db;
}

void EndReading(sqlite3* db) {
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
  sqlite3_close(db);
}

TEST(WriterTurn, OpensOnlyWhereNoOtherAccountCanTakeIt) {
  struct Case {
    const char* name;
    mode_t folderMode;
    bool linkedFile;  // the lock file is a symbolic link
    bool opened;
  };
  constexpr Case kCases[] = {
      {"own folder", 0755, false, true},
      {"folder others may write", 0777, false, false},
      {"lock file a symbolic link", 0755, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    kalvex::test::TempDir dir;
    const std::string folder = dir.File("state");
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    const std::string db = MakeDatabase(folder + "/k.db", 0640);
    ASSERT_EQ(0, chmod(folder.c_str(), c.folderMode));
    if (c.linkedFile) {
      ASSERT_EQ(0, symlink(dir.File("elsewhere").c_str(), (db + "-writers").c_str()));
    }
    EXPECT_EQ(c.opened, WriterTurn::Open(db) != nullptr);
    struct stat st;
    if (c.opened) {
      ASSERT_EQ(0, lstat((db + "-writers").c_str(), &st));
      EXPECT_EQ(0640u, st.st_mode & 07777) << "the database file's mode";
    } else if (!c.linkedFile) {
      EXPECT_NE(0, lstat((db + "-writers").c_str(), &st)) << "nothing made in an unsafe folder";
    }
  }
}

TEST(WriterTurn, OneHolderAtATime) {
  kalvex::test::TempDir dir;
  const std::string db = MakeDatabase(dir.File("k.db"));
  std::unique_ptr<WriterTurn> first = WriterTurn::Open(db), second = WriterTurn::Open(db);
  ASSERT_TRUE(first && second);
  const auto soon = [] { return Clock::now() + std::chrono::milliseconds(20); };
  EXPECT_TRUE(second->WaitFree(soon()));
  ASSERT_TRUE(first->Take(soon()));
  EXPECT_FALSE(second->WaitFree(soon()));
  EXPECT_FALSE(second->Take(soon()));
  first->Give();
  EXPECT_TRUE(second->WaitFree(soon()));
  EXPECT_TRUE(second->Take(soon()));
  second.reset();  // closing gives the turn up
  EXPECT_TRUE(first->Take(soon()));

  // The log's start-over: one at a time, and not before the time set.
  std::unique_ptr<WriterTurn> third = WriterTurn::Open(db);
  ASSERT_TRUE(first->ClaimRestart());
  EXPECT_FALSE(third->ClaimRestart());
  first->RestartDone(Clock::now() + std::chrono::seconds(30));
  EXPECT_FALSE(third->ClaimRestart());
  EXPECT_FALSE(first->ClaimRestart());
  first->RestartDone(Clock::now());  // not claimed: changes nothing
  EXPECT_FALSE(third->ClaimRestart());
  // A time further ahead than any spacing was set before the monotonic
  // clock started over (a reboot): due now, or the log would grow until
  // the new clock reached it.
  {
    const int fd = open((db + "-writers").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const int64_t lastBoot = (Clock::now() + std::chrono::hours(24 * 20)).time_since_epoch().count();
    ASSERT_EQ(static_cast<ssize_t>(sizeof lastBoot), pwrite(fd, &lastBoot, sizeof lastBoot, 8));
    close(fd);
  }
  EXPECT_TRUE(third->ClaimRestart());
  third->RestartDone(Clock::now());
}

// A writer that commits batches of 50 rows and begins again at once, and
// one that comes now and then: each of the second one's transactions gets
// in within the busy time-out.
TEST(SqliteConnection, WriterThatWasRefusedGoesBeforeOneThatBeginsAgain) {
  kalvex::test::TempDir dir;
  const std::string db = MakeDatabase(dir.File("k.db"));
  std::atomic<bool> stop{false};
  std::atomic<int> busyWrites{0}, hurriedFailures{0};
  std::thread busy([&] {
    std::unique_ptr<SqliteConnection> connection = Connect(db);
    while (!stop) {
      if (Write(*connection, "INSERT INTO t SELECT 'busy' FROM (SELECT 1 FROM t LIMIT 50)") == SQLITE_OK) {
        ++busyWrites;
      } else {
        ++hurriedFailures;
      }
    }
  });
  std::unique_ptr<SqliteConnection> connection = Connect(db);
  int failures = 0;
  constexpr int kEdits = 100;
  for (int i = 0; i < kEdits; ++i) {
    if (Write(*connection, "INSERT INTO t VALUES ('edit')") != SQLITE_OK) ++failures;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  busy.join();
  EXPECT_EQ(0, failures);
  EXPECT_EQ(0, hurriedFailures.load());
  EXPECT_GT(busyWrites.load(), kEdits) << "the other writer went on meanwhile";
}

// A reader that keeps its snapshot holds the log: commits go on meanwhile
// (the checkpoint that waits for the reader gives up), and once the reader
// has gone the log starts over and its file is cut back to 16 MB.
TEST(SqliteConnection, LogStartsOverOnceItsLastReaderHasGone) {
  kalvex::test::TempDir dir;
  const std::string db = MakeDatabase(dir.File("k.db"));
  std::unique_ptr<SqliteConnection> writer = Connect(db);
  sqlite3* reader = BeginReading(db);
  const std::string wal = db + "-wal";
  auto logSize = [&] {
    struct stat st;
    return stat(wal.c_str(), &st) == 0 ? st.st_size : -1;
  };
  constexpr off_t kLimit = 16 << 20;
  while (logSize() <= kLimit + (4 << 20)) {
    ASSERT_EQ(SQLITE_OK, Write(*writer, "INSERT INTO t VALUES (randomblob(200000))"));
  }
  EndReading(reader);
  // A commit once the wait is over copies the log; the writer after it
  // starts it over and cuts the file.
  const Clock::time_point end = Clock::now() + std::chrono::seconds(5);
  while (logSize() > kLimit && Clock::now() < end) {
    ASSERT_EQ(SQLITE_OK, Write(*writer, "INSERT INTO t VALUES (1)"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LE(logSize(), kLimit);
}

// Another connection's checkpoint holds the engine's checkpoint lock (a
// write lock on its byte of the shared index, 120 + 1, as another process
// takes it) when a commit leaves 4000 pages in the log: the start-over
// waits for that checkpoint instead of giving up at once, and the next
// writer starts the log over.
TEST(SqliteConnection, LogStartsOverAfterAnotherCheckpointEnds) {
  kalvex::test::TempDir dir;
  const std::string db = MakeDatabase(dir.File("k.db"));
  std::unique_ptr<SqliteConnection> writer = Connect(db);
  sqlite3* other = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(db.c_str(), &other));
  // Read once, so that it knows the file is in the log's mode.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "SELECT count(*) FROM t", nullptr, nullptr, nullptr));
  // Frames in the log, as a checkpoint that copies nothing more sees them.
  auto frames = [&] {
    int logged = -1;
    sqlite3_wal_checkpoint_v2(other, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged, nullptr);
    return logged;
  };
  // A reader keeps the log from being copied while it grows to just under
  // 4000 pages (rows of about 50 pages, then of 10).
  sqlite3* reader = BeginReading(db);
  for (int row = 0; frames() < 3990; ++row) {
    ASSERT_LT(row, 200) << "the log does not grow";
    ASSERT_EQ(SQLITE_OK, Write(*writer, frames() < 3900 ? "INSERT INTO t VALUES (randomblob(200000))"
                                                        : "INSERT INTO t VALUES (randomblob(40000))"));
  }
  ASSERT_LT(frames(), 4000);
  EndReading(reader);

  const int shm = open((db + "-shm").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(shm, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 121;
  lock.l_len = 1;
  ASSERT_EQ(0, fcntl(shm, F_OFD_SETLK, &lock));
  std::thread checkpoint([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    struct flock unlock = lock;
    unlock.l_type = F_UNLCK;
    fcntl(shm, F_OFD_SETLK, &unlock);
  });
  // The commit past 4000 pages, during the other checkpoint.
  const int committed = Write(*writer, "INSERT INTO t VALUES (randomblob(200000))");
  checkpoint.join();
  close(shm);
  ASSERT_EQ(SQLITE_OK, committed);
  ASSERT_EQ(SQLITE_OK, Write(*writer, "INSERT INTO t VALUES (1)"));
  EXPECT_LT(frames(), 10);
  sqlite3_close(other);
}

}  // namespace
