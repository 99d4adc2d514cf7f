// Runs SQL on a database file from a process of its own, through the SQLite
// API, for the tests that need another process to change a database the
// server has open.
//
//   kalvex_sql_writer [--busy-ms N] [--until-eof] DATABASE SQL
//
// Runs SQL once (sqlite3_exec, so several statements may follow one another)
// on a new connection with a busy time-out of N ms (default 1000) and exits
// 0. With --until-eof it runs SQL again and again, 10 ms apart, as a writer
// that has work now and then: after the first success it writes "running"
// and a line end, and when its standard input has reached its end it writes
// "runs COUNT" and exits 0. Any failure ends it at once
// with the SQLite message on standard error and exit code 1; bad arguments
// give exit code 2.
#include <poll.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int Usage() {
  std::fprintf(stderr, "usage: kalvex_sql_writer [--busy-ms N] [--until-eof] DATABASE SQL\n");
  return 2;
}

// True once standard input has reached its end (or failed).
bool InputEnded() {
  pollfd input{STDIN_FILENO, POLLIN, 0};
  if (poll(&input, 1, 0) == 0) return false;
  char byte = 0;
  return read(STDIN_FILENO, &byte, 1) <= 0;
}

}  // namespace

int main(int argc, char** argv) {
  int busyMs = 1000;
  bool untilEof = false;
  int next = 1;
  for (; next < argc && std::strncmp(argv[next], "--", 2) == 0; ++next) {
    if (std::strcmp(argv[next], "--until-eof") == 0) {
      untilEof = true;
    } else if (std::strcmp(argv[next], "--busy-ms") == 0 && next + 1 < argc) {
      char* end = nullptr;
      busyMs = static_cast<int>(std::strtol(argv[++next], &end, 10));
      if (*end != '\0' || busyMs < 0) return Usage();
    } else {
      return Usage();
    }
  }
  if (argc - next != 2) return Usage();
  const char* path = argv[next];
  const char* sql = argv[next + 1];

  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", path, db != nullptr ? sqlite3_errmsg(db) : "cannot open");
    sqlite3_close(db);
    return 1;
  }
  sqlite3_busy_timeout(db, busyMs);
  long runs = 0;
  do {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      std::fprintf(stderr, "run %ld: %s\n", runs + 1, message != nullptr ? message : sqlite3_errmsg(db));
      sqlite3_free(message);
      sqlite3_close(db);
      return 1;
    }
    if (++runs == 1 && untilEof) {
      std::printf("running\n");
      std::fflush(stdout);
    }
  } while (untilEof && !InputEnded() && usleep(10000) == 0);
  if (untilEof) std::printf("runs %ld\n", runs);
  sqlite3_close(db);
  return 0;
}
