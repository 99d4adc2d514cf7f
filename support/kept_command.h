// A statement that a caller runs on every request, prepared once on its
// session and run again with new values (platform::oledb::KeptStatement),
// with the record sets' contract: a failure is thrown as ExceptionDB, never
// taken for "no row".
#pragma once

#include <memory>
#include <string_view>

#include "platform/oledb/kept_statement.h"
#include "support/data_source.h"

namespace Qub::OLEDB {

class CKeptCommand {
 public:
  // Prepares `text` on `session`, which must outlive the command. Throws
  // ExceptionDB.
  CKeptCommand(OLEDBSession& session, std::u16string_view text);

  // Binds `text` at `ordinal` for the next run. Throws ExceptionDB.
  void BindText(int ordinal, std::u16string_view text);
  void BindValue(int ordinal, const platform::oledb::SqlValue& value);
  // Runs the statement, or moves to its next row: true on a row, false
  // after the last. Throws ExceptionDB (XACT_E_ABORTED after an inner abort
  // of the session's transaction, as every statement would).
  bool Step();
  // Ends the run; the values bound go with it.
  void Reset() { m_statement->Reset(); }

  const platform::oledb::KeptStatement& Row() const { return *m_statement; }

 private:
  OLEDBSession& m_session;
  std::unique_ptr<platform::oledb::KeptStatement> m_statement;
};

// Resets a kept command when the scope ends, normally or by an error.
class CKeptRun {
 public:
  explicit CKeptRun(CKeptCommand& command) : m_command(command) {}
  ~CKeptRun() { m_command.Reset(); }
  CKeptRun(const CKeptRun&) = delete;
  CKeptRun& operator=(const CKeptRun&) = delete;

 private:
  CKeptCommand& m_command;
};

}  // namespace Qub::OLEDB
