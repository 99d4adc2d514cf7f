// The change counter of the database file: one row of USysChangeCounter,
// raised by triggers at every insert, update and delete of the tables that
// the URL decision and the list matching read (lists, cache and links,
// users, groups, default policy, policies, actions, policy categories,
// categories), by any connection of any process. Whatever a check keeps
// between calls is kept under the counter it read first, so that the next
// committed change voids it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/data_source.h"

namespace Qub::OLEDB {
class CKeptCommand;
}

namespace filter {

// The statements that add the counter, its row and its triggers, as the
// shipped schema holds them.
std::vector<std::u16string> ChangeCounterDdl();

// Adds what ChangeCounterDdl() adds to a file that lacks any of it, in one
// transaction on `session`. True when the file holds the counter, its row
// and every trigger; false when some of it is missing and cannot be added
// (a file this process may not change, a writer holding the file): nothing
// may be kept between checks then. Throws nothing.
bool EnsureChangeCounter(Qub::OLEDB::OLEDBSession& session);

// The counter of all counted changes, and of the list changes alone (the
// lists are counted in both). Doubles: exact far beyond any count.
struct ChangeCount {
  double all = -1;
  double lists = -1;
};

// Reads the counter into `value`. False when it cannot be read. Throws
// nothing.
bool ReadChangeCounter(Qub::OLEDB::OLEDBSession& session, ChangeCount& value);

// ReadChangeCounter with its statement prepared at the first read and kept
// for the next ones on the same session. One thread at a time.
class ChangeCounterReader {
 public:
  explicit ChangeCounterReader(Qub::OLEDB::OLEDBSession& session);
  ~ChangeCounterReader();
  ChangeCounterReader(const ChangeCounterReader&) = delete;
  ChangeCounterReader& operator=(const ChangeCounterReader&) = delete;
  // As ReadChangeCounter. Throws nothing.
  bool Read(ChangeCount& value);

 private:
  Qub::OLEDB::OLEDBSession& m_session;
  std::unique_ptr<Qub::OLEDB::CKeptCommand> m_command;
};

}  // namespace filter
