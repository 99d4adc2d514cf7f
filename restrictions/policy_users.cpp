/*
 * Reads from the database what the restriction switches need: a policy's id, the user SIDs it
 * reaches and the filter status. GetPolicyUsers first asks IsPolicyBoundToGroup, and only an
 * unbound policy is compared with the default one. Nothing is cached, so each call sees the
 * database as it is then.
 */
#include "restrictions/policy_users.h"

#include "platform/oledb/error_records.h"
#include "restrictions/rows.h"
#include "restrictions/user_hives.h"
#include "schema/directory_tables.h"
#include "schema/policy_accessors.h"
#include "schema/policy_row.h"
#include "schema/statement_text.h"
#include "support/conversions.h"
#include "support/shared_record_sets.h"

namespace Qub::Restrictions {

LONG RequirePolicyId(const GUID& policyGuid, OLEDB::OLEDBSession& session, CColumnCrypto* crypto) {
  const LONG id = policyGuid == GUID_NULL ? 0 : GetPolicyIdByGuid(policyGuid, session, crypto);
  if (id < 1) {
    platform::oledb::SetProviderError(DB_E_NOTFOUND,
                                      u"No policy has the GUID " + std::u16string(GuidToString(policyGuid)));
    throw OLEDB::ExceptionDB(DB_E_NOTFOUND);
  }
  return id;
}

bool IsPolicyBoundToGroup(const GUID& policyGuid, OLEDB::OLEDBSession& session, CColumnCrypto* crypto) {
  CStringW sql =
      u"SELECT 1 FROM USysTable3 INNER JOIN USysTable4 ON USysTable4.Field1=USysTable3.Field2 WHERE "
      u"(USysTable4.Field18='?GUIDPOLICY')";
  // The column is matched by cipher text, which works only while equal GUIDs encrypt to equal
  // texts.
  Schema::Fill(sql, u"?GUIDPOLICY", Schema::EncryptedGuid(crypto, policyGuid));
  OLEDB::OLEDBDynamicRecordSet bound(session, sql.c_str());
  // A failed fetch throws here; taken for "no group", it could extend a default policy to every
  // loaded hive.
  return FetchedRow(bound, bound.MoveFirst());
}

std::vector<std::u16string> GetPolicyUsers(const GUID& policyGuid, OLEDB::OLEDBSession& session,
                                           CColumnCrypto* crypto) {
  std::vector<std::u16string> users;
  if (IsPolicyBoundToGroup(policyGuid, session, crypto)) {
    const CStringW sql = Schema::UserTable::GetSelectByPolicyGuidSql(policyGuid, crypto);
    OLEDBCryptoRecordSet<CUserAccessor> rows(session, crypto, sql.c_str());
    // NextRow throws on a failed fetch, so a broken read cannot pass for a shorter user list.
    for (bool row = rows.MoveFirst(); row; row = NextRow(rows)) {
      CStringW sid;
      crypto->DecryptStr(sid, rows.m_sid.value);
      if (IsAccountSidText(sid)) users.emplace_back(sid);
    }
    return users;
  }
  GUID defaultGuid = GUID_NULL;
  OLEDBCryptoRecordSet<CPolicyGUIDAccessor> defaultPolicy(session, crypto, CPolicyGUIDAccessor::kDefaultPolicyGuidSql);
  if (defaultPolicy.MoveFirst()) defaultGuid = defaultPolicy.GetGuid();
  // Without the null test, a GUID_NULL argument would equal the GUID_NULL left by a missing
  // default policy and reach every loaded user.
  if (defaultGuid != GUID_NULL && defaultGuid == policyGuid) users = GetLoadedUserSids();
  return users;
}

LONG GetSettingsFilterStatus(OLEDB::OLEDBSession& session, CColumnCrypto* crypto) {
  OLEDBCryptoRecordSet<CManagerVrelLongAccessor<int>> status(session, crypto, u"SELECT Field13 FROM USysTable1");
  if (!status.MoveFirst()) return 0;
  // Field13 holds cipher text, so it must be decrypted before use.
  LONG value = 0;
  crypto->Decrypt(status.m_value.value, value);
  return value;
}

}  // namespace Qub::Restrictions
