// Whether anything was committed to a database file since an earlier look,
// told without a lock or a system call: the provider's own interface beside
// OLE DB, over the shared index of the file's write-ahead log.
//
// The engine keeps the header of that index (48 bytes, in two copies at
// the start of the "-shm" file) as its record of the last commit: every
// commit, by any connection of any process, and every start of a new log
// writes it anew, with a change count, the log's size, salts and checksums
// that differ from every header before. A writer writes the second copy,
// then, after a memory barrier, the first, so a reader that reads the first
// copy, then the second, and finds them equal has read one whole header.
#pragma once

#include <array>
#include <cstdint>

#include "platform/com/unknown.h"

namespace platform::oledb {

class SqliteConnection;

// One header of the index, as the engine wrote it. Two marks of one file
// that are equal were read with no commit in between.
struct CommitMark {
  static constexpr size_t kWords = 12;
  std::array<std::uint32_t, kWords> words{};
  bool operator==(const CommitMark&) const = default;
};

class CommitWatch {
 public:
  // A watch over the file of `session`'s connection; `session` is a session
  // object of this provider (its IOpenRowset), E_INVALIDARG for any other
  // object. The watch holds a reference on the session, so the connection
  // and its mapping of the index live as long as the watch.
  static HRESULT Open(IUnknown* session, CommitWatch*& out);
  ~CommitWatch();
  CommitWatch(const CommitWatch&) = delete;
  CommitWatch& operator=(const CommitWatch&) = delete;

  // The file's mark as it stands now, into `mark`. A read transaction that
  // the connection begins after this call sees every commit the mark names.
  // False when it cannot tell: the file is not in write-ahead-log mode, the
  // index cannot be reached, a writer is writing the header at this moment,
  // or the connection has a transaction open (a mark read then may name
  // commits that the transaction does not see). The first call may run one
  // read of the schema, for the engine maps the index as a connection's
  // first read begins; after that a call reads shared memory only. One
  // thread at a time: the session's own. Throws nothing.
  bool Read(CommitMark& mark);

 private:
  CommitWatch(IUnknown* session, SqliteConnection& connection) : m_session(session), m_connection(connection) {}

  IUnknown* m_session;  // holds a reference: the connection lives as long
  SqliteConnection& m_connection;
};

}  // namespace platform::oledb
