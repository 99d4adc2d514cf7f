// The queue of the writers of one database file, across threads and
// processes. SQLite lets a writer that finds the file locked only poll for
// it, so a writer that commits and begins again at once keeps winning
// against one that sleeps between tries. Here a writer that was refused
// takes the turn, a lock on a file beside the database, and keeps it while
// it tries; every writer looks at the turn before it asks SQLite for the
// write lock and, while another holds it, lets that one go first. So a
// waiting writer gets the file as soon as the transaction in its way ends.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace platform::oledb {

class WriterTurn {
 public:
  using Clock = std::chrono::steady_clock;

  // The turn of the database file `database`, kept in "<database>-writers",
  // made with the database file's permission bits when missing. Null when
  // the file cannot be opened for writing (an account that may not write
  // the database may not queue for it either) or fails the checks of state
  // files: its folder a folder of root or the caller that no one else may
  // write (a sticky folder of root's excepted), the file no symbolic link,
  // a regular file of root or the caller. Writers then poll as before.
  static std::unique_ptr<WriterTurn> Open(const std::string& database);
  // Closes the file; a turn still held is given up.
  ~WriterTurn();
  WriterTurn(const WriterTurn&) = delete;
  WriterTurn& operator=(const WriterTurn&) = delete;

  // Waits until no writer holds the turn, or until `deadline`. True when
  // it was free.
  bool WaitFree(Clock::time_point deadline) const;
  // Takes the turn, waiting for it until `deadline`. True when taken; the
  // holder gives it up with Give (or by closing). Both waits look every
  // 50 us, so that writers waiting at once get the turn in random order,
  // each as likely as the others, however long each has waited.
  bool Take(Clock::time_point deadline);
  void Give();

  // The start-over of the database's write-ahead log, done by one
  // connection of all processes at a time and not before the time the last
  // one set: true when the caller is to do it now, and then calls
  // RestartDone with the earliest time of the next. A time set more than
  // kLongestRestartSpacing ahead was set on a monotonic clock that has since
  // started over (a reboot) and is due now.
  static constexpr std::chrono::seconds kLongestRestartSpacing{60};
  bool ClaimRestart();
  void RestartDone(Clock::time_point next);

  // Sleeps a little before the next try, the longer the more tries went
  // before (from 50 us up to 0.8 ms), never past `deadline`.
  static void Pause(int tries, Clock::time_point deadline);

 private:
  explicit WriterTurn(int fd) : m_fd(fd) {}

  int m_fd;
  bool m_held = false;
  bool m_restarting = false;
};

}  // namespace platform::oledb
