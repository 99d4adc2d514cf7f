#include "schema/permissions.h"

#include <atomic>

#include "schema/policy_accessors.h"
#include "schema/statement_text.h"

namespace Qub::Schema {
namespace {

std::atomic<bool> g_checkAllowPrepared{false};

}  // namespace

void InitCheckAllowForUserSql(CColumnCrypto* /*crypto*/) {
  // The statement is filled per call with the caller's own cipher context
  // (see GetCheckAllowForUserSql): a text keyed once for the whole process
  // would stop matching as soon as a database of other key material is
  // opened. What remains process-wide is only that it was prepared.
  g_checkAllowPrepared.store(true, std::memory_order_release);
}

CStringW& GetCheckAllowForUserSql(CStringW& result, const CStringW& sid, CColumnCrypto* crypto) {
  if (!g_checkAllowPrepared.load(std::memory_order_acquire)) {
    result.Empty();
    return result;
  }
  CStringW sql = CCheckAllowForUserAccessor::kDefaultCommand;
  Fill(sql, u"?TRUE", EncryptedInt(crypto, 1));
  Fill(sql, u"?USID", EncryptedText(crypto, sid));
  result = sql;
  return result;
}

CStringW& GetPolicyInfoSql(CStringW& result, LONG policy, bool localized) {
  return CPolicyInfoAccessor::GetSelectSql(result, policy, localized);
}

}  // namespace Qub::Schema

CStringW& CPolicyInfoAccessor::GetSelectSql(CStringW& result, LONG policy, bool localized) {
  using Qub::Schema::Decimal;
  const char16_t* suffix = localized ? u"Loc" : u"";
  const char16_t* description = localized ? u"Field5" : u"Field4";
  result = CStringW(
               u"SELECT (SELECT USysTable32.Field4 FROM USysTable32,USysTable1 WHERE "
               u"USysTable32.Field2=USysTable4.Field4 AND USysTable32.Field3=USysTable1.Field6 LIMIT 1) AS Name") +
           suffix + u",USysTable4.Field6 AS DenyBanner,USysTable4.Field7 AS AllowCookies,TKnown." + description +
           u" AS DescriptionKnown" + suffix + u",TUnknown." + description + u" AS DescriptionUnknown" + suffix +
           u" FROM USysTable4 INNER JOIN USysTable5 AS TKnown ON TKnown.Field1=USysTable4.Field2 INNER JOIN "
           u"USysTable5 AS TUnknown ON TUnknown.Field1=USysTable4.Field3 WHERE USysTable4.Field1=" +
           Decimal(policy);
  return result;
}
