// The users a policy reaches, the policy id of a policy GUID and the filter
// status: the database reads of the restriction switches.
//
// Every function runs on the caller's session and cipher context (one
// thread at a time), opens no transaction and catches nothing: database
// errors are thrown as Qub::OLEDB::ExceptionDB, cipher errors as
// Qub::ExceptionCrypto.
#pragma once

#include <string>
#include <vector>

#include "platform/com/guid.h"
#include "support/column_crypto.h"
#include "support/data_source.h"

namespace Qub::Restrictions {

// The id of the policy with `policyGuid`. Throws ExceptionDB with
// DB_E_NOTFOUND (0x80040E19) for GUID_NULL and for a GUID that names no
// policy, so that no caller writes anything for "policy 0".
LONG RequirePolicyId(const GUID& policyGuid, OLEDB::OLEDBSession& session, CColumnCrypto* crypto);

// True when a group is bound to the policy with `policyGuid`.
bool IsPolicyBoundToGroup(const GUID& policyGuid, OLEDB::OLEDBSession& session, CColumnCrypto* crypto);

// The SIDs whose hives the policy reaches, in the order found, duplicates
// kept: when a group is bound to the policy, the users of its groups (also
// for the default policy, and also when there are none); otherwise, for the
// default policy, every loaded account hive (GetLoadedUserSids), and for any
// other policy none. Stored SIDs that are not account SID texts
// (IsAccountSidText) are left out: they name no user hive.
std::vector<std::u16string> GetPolicyUsers(const GUID& policyGuid, OLEDB::OLEDBSession& session,
                                           CColumnCrypto* crypto);

// The filter status of the settings row (Field13, a StatusFilter value); 0
// when there is no settings row.
LONG GetSettingsFilterStatus(OLEDB::OLEDBSession& session, CColumnCrypto* crypto);

}  // namespace Qub::Restrictions
