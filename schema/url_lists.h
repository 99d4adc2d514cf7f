// The two lookups that explain why the last blocked URL was blocked: the
// types of the cache and list entries of a host for a user, and the cached
// categories of the host that the user's policy does not allow. The
// routines of the URL cache and the lists themselves are members of
// CCacheUrlAccessor and CListUrlAccessor (schema/engine_accessors.h).
#pragma once

#include "platform/com/atlstr.h"
#include "support/column_crypto.h"

namespace Qub::Schema {

// The sub-select of the policy of the user whose encrypted SID fills
// "?USID": the policy of the user's group, else the default policy, once
// per row of USysTable9 (none when that table is empty).
inline constexpr const char16_t* kUserPolicySubquery =
    u"(SELECT (CASE WHEN EXISTS(SELECT USysTable3.Field2 FROM USysTable3,USysTable10 WHERE "
    u"USysTable10.Field3=USysTable3.Field1 AND USysTable10.Field2='?USID') THEN (SELECT USysTable3.Field2 FROM "
    u"USysTable3,USysTable10 WHERE USysTable10.Field3=USysTable3.Field1 AND USysTable10.Field2='?USID') ELSE "
    u"(SELECT Field1 FROM USysTable9) END) FROM USysTable9)";

// The same statements as CCacheUrlForTypeAccessor::GetSelectSql and
// CUrlCategoryAccessor::GetSelectSql (schema/policy_accessors.h), for
// callers holding the cipher context by reference.
CStringW GetCacheUrlForTypeSql(const CStringW& host, const CStringW& sid, CColumnCrypto& crypto);
CStringW GetUrlCategorySql(const CStringW& sid, const CStringW& host, CColumnCrypto& crypto);

}  // namespace Qub::Schema
