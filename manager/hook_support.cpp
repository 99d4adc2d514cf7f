/*
 * Writes a hook's caught error to the event log and reads single ids from the database. Both id
 * readers open a record set on the given session and take its first row; no row gives 0.
 */
#include "manager/hook_support.h"

#include "schema/policy_accessors.h"
#include "support/shared_record_sets.h"

namespace Qub::Manager {

void ReportHookError(CEventLog& log, const HookErrors& errors, const ErrorEntry& entry, const CStringW& text) {
  if (entry.prefix == nullptr) return;
  CEventLogRecord record = errors.number
                               ? MakeErrorRecordWithNumber(entry.prefix, *errors.number, GetProcessUserSid())
                               : CEventLogRecord(entry.prefix, EVENTLOG_ERROR_TYPE, false, GetProcessUserSid());
  if (entry.withText) record.m_text += text;
  log.Report(record);
}

LONG LastInsertedId(Qub::OLEDB::OLEDBSession& session) {
  // @@IDENTITY belongs to the connection, so call this right after the insert and on the same
  // session.
  Qub::OLEDB::OLEDBRecordSet<CLastIdentityAccessor> identity(session);
  return identity.MoveFirst() ? identity.m_id.value : 0;
}

LONG GetDefaultPolicyId(Qub::OLEDB::OLEDBSession& session, CColumnCrypto* crypto) {
  OLEDBCryptoRecordSet<CDefaultPolicyAccessor> row(session, crypto);
  return row.MoveFirst() ? row.m_id.value : 0;
}

}  // namespace Qub::Manager
