#include "support/reader_writer_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Qub {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs `bodies` on threads of their own and joins them. A run that has not
// finished within `limit` is a deadlock: the program stops with a message,
// since the blocked threads cannot be joined.
void RunThreads(std::vector<std::function<void()>> bodies, std::chrono::seconds limit = 30s) {
  std::mutex mutex;
  std::condition_variable done;
  std::size_t finished = 0;
  std::vector<std::thread> threads;
  for (auto& body : bodies) {
    threads.emplace_back([&, body] {
      body();
      std::lock_guard<std::mutex> hold(mutex);
      ++finished;
      done.notify_all();
    });
  }
  {
    std::unique_lock<std::mutex> hold(mutex);
    if (!done.wait_for(hold, limit, [&] { return finished == bodies.size(); })) {
      std::fprintf(stderr, "threads still blocked after %llds: deadlock\n",
                   static_cast<long long>(limit.count()));
      std::abort();
    }
  }
  for (auto& thread : threads) thread.join();
}

// Whether another thread gets a read lock within a short time (it cannot
// while this thread holds the write lock).
bool OtherThreadCanRead(ReaderWriterLock& lock) {
  bool got = false;
  std::thread([&] {
    got = lock.ReadLock(100);
    if (got) lock.ReadUnlock();
  }).join();
  return got;
}

