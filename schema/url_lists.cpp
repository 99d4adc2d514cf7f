/*
 * Builds and runs the SQL over the URL cache (USysTable15 with its category links in USysTable16)
 * and over the per-policy URL lists (USysTable17). A routine either runs its statement through
 * RunBound on the caller's record set, returns a count, or returns the text of a SELECT for the
 * caller to open. Encrypted columns are compared as quoted cipher text, which works because equal
 * values give equal text under one key; policy and row ids are pasted as plain decimals. The
 * lookups at the end share FillUserAndHost, which puts the encrypted SID and the host's domain
 * list into a template.
 */
#include "schema/url_lists.h"

#include "schema/encrypted_columns.h"
#include "schema/engine_accessors.h"
#include "schema/host_in_list.h"
#include "schema/policy_accessors.h"
#include "schema/statement_text.h"
#include "support/shared_record_sets.h"

using Qub::Schema::ColumnText;
using Qub::Schema::Decimal;
using Qub::Schema::EncryptedDouble;
using Qub::Schema::EncryptedInt;
using Qub::Schema::EncryptedText;
using Qub::Schema::Fill;
using Qub::Schema::RunBound;

namespace {
// Only cached entries of this type are removed by DeleteUncategorized; an entry of another type
// stays even when it has no link.
constexpr LONG kCategorisedType = 6;
}  // namespace

// ---- URL cache --------------------------------------------------------------

void CCacheUrlAccessor::DeleteByType(Qub::OLEDB::IOLEDBRecordSet<CCacheUrlAccessor>& recordSet, LONG type) {
  // The links go first: left behind, they would name entries that no
  // longer exist, and a key given out again would inherit them.
  if (type == kAllTypes) {
    RunBound(recordSet, u"DELETE FROM USysTable16");
    RunBound(recordSet, u"DELETE FROM USysTable15");
    return;
  }
  // Encrypted once and used in both statements, so links and entries are chosen by the same
  // literal.
  const CStringW cipher = EncryptedInt(recordSet.m_pCrypto, type);
  // The sub-select reads the entries, so this must run while they still exist; after the second
  // DELETE it would find no ids and the links would stay.
  CStringW links = u"DELETE FROM USysTable16 WHERE Field1 IN (SELECT Field1 FROM USysTable15 WHERE Field4='?TYPEURL')";
  RunBound(recordSet, Fill(links, u"?TYPEURL", cipher));
  CStringW entries = u"DELETE FROM USysTable15 WHERE  Field4='?TYPEURL'";
  RunBound(recordSet, Fill(entries, u"?TYPEURL", cipher));
}

// An entry counts as uncategorized when no row of USysTable16 carries its id. Links need no
// clean-up here, since the deleted entries have none.
void CCacheUrlAccessor::DeleteUncategorized(Qub::OLEDB::IOLEDBRecordSet<CCacheUrlAccessor>& recordSet) {
  CStringW sql = u"DELETE FROM USysTable15 WHERE Field1 NOT IN (SELECT Field1 FROM USysTable16) AND Field4='?TYPEURL'";
  RunBound(recordSet, Fill(sql, u"?TYPEURL", EncryptedInt(recordSet.m_pCrypto, kCategorisedType)));
}

CStringW CCacheUrlAccessor::GetSelectByTypeSql(LONG type, CColumnCrypto* crypto) {
  // This branch returns before the cipher context is used; only a select for one type encrypts
  // anything.
  if (type == kAllTypes) return u"SELECT Field1,Field2,Field3,Field4 FROM USysTable15";
  CStringW sql = u"SELECT Field1,Field2,Field3,Field4 FROM USysTable15 WHERE Field4='?TYPEURL'";
  return Fill(sql, u"?TYPEURL", EncryptedInt(crypto, type));
}

// ---- Black and white lists --------------------------------------------------

LONG CListUrlAccessor::CountByTypeAndPolicy(Qub::OLEDB::OLEDBSession& session, CColumnCrypto* crypto, LONG type,
                                            LONG policy) {
  // The expression starts at the table name and brings its own WHERE. For policy 3 it ends in "AND
  // Field6=3": the type is quoted as cipher text, the policy is a bare number.
  const CStringW expression =
      CStringW(u"USysTable17 WHERE Field3='") + EncryptedInt(crypto, type) + u"' AND Field6=" + Decimal(policy);
  return GetRowCount(session, expression);
}

