#include "platform/oledb/writer_turn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "platform/security/state_files.h"

namespace platform::oledb {
namespace {

// The file: byte 0 locked by the writer whose turn it is, byte 1 by the
// connection starting the log over, bytes 8 to 15 the earliest time of the
// next start-over (steady clock, which is the same for every process).
constexpr off_t kTurnByte = 0;
constexpr off_t kRestartByte = 1;
constexpr off_t kNextRestart = 8;

// Locks that belong to the open file, not to the process: each connection
// opens the file itself, so threads of one process queue like processes.
struct flock ByteLock(short type, off_t byte) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  return lock;
}

bool TryLock(int fd, off_t byte) {
  struct flock lock = ByteLock(F_WRLCK, byte);
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

void Unlock(int fd, off_t byte) {
  struct flock lock = ByteLock(F_UNLCK, byte);
  fcntl(fd, F_OFD_SETLK, &lock);
}

bool Free(int fd) {
  struct flock lock = ByteLock(F_WRLCK, kTurnByte);
  return fcntl(fd, F_OFD_GETLK, &lock) != 0 || lock.l_type == F_UNLCK;
}

}  // namespace

std::unique_ptr<WriterTurn> WriterTurn::Open(const std::string& database) {
  const std::string path = database + "-writers";
  bool exists = false;
  if (platform::security::CheckStateFile(path, &exists) != ERROR_SUCCESS) return nullptr;
  struct stat db;
  if (stat(database.c_str(), &db) != 0) return nullptr;
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
  int fd = -1;
  if (!exists) {
    fd = open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
    // Whoever may write the database may queue for it, whatever the umask.
    // Where either step fails, fewer accounts can open the file: those poll.
    if (fd >= 0 && geteuid() == 0 && fchown(fd, static_cast<uid_t>(-1), db.st_gid) != 0) errno = 0;
    if (fd >= 0 && fchmod(fd, db.st_mode & 0666) != 0) errno = 0;
  }
  if (fd < 0) fd = open(path.c_str(), kFlags);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid())) {
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<WriterTurn>(new WriterTurn(fd));
}

WriterTurn::~WriterTurn() { close(m_fd); }

// Every writer waiting for the turn looks as often as the others, however
// long it has waited already: one that slowed down would lose it to every
// writer that came after it.
bool WriterTurn::WaitFree(Clock::time_point deadline) const {
  for (;;) {
    if (Free(m_fd)) return true;
    if (Clock::now() >= deadline) return false;
    Pause(0, deadline);
  }
}

bool WriterTurn::Take(Clock::time_point deadline) {
  for (;;) {
    if (TryLock(m_fd, kTurnByte)) return m_held = true;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
    if (Clock::now() >= deadline) return false;
    Pause(0, deadline);
  }
}

void WriterTurn::Give() {
  if (!m_held) return;
  m_held = false;
  Unlock(m_fd, kTurnByte);
}

bool WriterTurn::ClaimRestart() {
  if (m_restarting || !TryLock(m_fd, kRestartByte)) return false;
  int64_t next = 0;
  // A short or damaged time (another account cannot write the file) reads
  // as due now.
  if (pread(m_fd, &next, sizeof next, kNextRestart) != static_cast<ssize_t>(sizeof next)) next = 0;
  const Clock::time_point now = Clock::now();
  if (next > (now + kLongestRestartSpacing).time_since_epoch().count()) next = 0;
  if (now.time_since_epoch().count() < next) {
    Unlock(m_fd, kRestartByte);
    return false;
  }
  return m_restarting = true;
}

void WriterTurn::RestartDone(Clock::time_point next) {
  if (!m_restarting) return;
  m_restarting = false;
  const int64_t when = next.time_since_epoch().count();
  if (pwrite(m_fd, &when, sizeof when, kNextRestart) != static_cast<ssize_t>(sizeof when)) {
    // Unwritten, the next start-over is simply due at once.
  }
  Unlock(m_fd, kRestartByte);
}

void WriterTurn::Pause(int tries, Clock::time_point deadline) {
  const auto step = std::chrono::microseconds(50 << std::min(tries, 4));
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return;
  std::this_thread::sleep_for(std::min<Clock::duration>(step, left));
}

}  // namespace platform::oledb
