// The one write that the Manager's settings methods make: changed columns of
// the settings row.
#pragma once

#include <memory>

#include "schema/settings_row.h"
#include "schema/statement_text.h"

namespace Qub::Manager {

// Opens the settings row on `session`, marks every column unchanged, lets
// `set` fill and mark the columns to write (MarkEncrypted), and writes
// them. False, with nothing written, when there is no settings row.
// Database errors are thrown as Qub::OLEDB::ExceptionDB, cipher errors as
// Qub::ExceptionCrypto. Runs in the session's transaction, if any.
template <class Set>
bool UpdateSettingsRow(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto, Set&& set) {
  auto table = std::make_unique<OLEDBCryptoRecordTable<CManagerVrel_Data_Accessor>>(session, &crypto);
  table->OpenDefault();
  if (!table->MoveFirst()) return false;
  table->SetAllStatus(DBSTATUS_S_IGNORE);
  set(static_cast<CManagerVrel_Data_Accessor&>(*table));
  table->CManagerVrel_Data_Accessor::UpdateRow();
  return true;
}

}  // namespace Qub::Manager