// Cipher text keeps no numeric order, so "has a time" can only be asked as "differs from the
// encrypted 0.0". A NULL in Field4 is not counted, because <> is not true for it.
LONG CListUrlAccessor::CountTimed(Qub::OLEDB::OLEDBSession& session, CColumnCrypto* crypto) {
  return GetRowCount(session, CStringW(u"USysTable17 WHERE Field4<>'") + EncryptedDouble(crypto, 0.0) + u"'");
}

void CListUrlAccessor::DeleteByTypeAndPolicy(Qub::OLEDB::IOLEDBRecordSet<CListUrlAccessor>& recordSet, LONG type,
                                             LONG policy) {
  RunBound(recordSet, CStringW(u"DELETE FROM USysTable17 WHERE Field3='") + EncryptedInt(recordSet.m_pCrypto, type) +
                          u"' AND Field6=" + Decimal(policy));
}

// The type is not part of the condition, so the URL leaves every list of this policy at once;
// other policies keep theirs.
void CListUrlAccessor::DeleteByUrlAndPolicy(Qub::OLEDB::IOLEDBRecordSet<CListUrlAccessor>& recordSet,
                                            const CStringW& url, LONG policy) {
  RunBound(recordSet, CStringW(u"DELETE FROM USysTable17 WHERE Field2='") + EncryptedText(recordSet.m_pCrypto, url) +
                          u"' AND Field6=" + Decimal(policy));
}

void CListUrlAccessor::DeleteByPolicy(Qub::OLEDB::IOLEDBRecordSet<CListUrlAccessor>& recordSet, LONG policy) {
  RunBound(recordSet, CStringW(u"DELETE FROM USysTable17 WHERE Field6=") + Decimal(policy));
}

void CListUrlAccessor::DeleteById(Qub::OLEDB::IOLEDBRecordSet<CListUrlAccessor>& recordSet, LONG id) {
  RunBound(recordSet, CStringW(u"DELETE FROM USysTable17 WHERE Field1=") + Decimal(id));
}

// Runs the copy itself and returns nothing. The encrypted columns move as they are, without
// decryption, and Field1 is left out so that the source ids are not copied. With newPolicy 7 and
// basePolicy 1 the statement selects the rows with Field6=1 and writes 7 as their Field6.
void CListUrlAccessor::GetCopyFromBasePolicySql(Qub::OLEDB::IOLEDBRecordSet<CListUrlAccessor>& recordSet,
                                                LONG newPolicy, LONG basePolicy) {
  CStringW sql =
      u"INSERT INTO USysTable17 (Field2,Field3,Field4,Field5,Field6) SELECT "
      u"USysTable17.Field2,USysTable17.Field3,USysTable17.Field4,USysTable17.Field5,?IDPOLICY FROM USysTable17 WHERE "
      u"(USysTable17.Field6=?IDBASEPOLICY)";
  // Fill changes sql in place, so its result can be ignored here. Neither placeholder is contained
  // in the other, which makes the order of the two calls free.
  Fill(sql, u"?IDPOLICY", Decimal(newPolicy));
  Fill(sql, u"?IDBASEPOLICY", Decimal(basePolicy));
  RunBound(recordSet, sql);
}

CStringW CListUrlAccessor::GetSelectByTypeAndPolicySql(LONG type, LONG policy, CColumnCrypto* crypto) {
  CStringW sql =
      u"SELECT Field1,Field2,Field3,Field4,Field5,Field6 FROM USysTable17 WHERE (Field3='?TYPE' AND Field6=?POLICY)";
  Fill(sql, u"?TYPE", EncryptedInt(crypto, type));
  return Fill(sql, u"?POLICY", Decimal(policy));
}

