/*
 * Builds and runs the SQL that changes the group, user, action, category, link and term tables,
 * and builds the user queries. The setters encrypt a value into the record; InsertRow and
 * UpdateRow then carry the record's columns into a statement, so the setters come first. Integers
 * are pasted into the SQL as decimal text, while encrypted columns being written travel as bound
 * parameters. Despite their names, the Get...Sql methods that take a record set execute their
 * statement; only those returning CStringW leave that to the caller.
 */
#include "schema/directory_tables.h"

#include "platform/com/com_error.h"
#include "schema/encrypted_columns.h"
#include "schema/statement_text.h"
#include "support/shared_record_sets.h"

namespace Qub::Schema {
namespace {

// `sql` is taken by value because Fill edits the string it is given; the caller's literal is
// converted into a private copy. `token` has to match the placeholder in the statement exactly.
template <class T>
void RunWithId(DirectoryRecordSet<T>& recordSet, CStringW sql, std::u16string_view token, LONG id) {
  RunBound(recordSet, Fill(sql, token, Decimal(id)));
}

}  // namespace

// ---- Groups -------------------------------------------------------------------

void GroupTable::GetReassignPolicySql(DirectoryRecordSet<CGroupAccessor>& recordSet, LONG removedPolicy,
                                      LONG defaultPolicy) {
  CStringW sql = u"UPDATE USysTable3 SET Field2=?POLICYDEF WHERE Field2=?POLICY";
  // The longer token first: "?POLICY" begins "?POLICYDEF".
  Fill(sql, u"?POLICYDEF", Decimal(defaultPolicy));
  // With removed policy 7 and default policy 1 the result is "SET Field2=1 WHERE Field2=7". In the
  // other order the first token would have become "7DEF".
  Fill(sql, u"?POLICY", Decimal(removedPolicy));
  RunBound(recordSet, sql);
}

// The statement names USysTable3 alone. The group's users are deleted by a statement of their own,
// UserTable::GetDeleteByGroupSql.
void GroupTable::GetDeleteSql(DirectoryRecordSet<CGroupAccessor>& recordSet, LONG group) {
  RunWithId(recordSet, u"DELETE FROM USysTable3 WHERE Field1 = ?GROUPID", u"?GROUPID", group);
}

// Field1 is not in the column list, so the record's m_id plays no part and the database supplies
// the new row's id. Column statuses are not consulted here, unlike in UpdateRow: both values must
// be filled in beforehand.
void GroupTable::InsertRow(DirectoryRecordSet<CGroupAccessor>& recordSet) {
  const CStringW name = ColumnText(recordSet.m_name.value);
  RunBound(recordSet,
           CStringW(u"INSERT INTO USysTable3 (Field2,Field3) VALUES(") + Decimal(recordSet.m_idPolicy.value) + u",?)",
           {name});
}

// Writes only the columns not marked DBSTATUS_S_IGNORE; at least one must be set, since the SET
// list consists of nothing else. The row is chosen by `group`, not by the record's m_id. With
// policy 4, a new name and group 9 the text is "SET Field2=4,Field3=? WHERE Field1=9".
void GroupTable::UpdateRow(DirectoryRecordSet<CGroupAccessor>& recordSet, LONG group) {
  CStringW sql = u"UPDATE USysTable3 SET ";
  bool appended = false;
  if (recordSet.m_idPolicy.status != DBSTATUS_S_IGNORE) {
    sql += u"Field2=" + Decimal(recordSet.m_idPolicy.value);
    appended = true;
  }
  const bool nameChanged = recordSet.m_name.status != DBSTATUS_S_IGNORE;
  if (nameChanged) {
    if (appended) sql += u',';
    sql += u"Field3=?";
  }
  sql += u" WHERE Field1=" + Decimal(group);
  // The name is passed only when the statement contains its "?", so that placeholders and
  // parameters agree in number.
  if (nameChanged) {
    const CStringW name = ColumnText(recordSet.m_name.value);
    RunBound(recordSet, sql, {name});
  } else {
    RunBound(recordSet, sql);
  }
}

DirectoryRecordSet<CGroupAccessor>& GroupTable::SetName(DirectoryRecordSet<CGroupAccessor>& recordSet,
                                                        const CStringW& name) {
  SetEncryptedStringTruncated<1023>(recordSet.m_pCrypto, name, recordSet.m_name);
  return recordSet;
}

// ---- Users --------------------------------------------------------------------

CStringW UserTable::GetSelectBySidSql(const CStringW& sid, CColumnCrypto* crypto) {
  // The search compares cipher text with cipher text, so it finds a user only if encrypting the
  // same SID again gives the same text. The SID must also be spelled as it was when stored.
  CStringW sql = u"SELECT Field1,Field2,Field3,Field4 FROM USysTable10 WHERE Field2='?USID'";
  return Fill(sql, u"?USID", EncryptedText(crypto, sid));
}

CStringW UserTable::GetSelectByGroupSql(LONG group) {
  CStringW sql = u"SELECT Field1,Field2,Field3,Field4 FROM USysTable10 WHERE Field3=?GROUP";
  return Fill(sql, u"?GROUP", Decimal(group));
}

CStringW UserTable::GetSelectByPolicyGuidSql(const GUID& policyGuid, CColumnCrypto* crypto) {
  // The path runs from the policy's GUID (Field18) to its id, to the groups holding that id in
  // Field2, to the users of those groups. The selected columns keep the order of CUserAccessor's
  // column map, so the rows can be read through that accessor.
  CStringW sql =
      u"SELECT USysTable10.Field1,USysTable10.Field2,USysTable10.Field3,USysTable10.Field4 FROM USysTable4 INNER JOIN "
      u"(USysTable3 INNER JOIN USysTable10 ON USysTable3.Field1=USysTable10.Field3) ON "
      u"USysTable4.Field1=USysTable3.Field2 WHERE (USysTable4.Field18='?GUIDPOLICY')";
  return Fill(sql, u"?GUIDPOLICY", EncryptedGuid(crypto, policyGuid));
}

void UserTable::GetDeleteSql(DirectoryRecordSet<CUserAccessor>& recordSet, LONG user) {
  RunWithId(recordSet, u"DELETE FROM USysTable10 WHERE Field1 = ?USERID", u"?USERID", user);
}

void UserTable::GetDeleteByGroupSql(DirectoryRecordSet<CUserAccessor>& recordSet, LONG group) {
  RunWithId(recordSet, u"DELETE FROM USysTable10 WHERE Field3 = ?GROUPID", u"?GROUPID", group);
}

void UserTable::InsertRow(DirectoryRecordSet<CUserAccessor>& recordSet) {
  const CStringW sid = ColumnText(recordSet.m_sid.value);
  const CStringW name = ColumnText(recordSet.m_name.value);
  // The parameters follow the order of the question marks, SID then name, with the group id
  // between them: for group 7 the values read "(?,7,?)".
  RunBound(recordSet,
           CStringW(u"INSERT INTO USysTable10 (Field2,Field3,Field4) VALUES(?,") + Decimal(recordSet.m_idGroup.value) +
               u",?)",
           {sid, name});
}

DirectoryRecordSet<CUserAccessor>& UserTable::SetSid(DirectoryRecordSet<CUserAccessor>& recordSet,
                                                     const CStringW& sid) {
  // An overlong SID is refused before the record is touched, because a shortened one would no
  // longer identify the same account. SetName can cut its text, as a name is not used as a key
  // here.
  if (sid.GetLength() > kMaxSid) throw _com_error(E_INVALIDARG);
  SetEncryptedString<359>(recordSet.m_pCrypto, sid, recordSet.m_sid);
  return recordSet;
}

DirectoryRecordSet<CUserAccessor>& UserTable::SetName(DirectoryRecordSet<CUserAccessor>& recordSet,
                                                      const CStringW& name) {
  SetEncryptedStringTruncated<255>(recordSet.m_pCrypto, name, recordSet.m_name);
  return recordSet;
}

// ---- Actions ------------------------------------------------------------------

LONG ActionTable::CountRows(Qub::OLEDB::OLEDBSession& session) { return GetRowCount(session, u"USysTable5"); }

// The four parameters are matched to Field2 to Field5 by position alone, so the list and the
// column names must change together.
void ActionTable::InsertRow(DirectoryRecordSet<CActionAccessor>& recordSet) {
  const CStringW allow = ColumnText(recordSet.m_allow.value);
  const CStringW monitoring = ColumnText(recordSet.m_monitoring.value);
  const CStringW description = ColumnText(recordSet.m_description.value);
  const CStringW localized = ColumnText(recordSet.m_descriptionLocalized.value);
  RunBound(recordSet, u"INSERT INTO USysTable5 (Field2,Field3,Field4,Field5) VALUES(?,?,?,?)",
           {allow, monitoring, description, localized});
}

DirectoryRecordSet<CActionAccessor>& ActionTable::SetAllow(DirectoryRecordSet<CActionAccessor>& recordSet,
                                                           LONG value) {
  // The flag is stored as the cipher text of an integer, so SQL cannot compare it with a plain
  // number.
  SetEncryptedInt(recordSet.m_pCrypto, value, recordSet.m_allow);
  return recordSet;
}

DirectoryRecordSet<CActionAccessor>& ActionTable::SetMonitoring(DirectoryRecordSet<CActionAccessor>& recordSet,
                                                                LONG value) {
  SetEncryptedInt(recordSet.m_pCrypto, value, recordSet.m_monitoring);
  return recordSet;
}

// ---- Categories and their links -----------------------------------------------

void CategoryTable::InsertRow(DirectoryRecordSet<CCategoryAccessor>& recordSet) {
  const CStringW number = ColumnText(recordSet.m_number.value);
  RunBound(recordSet,
           CStringW(u"INSERT INTO USysTable7 (Field2,Field3) VALUES(?,") + Decimal(recordSet.m_idString.value) + u")",
           {number});
}

void PolicyCategoryTable::GetCopyFromBasePolicySql(DirectoryRecordSet<CPolicyCategoryAccessor>& recordSet,
                                                   LONG newPolicy, LONG basePolicy) {
  // One statement copies all links. If base policy 2 has categories 5 and 8, new policy 9 receives
  // (9,5) and (9,8); a base without links adds nothing. Links the new policy already has are not
  // removed first.
  RunCopyFromBase(recordSet,
                  u"INSERT INTO USysTable6 (Field1,Field2) SELECT ?IDPOLICY,USysTable6.Field2 FROM USysTable6 WHERE "
                  u"(USysTable6.Field1=?IDBASEPOLICY)",
                  newPolicy, basePolicy);
}

void PolicyCategoryTable::GetDeleteByPolicySql(DirectoryRecordSet<CPolicyCategoryAccessor>& recordSet, LONG policy) {
  RunWithId(recordSet, u"DELETE FROM USysTable6 WHERE Field1 = ?POLICY", u"?POLICY", policy);
}

void PolicyCategoryTable::GetDeleteOneSql(DirectoryRecordSet<CPolicyCategoryAccessor>& recordSet, LONG category,
                                          LONG policy) {
  // Both ids are LONG and the category comes first in the parameter list, so swapped arguments
  // would compile and address a different link. Neither token begins the other, so the order of
  // the fills is free.
  CStringW sql = u"DELETE FROM USysTable6 WHERE Field2 = ?CATEGORY AND Field1 = ?POLICY";
  Fill(sql, u"?CATEGORY", Decimal(category));
  Fill(sql, u"?POLICY", Decimal(policy));
  RunBound(recordSet, sql);
}

void PolicyCategoryTable::GetDeleteByCuidSql(DirectoryRecordSet<CPolicyCategoryAccessor>& recordSet, LONG cuid,
                                             CColumnCrypto* crypto) {
  // `cuid` is the category number, kept encrypted in USysTable7, whereas links hold the row id;
  // the subquery translates between them. It needs the category row to exist still, so this must
  // run before that row is deleted. The links of every policy to the category go.
  CStringW sql = u"DELETE FROM USysTable6 WHERE Field2 IN (SELECT Field1 FROM USysTable7 WHERE Field2 = '?CUID')";
  RunBound(recordSet, Fill(sql, u"?CUID", EncryptedInt(crypto, cuid)));
}

// ---- Terms --------------------------------------------------------------------

void TermsTable::GetDeleteByCategorySql(DirectoryRecordSet<CTermsAccessor>& recordSet, LONG category) {
  // The token says group, but the value is the category's row id, which terms keep in Field3.
  RunWithId(recordSet, u"DELETE FROM USysTable8 WHERE Field3 = ?GROUPID", u"?GROUPID", category);
}

void TermsTable::InsertRow(DirectoryRecordSet<CTermsAccessor>& recordSet) {
  const CStringW term = ColumnText(recordSet.m_term.value);
  // The category is given by its row id, the same value GetDeleteByCategorySql matches, and not by
  // its encrypted number.
  RunBound(recordSet,
           CStringW(u"INSERT INTO USysTable8 (Field2,Field3) VALUES(?,") + Decimal(recordSet.m_idCategory.value) + u")",
           {term});
}

}  // namespace Qub::Schema
