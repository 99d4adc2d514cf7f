/*
 * Prepares each statement on the object's one session at first use and returns the same one on
 * later calls.
 */
#include "filter/check_statements.h"

#include "filter/check_allow_sql.h"

namespace filter {

std::unique_ptr<Qub::OLEDB::CKeptCommand>& CheckStatements::ByLength::For(size_t domains) {
  if (domains < kKeptLengths) return kept[domains];
  // Lengths 0 to 15 never get here. A list of 20 after one of 20 reuses the statement; 30 after 20
  // empties the place, so Decision prepares anew.
  if (longerLength != domains) {
    longer.reset();
    longerLength = domains;
  }
  return longer;
}

CheckStatements::CheckStatements(Qub::OLEDB::OLEDBDataSource& source) { source.OpenSession(session); }

Qub::OLEDB::CKeptCommand& CheckStatements::Decision(size_t domains) {
  std::unique_ptr<Qub::OLEDB::CKeptCommand>& command = m_decisions.For(domains);
  if (!command) command = std::make_unique<Qub::OLEDB::CKeptCommand>(session, BoundCheckAllowSql(domains));
  return *command;
}

Qub::OLEDB::CKeptCommand& CheckStatements::Lookup(size_t slot, const char16_t* text) {
  std::unique_ptr<Qub::OLEDB::CKeptCommand>& command = m_lookups.at(slot);
  // Once the slot is filled, `text` is ignored; if preparing throws, the slot stays empty and the
  // next call tries again.
  if (!command) command = std::make_unique<Qub::OLEDB::CKeptCommand>(session, text);
  return *command;
}

void CheckStatements::Run(std::unique_ptr<Qub::OLEDB::CKeptCommand>& command, const char16_t* text) {
  if (!command) command = std::make_unique<Qub::OLEDB::CKeptCommand>(session, text);
  Qub::OLEDB::CKeptRun run(*command);
  // BEGIN, COMMIT and ROLLBACK return no rows, so one step completes them.
  command->Step();
}

}  // namespace filter
