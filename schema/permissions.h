// The per-user permission query and the policy-information query that the
// management API's settings loading and tray facet run.
#pragma once

#include "platform/com/atlstr.h"
#include "support/column_crypto.h"

namespace Qub::Schema {

// Marks the permission query (the statement of CCheckAllowForUserAccessor)
// as prepared for this process; later calls do nothing. Thread-safe.
void InitCheckAllowForUserSql(CColumnCrypto* crypto);

// Sets `result` to the permission query for the user of `sid` and returns
// it: every "?TRUE" holds the cipher text of the 4-byte integer 1 and every
// "?USID" that of the SID, both from `crypto`, so that the statement always
// matches the key the caller's database was written with. Before
// InitCheckAllowForUserSql ran in the process, `result` becomes empty; do
// not run it then. Throws Qub::ExceptionCrypto when the cipher fails.
CStringW& GetCheckAllowForUserSql(CStringW& result, const CStringW& sid, CColumnCrypto* crypto);

// The same as CPolicyInfoAccessor::GetSelectSql (schema/policy_accessors.h).
CStringW& GetPolicyInfoSql(CStringW& result, LONG policy, bool localized);

}  // namespace Qub::Schema