// A counter that threads wait on until it reaches a value.
class Gate {
 public:
  void Arrive() {
    std::lock_guard<std::mutex> hold(m_mutex);
    ++m_count;
    m_changed.notify_all();
  }
  // False when `count` was not reached within 10 s.
  bool WaitFor(int count) {
    std::unique_lock<std::mutex> hold(m_mutex);
    return m_changed.wait_for(hold, 10s, [&] { return m_count >= count; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_count = 0;
};

// One thread's sequence of calls: R ReadLock, r ReadUnlock, W WriteLock,
// w WriteUnlock; then the state it leaves.
struct SequenceCase {
  const char* name;
  const char* calls;
  std::size_t readLevels;  // reader-side levels afterwards
  bool writeHeld;
};
constexpr SequenceCase kSequences[] = {
    {"read twice", "RR", 2, false},
    {"read twice then write: write at once", "RRW", 0, true},
    {"read twice, write, unlock: two read levels back", "RRWw", 2, false},
    {"read twice, write, unlock, two read unlocks: free", "RRWwrr", 0, false},
    {"read while writing touches only the writer", "WR", 0, true},
    {"read and read unlock while writing", "WRrw", 0, false},
    {"read kept while writing is held after the write", "WRw", 1, false},
    {"read kept while writing, then released", "WRwr", 0, false},
    {"upgrade, read more while writing", "RWRRw", 3, false},
    {"upgrade, release the given-up level while writing", "RRWrw", 1, false},
    {"nested write, one unlock: still write-held", "WWw", 0, true},
    {"nested write, two unlocks: free", "WWww", 0, false},
    {"write inside upgrade nests", "RWWw", 0, true},
    {"write inside upgrade, all unlocked", "RWWwwr", 0, false},
    {"read unlock without a read lock changes nothing", "r", 0, false},
    {"write unlock without the write lock changes nothing", "Rw", 1, false},
    {"read unlock of a writer without read levels changes nothing", "Wrw", 0, false},
};

TEST(ReaderWriterLock, SequencesOfOneThread) {
  for (const SequenceCase& c : kSequences) {
    SCOPED_TRACE(c.name);
    ReaderWriterLock lock;
    for (const char* call = c.calls; *call != '\0'; ++call) {
      switch (*call) {
        case 'R': ASSERT_TRUE(lock.ReadLock(INFINITE)); break;
        case 'r': lock.ReadUnlock(); break;
        case 'W': ASSERT_TRUE(lock.WriteLock()); break;
        case 'w': lock.WriteUnlock(); break;
      }
    }
    EXPECT_EQ(c.readLevels, lock.ReadLevels());
    EXPECT_EQ(c.writeHeld, lock.IsWriteHeld());
    // Readers never block readers; a writer blocks them.
    EXPECT_EQ(!c.writeHeld, OtherThreadCanRead(lock));
  }
}

// The read levels given back by WriteUnlock are real read locks: another
// thread's writer waits until both are released.
TEST(ReaderWriterLock, UpgradedReaderKeepsOutWritersUntilLastReadUnlock) {
  ReaderWriterLock lock;
  ASSERT_TRUE(lock.ReadLock(INFINITE));
  ASSERT_TRUE(lock.ReadLock(INFINITE));
  ASSERT_TRUE(lock.WriteLock());
  lock.WriteUnlock();
  ASSERT_EQ(2u, lock.ReadLevels());

  std::atomic<bool> writing{false};
  std::thread writer([&] {
    ASSERT_TRUE(lock.WriteLock());
    writing = true;
    lock.WriteUnlock();
  });
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(writing);
  lock.ReadUnlock();
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(writing);
  lock.ReadUnlock();
  writer.join();
  EXPECT_TRUE(writing);
  EXPECT_EQ(0u, lock.ReadLevels());
  EXPECT_FALSE(lock.IsWriteHeld());
}

// Readers of several threads hold the lock at the same time; a writer that
// waits for them lets further readers in ahead of it and gets the lock when
// the last one leaves.
TEST(ReaderWriterLock, ReadersShareAndWaitingWriterLetsReadersIn) {
  ReaderWriterLock lock;
  constexpr int kReaders = 4;
  Gate allReading;
  Gate release;
  Gate writerWaiting;
  std::atomic<int> readersInside{0};
  std::atomic<bool> lateReaderGotIn{false};
  std::atomic<int> readersAtWrite{-1};

  std::vector<std::function<void()>> bodies;
  for (int i = 0; i < kReaders; ++i) {
    bodies.push_back([&] {
      ASSERT_TRUE(lock.ReadLock(INFINITE));
      ++readersInside;
      allReading.Arrive();
      EXPECT_TRUE(release.WaitFor(1));
      --readersInside;
      lock.ReadUnlock();
    });
  }
  bodies.push_back([&] {
    ASSERT_TRUE(allReading.WaitFor(kReaders));  // every reader is inside at once
    writerWaiting.Arrive();
    ASSERT_TRUE(lock.WriteLock());
    readersAtWrite = readersInside.load();
    lock.WriteUnlock();
  });
  bodies.push_back([&] {
    ASSERT_TRUE(writerWaiting.WaitFor(1));
    std::this_thread::sleep_for(100ms);  // the writer is waiting by now
    lateReaderGotIn = lock.ReadLock(2000);
    if (lateReaderGotIn) {
      ++readersInside;
      std::this_thread::sleep_for(50ms);
      --readersInside;
      lock.ReadUnlock();
    }
    release.Arrive();
  });
  RunThreads(std::move(bodies));
  EXPECT_TRUE(lateReaderGotIn);
  EXPECT_EQ(0, readersAtWrite);
  EXPECT_EQ(0u, lock.ReadLevels());
}

// Two threads that each hold one read lock take the write lock at the same
// time: one writes at once, the other after the first has written and let
// go of the read level given back to it.
TEST(ReaderWriterLock, TwoReadersUpgradingAtOnce) {
  ReaderWriterLock lock;
  Gate bothReading;
  std::mutex logMutex;
  std::vector<std::string> log;
  auto note = [&](const std::string& text) {
    std::lock_guard<std::mutex> hold(logMutex);
    log.push_back(text);
  };
  auto upgrader = [&](const std::string& name) {
    return [&, name] {
      ASSERT_TRUE(lock.ReadLock(INFINITE));
      bothReading.Arrive();
      ASSERT_TRUE(bothReading.WaitFor(2));
      ASSERT_TRUE(lock.WriteLock());
      note("write " + name);
      std::this_thread::sleep_for(100ms);
      note("write end " + name);
      lock.WriteUnlock();
      std::this_thread::sleep_for(100ms);
      note("read end " + name);
      lock.ReadUnlock();
    };
  };
  RunThreads({upgrader("a"), upgrader("b")});

  ASSERT_EQ(6u, log.size());
  const std::string first = log[0].substr(6);
  const std::string second = first == "a" ? "b" : "a";
  EXPECT_EQ((std::vector<std::string>{"write " + first, "write end " + first, "read end " + first,
                                      "write " + second, "write end " + second, "read end " + second}),
            log);
  EXPECT_EQ(0u, lock.ReadLevels());
  EXPECT_FALSE(lock.IsWriteHeld());
}

// Many threads read, re-enter, upgrade and write at random: a writer never
// sees another writer or a reader inside, a reader never sees a writer.
TEST(ReaderWriterLock, ExclusionUnderLoad) {
  ReaderWriterLock lock;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> violations{0};
  long long total = 0;  // changed only under the write lock

  auto write = [&] {
    if (writers.fetch_add(1) != 0 || readers.load() != 0) ++violations;
    ++total;
    writers.fetch_sub(1);
  };
  auto read = [&] {
    readers.fetch_add(1);
    if (writers.load() != 0) ++violations;
    readers.fetch_sub(1);
  };
  std::vector<std::function<void()>> bodies;
  for (int t = 0; t < 6; ++t) {
    bodies.push_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        switch ((i + t) % 4) {
          case 0: {  // plain write, nested once
            WriteLockGuard outer(&lock, lock.WriteLock());
            WriteLockGuard inner(&lock, lock.WriteLock());
            write();
            break;
          }
          case 1: {  // re-entrant read
            ReadLockGuard outer(&lock, lock.ReadLock(INFINITE));
            ReadLockGuard inner(&lock, lock.ReadLock(INFINITE));
            read();
            break;
          }
          case 2: {  // read, upgrade, read again after the write
            ReadLockGuard held(&lock, lock.ReadLock(INFINITE));
            read();
            {
              WriteLockGuard upgrade(&lock, lock.WriteLock());
              write();
              ReadLockGuard whileWriting(&lock, lock.ReadLock(INFINITE));
              write();
            }
            read();
            break;
          }
          default: {  // read with a time-out
            ReadLockGuard held(&lock, lock.ReadLock(5000));
            if (held.IsLocked()) read();
            break;
          }
        }
      }
    });
  }
  RunThreads(std::move(bodies), 120s);
  EXPECT_EQ(0, violations);
  EXPECT_EQ(6 * 2000 / 4 * 3, total);
  EXPECT_EQ(0u, lock.ReadLevels());
  EXPECT_FALSE(lock.IsWriteHeld());
}

