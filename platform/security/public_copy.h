// A state file that only its owner can open, and a copy of it that every
// account reads.
//
// The registry and the security store are SQLite files that root writes and
// other accounts read. Were other accounts to open the file itself, one read
// transaction they keep open would hold off every writer. So the file is
// made 0600, and after each change a writer publishes its state: a new copy
// is written beside it (0600 while it is written, then 0644) and renamed
// over `<file>.public`. A reader of another account opens that copy and at
// worst keeps an old copy open: nothing it does can delay a writer, which
// never opens or locks the copy it replaces.
//
// The file counts its changes in its header (PRAGMA user_version), and a
// copy carries the count of the state it holds, so that a copy left behind
// by a writer killed before it published is found and made again.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <string>

#include "platform/com/winerror.h"

namespace platform::security {

// Only the owner opens the state file and its journal.
inline constexpr mode_t kPrivateStateFileMode = 0600;

// The copy that the other accounts read: `path` + ".public".
std::string PublicCopyPath(const std::string& path);

// True when this process reads the state file `path` itself: it runs as
// root, owns the file, or the file is not there. Otherwise it reads the
// public copy. Thread-safe.
bool ReadsStateFileItself(const std::string& path);

// Makes the state file `path` as an empty file of kPrivateStateFileMode
// when it is missing (through a file of its own name linked into place, so
// that no other account can open it in between and no descriptor of the
// file is ever opened and closed behind SQLite's back). The folder must have
// been checked (CheckStateFile). ERROR_SUCCESS also when the file was
// there; ERROR_ACCESS_DENIED or ERROR_CANTWRITE. Thread-safe.
DWORD CreatePrivateStateFile(const std::string& path);

// Counts one change of the state: `db` is in a write transaction on the
// state file, which the count joins. An SQLite result code.
int CountStateChange(sqlite3* db);

// Brings the public copy of the state file `path` up to the state the file
// holds: when the copy is missing, unreadable or holds another count, the
// file's state is copied and renamed into place, and a file of another
// mode than kPrivateStateFileMode (one made before this scheme) is then
// made so. The file's write lock is taken without waiting: a writer that
// holds it publishes when its transaction ends, so nothing is left out.
// ERROR_SUCCESS (also when the copy was up to date or the lock was held),
// else ERROR_CANTWRITE; the copy is then as it was. Called by every writer
// after its transaction (committed or not) has ended, with no transaction
// of this thread open on the file. Thread-safe.
DWORD PublishStateCopy(const std::string& path);

}  // namespace platform::security
