// The server's reader/writer lock for the threads of one process: re-entrant
// on both sides, and a thread that holds read locks may take the write lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/com/types.h"

namespace Qub {

// Readers never block one another: they hold the internal mutex only for
// their bookkeeping. A writer keeps that mutex for the whole time it holds
// the write lock, so new readers wait (or time out) behind it. A writer that
// still waits for readers to leave has let the mutex go, so new readers can
// come in ahead of it.
//
// Taking the write lock while holding read locks gives those read locks up
// for the time of the wait and the write; the last WriteUnlock takes them
// back, together with the read locks taken while writing and not released.
// When the thread is the only reader it gets the write lock at once;
// otherwise it waits, with its read locks given up, for the other readers to
// leave, so two readers that upgrade at the same time do not deadlock: the
// one that finds itself the only reader writes first.
//
// Every successful lock call is paired with one unlock call on the same
// thread. An unlock by a thread that holds nothing of that kind changes
// nothing. All member functions may be called from several threads.
class ReaderWriterLock {
 public:
  ReaderWriterLock();
  // Does not wait for holders; destroying a held lock is a caller's error.
  ~ReaderWriterLock();
  ReaderWriterLock(const ReaderWriterLock&) = delete;
  ReaderWriterLock& operator=(const ReaderWriterLock&) = delete;

  // Takes one read level. `timeout` in milliseconds, INFINITE allowed.
  // False, with nothing changed, when the internal mutex was not obtained
  // within the time-out (another thread held the write lock longer).
  // A thread holding the write lock reads at once.
  bool ReadLock(DWORD timeout);
  // Releases one read level of the calling thread.
  void ReadUnlock();
  // Takes one write level; waits without time-out. False only when waiting
  // fails at the system level.
  bool WriteLock();
  // Releases one write level of the calling thread; the last one gives the
  // thread its read levels back.
  void WriteUnlock();

  // Total read levels held on the reader side (each re-entry counts; the
  // read levels of a writer are not among them), and whether some thread
  // holds the write lock. For diagnostics and tests: exact only while no
  // other thread changes the lock.
  std::size_t ReadLevels() const { return m_readLevelsSeen.load(std::memory_order_acquire); }
  bool IsWriteHeld() const { return m_writerSeen.load(std::memory_order_acquire) != std::thread::id(); }

 private:
  struct ReaderEntry {
    std::thread::id threadId;
    std::size_t depth;  // read levels of that thread
  };
  struct WriterEntry {
    std::thread::id threadId;
    // Read levels given up on taking the write lock, plus those taken while
    // holding it; they are taken back by the last WriteUnlock.
    std::size_t readDepth;
    std::size_t writeDepth;  // nesting of the write lock; 0 while still waiting
  };

  // The bodies of the public calls with the mutex already held by the caller.
  void ReadLockHeld(std::thread::id self);
  void ReadUnlockHeld(std::thread::id self);
  ReaderEntry* FindReader(std::thread::id self);
  void Publish();

  std::recursive_timed_mutex m_mutex;     // guards everything below
  std::condition_variable_any m_noReaders;  // notified when the last read level goes
  std::size_t m_readerCount = 0;          // read levels of all entries of m_readers
  std::vector<ReaderEntry> m_readers;     // in the order of their first read lock
  std::map<std::thread::id, WriterEntry> m_writers;  // holding or waiting for the write lock

  // Copies for ReadLevels/IsWriteHeld and for telling, without the mutex,
  // whether the calling thread is the one that holds the write lock.
  std::atomic<std::size_t> m_readLevelsSeen{0};
  std::atomic<std::thread::id> m_writerSeen{};
};

// Scope guard of a read lock: `locked` is the result of the lock call, and
// when it is true the guard calls ReadUnlock on scope exit.
//   ReadLockGuard guard(&lock, lock.ReadLock(5000));
//   if (!guard.IsLocked()) ...
class ReadLockGuard {
 public:
  ReadLockGuard(ReaderWriterLock* lock, bool locked) : m_lock(lock), m_locked(locked) {}
  ~ReadLockGuard() {
    if (m_locked) {
      m_lock->ReadUnlock();
      m_locked = false;
    }
  }
  ReadLockGuard(const ReadLockGuard&) = delete;
  ReadLockGuard& operator=(const ReadLockGuard&) = delete;

  bool IsLocked() const { return m_locked; }

 private:
  ReaderWriterLock* m_lock;
  bool m_locked;
};

// Scope guard of a write lock, as ReadLockGuard:
//   WriteLockGuard guard(&lock, lock.WriteLock());
class WriteLockGuard {
 public:
  WriteLockGuard(ReaderWriterLock* lock, bool locked) : m_lock(lock), m_locked(locked) {}
  ~WriteLockGuard() {
    if (m_locked) {
      m_lock->WriteUnlock();
      m_locked = false;
    }
  }
  WriteLockGuard(const WriteLockGuard&) = delete;
  WriteLockGuard& operator=(const WriteLockGuard&) = delete;

  bool IsLocked() const { return m_locked; }

 private:
  ReaderWriterLock* m_lock;
  bool m_locked;
};

}  // namespace Qub