// Expects m_url, m_type, m_start and m_stop to hold cipher text already; nothing is encrypted
// here. The four markers take them in that order as Field2 to Field5, and only the policy, a
// formatted number, is pasted.
void CListUrlAccessor::InsertRow(Qub::OLEDB::IOLEDBRecordSet<CListUrlAccessor>& recordSet) {
  // The texts are bound, not pasted: a record may hold what was read from
  // the database, which is no proof of being Base64.
  const CStringW sql = CStringW(u"INSERT INTO USysTable17 (Field2,Field3,Field4,Field5,Field6) VALUES(?,?,?,?,'") +
                       Decimal(recordSet.m_idPolicy.value) + u"')";
  const CStringW url = ColumnText(recordSet.m_url.value);
  const CStringW type = ColumnText(recordSet.m_type.value);
  const CStringW start = ColumnText(recordSet.m_start.value);
  const CStringW stop = ColumnText(recordSet.m_stop.value);
  RunBound(recordSet, sql, {url, type, start, stop});
}

Qub::OLEDB::IOLEDBRecordSet<CListUrlAccessor>& CListUrlAccessor::SetUrl(
    Qub::OLEDB::IOLEDBRecordSet<CListUrlAccessor>& recordSet, const CStringW& url) {
  // The cut must come before encryption, as shortened cipher text would no longer decrypt. The
  // column width 6593 is TextWidth(4096), that is 2047 characters and the terminating zero in
  // UTF-16.
  const CStringW kept = url.GetLength() > kMaxUrl ? url.Left(kMaxUrl) : url;
  Qub::SetEncryptedString<6593>(recordSet.m_pCrypto, kept, recordSet.m_url);
  return recordSet;
}

// ---- Last blocked URL -------------------------------------------------------

namespace Qub::Schema {
namespace {

// Takes the template by value, so the caller's text stays unchanged. Base64 has no question mark,
// so the inserted SID cannot be mistaken for the ?URL marker filled next.
CStringW FillUserAndHost(CStringW sql, const CStringW& sid, const CStringW& host, CColumnCrypto& crypto) {
  Fill(sql, u"?USID", EncryptedText(&crypto, sid));
  CStringW domains;
  BuildEncryptedDomainList(domains, host, crypto);
  return Fill(sql, u"?URL", domains);
}

}  // namespace

// Host comes first here and SID first in GetUrlCategorySql. Both are CStringW, so the compiler
// does not notice swapped arguments.
CStringW GetCacheUrlForTypeSql(const CStringW& host, const CStringW& sid, CColumnCrypto& crypto) {
  return CCacheUrlForTypeAccessor::GetSelectSql(host, sid, &crypto);
}

CStringW GetUrlCategorySql(const CStringW& sid, const CStringW& host, CColumnCrypto& crypto) {
  return CUrlCategoryAccessor::GetSelectSql(sid, host, &crypto);
}

}  // namespace Qub::Schema

// The sub-select is appended directly, so kDefaultCommand has to end where a parenthesised policy
// query can follow.
CStringW CCacheUrlForTypeAccessor::GetSelectSql(const CStringW& host, const CStringW& sid, CColumnCrypto* crypto) {
  return Qub::Schema::FillUserAndHost(CStringW(kDefaultCommand) + Qub::Schema::kUserPolicySubquery, sid, host,
                                      Qub::Schema::RequireCipher(crypto));
}

// Takes the categories linked to the host's cached domains and drops those linked to the user's
// policy in USysTable6. If the host has categories 5 and 8 and the policy is linked to 2 and 5,
// the result is 8. DISTINCT is needed because several domains of one host may carry the same
// category.
CStringW CUrlCategoryAccessor::GetSelectSql(const CStringW& sid, const CStringW& host, CColumnCrypto* crypto) {
  return Qub::Schema::FillUserAndHost(
      CStringW(u"SELECT DISTINCT USysTable16.Field2 FROM USysTable16,USysTable15 WHERE "
               u"USysTable16.Field1=USysTable15.Field1 AND USysTable15.Field2 IN (?URL) AND USysTable16.Field2 NOT IN "
               u"(SELECT Field2 FROM USysTable6 WHERE Field1 IN ") +
          Qub::Schema::kUserPolicySubquery + u")",
      sid, host, Qub::Schema::RequireCipher(crypto));
}