// A read lock with a time-out of 5000 ms gives up after that long when a
// writer holds the lock for longer, and changes nothing; once the writer is
// gone it is granted.
TEST(ReaderWriterLock, ReadTimesOutBehindALongWriter) {
  ReaderWriterLock lock;
  Gate writing;
  Gate readerDone;
  bool timedOut = false;
  std::chrono::milliseconds waited{};
  RunThreads({
      [&] {
        ASSERT_TRUE(lock.WriteLock());
        writing.Arrive();
        EXPECT_TRUE(readerDone.WaitFor(1));
        std::this_thread::sleep_for(200ms);
        lock.WriteUnlock();
      },
      [&] {
        ASSERT_TRUE(writing.WaitFor(1));
        EXPECT_FALSE(lock.ReadLock(0));
        const auto start = Clock::now();
        timedOut = !lock.ReadLock(5000);
        waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        EXPECT_EQ(0u, lock.ReadLevels());
        readerDone.Arrive();
        EXPECT_TRUE(lock.ReadLock(5000));  // granted when the writer leaves
        EXPECT_EQ(1u, lock.ReadLevels());
        lock.ReadUnlock();
      },
  });
  EXPECT_TRUE(timedOut);
  EXPECT_GE(waited.count(), 4950);
  EXPECT_LT(waited.count(), 6000);
  EXPECT_EQ(0u, lock.ReadLevels());
}

TEST(ReaderWriterLock, GuardsReleaseOnlyWhatTheyTook) {
  ReaderWriterLock lock;
  {
    ReadLockGuard guard(&lock, lock.ReadLock(INFINITE));
    EXPECT_TRUE(guard.IsLocked());
    EXPECT_EQ(1u, lock.ReadLevels());
  }
  EXPECT_EQ(0u, lock.ReadLevels());
  {
    WriteLockGuard guard(&lock, lock.WriteLock());
    EXPECT_TRUE(guard.IsLocked());
    EXPECT_TRUE(lock.IsWriteHeld());
  }
  EXPECT_FALSE(lock.IsWriteHeld());

  // A guard of a failed lock call leaves the lock alone.
  ASSERT_TRUE(lock.ReadLock(INFINITE));
  { ReadLockGuard guard(&lock, false); }
  EXPECT_EQ(1u, lock.ReadLevels());
  lock.ReadUnlock();
  ASSERT_TRUE(lock.WriteLock());
  { WriteLockGuard guard(&lock, false); }
  EXPECT_TRUE(lock.IsWriteHeld());
  lock.WriteUnlock();
  EXPECT_FALSE(lock.IsWriteHeld());
}

}  // namespace
}  // namespace Qub
