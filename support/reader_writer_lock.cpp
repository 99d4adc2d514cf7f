#include "support/reader_writer_lock.h"

#include <chrono>
#include <system_error>

namespace Qub {

namespace {

bool LockMutex(std::recursive_timed_mutex& mutex, DWORD timeout) {
  try {
    if (timeout == INFINITE) {
      mutex.lock();
      return true;
    }
    return mutex.try_lock_for(std::chrono::milliseconds(timeout));
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

ReaderWriterLock::ReaderWriterLock() { m_readers.reserve(10); }

ReaderWriterLock::~ReaderWriterLock() = default;

ReaderWriterLock::ReaderEntry* ReaderWriterLock::FindReader(std::thread::id self) {
  for (ReaderEntry& entry : m_readers) {
    if (entry.threadId == self) return &entry;
  }
  return nullptr;
}

void ReaderWriterLock::Publish() { m_readLevelsSeen.store(m_readerCount, std::memory_order_release); }

void ReaderWriterLock::ReadLockHeld(std::thread::id self) {
  auto writer = m_writers.find(self);
  if (writer != m_writers.end()) {
    // A writer reads without touching the reader side; the level is taken
    // back onto the reader side by its last WriteUnlock.
    ++writer->second.readDepth;
    return;
  }
  ++m_readerCount;
  if (ReaderEntry* entry = FindReader(self)) {
    ++entry->depth;
  } else {
    m_readers.push_back({self, 1});
  }
  Publish();
}

void ReaderWriterLock::ReadUnlockHeld(std::thread::id self) {
  auto writer = m_writers.find(self);
  if (writer != m_writers.end()) {
    if (writer->second.readDepth != 0) --writer->second.readDepth;
    return;
  }
  ReaderEntry* entry = FindReader(self);
  // A thread without read levels releases nothing: the levels of the other
  // readers stay as they are.
  if (entry == nullptr) return;
  --m_readerCount;
  if (--entry->depth == 0) m_readers.erase(m_readers.begin() + (entry - m_readers.data()));
  Publish();
  if (m_readers.empty()) m_noReaders.notify_all();
}

bool ReaderWriterLock::ReadLock(DWORD timeout) {
  if (!LockMutex(m_mutex, timeout)) return false;
  ReadLockHeld(std::this_thread::get_id());
  m_mutex.unlock();
  return true;
}

void ReaderWriterLock::ReadUnlock() {
  if (!LockMutex(m_mutex, INFINITE)) return;
  ReadUnlockHeld(std::this_thread::get_id());
  m_mutex.unlock();
}

bool ReaderWriterLock::WriteLock() {
  const std::thread::id self = std::this_thread::get_id();
  if (!LockMutex(m_mutex, INFINITE)) return false;
  // The mutex is held once here: a thread that already holds it as writer
  // finds no readers and does not wait, so the wait below always lets the
  // mutex go completely.
  while (!m_readers.empty()) {
    const std::size_t readers = m_readers.size();
    if (ReaderEntry* entry = FindReader(self)) {
      // Give up this thread's read levels and join the writers.
      const std::size_t depth = entry->depth;
      m_readerCount -= depth;
      m_readers.erase(m_readers.begin() + (entry - m_readers.data()));
      Publish();
      if (m_readers.empty()) m_noReaders.notify_all();
      WriterEntry& writer = m_writers.try_emplace(self, WriterEntry{self, 0, 0}).first->second;
      writer.readDepth += depth;
      if (readers == 1) {
        // It was the only reader: it writes at once, keeping the mutex.
        ++writer.writeDepth;
        m_writerSeen.store(self, std::memory_order_release);
        return true;
      }
    }
    try {
      m_noReaders.wait(m_mutex, [this] { return m_readers.empty(); });
    } catch (const std::system_error&) {
      // The wait failed with the mutex held again: take back the read
      // levels given up above rather than leave the thread half a writer.
      auto writer = m_writers.find(self);
      if (writer != m_writers.end() && writer->second.writeDepth == 0) {
        const std::size_t depth = writer->second.readDepth;
        m_writers.erase(writer);
        for (std::size_t i = 0; i < depth; ++i) ReadLockHeld(self);
      }
      m_mutex.unlock();
      return false;
    }
  }
  WriterEntry& writer = m_writers.try_emplace(self, WriterEntry{self, 0, 0}).first->second;
  ++writer.writeDepth;
  m_writerSeen.store(self, std::memory_order_release);
  return true;
}

void ReaderWriterLock::WriteUnlock() {
  const std::thread::id self = std::this_thread::get_id();
  // Only the thread that holds the write lock owns the mutex here; any
  // other thread has nothing to release.
  if (m_writerSeen.load(std::memory_order_acquire) != self) return;
  auto writer = m_writers.find(self);
  if (writer == m_writers.end()) return;  // cannot happen while m_writerSeen is self
  if (writer->second.writeDepth > 1) {
    --writer->second.writeDepth;
    m_mutex.unlock();
    return;
  }
  const std::size_t depth = writer->second.readDepth;
  m_writers.erase(writer);
  m_writerSeen.store(std::thread::id(), std::memory_order_release);
  for (std::size_t i = 0; i < depth; ++i) ReadLockHeld(self);
  m_mutex.unlock();
}

}  // namespace Qub
