// The queries of the filtering engine that serve the policy information,
// the work-time and traffic-limit checks and the process lists of the
// filtering client. Each runs on the caller's session and, where a value is
// encrypted or decrypted, the caller's cipher context; none opens a
// transaction or writes. Database failures are thrown as
// Qub::OLEDB::ExceptionDB, cipher failures as Qub::ExceptionCrypto.
//
// What goes into the statement text is a decimal number or cipher text the
// context has just made (Base64, no quote); the SID text a caller gives is
// only ever put in encrypted.
#pragma once

#include <cstdint>

#include "filter/policy_info.h"
#include "platform/com/atlstr.h"
#include "platform/com/types.h"
#include "support/column_crypto.h"
#include "support/data_source.h"

class CPolicyAccessor;

namespace filter {

// "SELECT Field1,...,Field21 FROM USysTable4 WHERE Field1 IN " and the
// user-policy sub-select for the user of `sid` (its encrypted text).
CStringW BuildUserPolicySql(const CStringW& sid, CColumnCrypto& crypto);

// Fills `info` from the current row of a policy record set: id, the two
// GUIDs (GUID_NULL for a text that does not parse), the seven flags (true
// only for a stored 1), DynamicFiltration as stored and the two texts.
// Decrypts every field before `info` changes, so a cipher error leaves it
// as it was.
void LoadPolicyInfo(FilterPolicyInfo& info, CPolicyAccessor& row, CColumnCrypto& crypto);

// The number of terms, extensions, file-type rules and process entries
// (of the 2-byte access kind) of a policy, as the IPolicyInfo list methods
// list them (file types: without the join to the file-type table).
LONG CountPolicyTerms(Qub::OLEDB::OLEDBSession& session, LONG policy);
LONG CountPolicyExtensions(Qub::OLEDB::OLEDBSession& session, LONG policy);
LONG CountPolicyFileTypes(Qub::OLEDB::OLEDBSession& session, LONG policy);
LONG CountPolicyProcesses(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto, SHORT access, LONG policy);
// The process entries of a policy with one access kind, in the columns of
// CProcessesAccessor.
CStringW BuildPolicyProcessesSql(CColumnCrypto& crypto, SHORT access, LONG policy);

// The work-time intervals of the policy of the user of `sid`, in the
// columns of CWorkTimesAccessor.
CStringW BuildWorkTimesSql(const CStringW& sid, CColumnCrypto& crypto);
// True when the present local time lies strictly inside one of today's
// intervals (weekday 0 Monday .. 6 Sunday, seconds after midnight) of the
// policy of the user of `sid`. False without intervals or policy.
bool IsInWorkTime(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto, const CStringW& sid);

// The traffic limits of the policy of the user of `sid`, in the columns
// of CTrafficLimitAccessor.
CStringW BuildTrafficLimitsSql(const CStringW& sid, CColumnCrypto& crypto);

// The statement of CLogSumTrafficUserAccessor filled for `now`: the traffic
// of one user (the bound text ?1) since 00:00 of the first of the month, of
// the latest Monday and of today, up to `now`, both ends included.
CStringW BuildTrafficSumsSql(DATE now);

// The sums of BuildTrafficSumsSql for `user` and `now`, each period's
// inbound and outbound traffic, 0 for a period without rows.
struct TrafficSums {
  std::uint64_t monthIn = 0, monthOut = 0, weekIn = 0, weekOut = 0, dayIn = 0, dayOut = 0;
};
TrafficSums ReadTrafficSums(Qub::OLEDB::OLEDBSession& session, const CStringW& user, DATE now);

// The (user, process) pairs of every user's policy with one access kind
// (USysView1 joined with USysTable34): counted, and selected in the columns
// of CAllProcessesAccessor.
LONG CountAllUserProcesses(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto, SHORT access);
CStringW BuildAllUserProcessesSql(CColumnCrypto& crypto, SHORT access);

}  // namespace filter
