// Traffic and time limits of the policies, and the traffic sums of a user.
#include "schema/engine_accessors.h"
#include "schema/policy_info_accessors.h"
#include "schema/statement_text.h"

using Qub::Schema::ColumnText;
using Qub::Schema::Decimal;
using Qub::Schema::EncryptedInt;
using Qub::Schema::Fill;
using Qub::Schema::OpenWithTexts;
using Qub::Schema::RunBound;
using Qub::Schema::RunCopyFromBase;

namespace {

// Takes its own copy of the statement because Fill writes the policy id into it. Nothing is left
// to bind, so RunBound gets only the finished text: for policy 12 the traffic delete reads "DELETE
// FROM USysTable28 WHERE Field2=12".
template <class T>
void DeleteByPolicy(Qub::OLEDB::IOLEDBRecordSet<T>& recordSet, CStringW sql, LONG policy) {
  RunBound(recordSet, Fill(sql, u"?POLICY", Decimal(policy)));
}

}  // namespace

CStringW& CTrafficLimitAccessor::GetSelectByPolicyAndTypeSql(CStringW& result, LONG policy, LONG kind,
                                                             CColumnCrypto* crypto) {
  // Field2 holds a plain number and stands bare, while Field3 holds cipher text and needs the
  // quotes. The type is found by comparing cipher texts, which works because the column cipher
  // gives equal text for equal input under one key.
  result = u"SELECT Field1,Field2,Field3,Field4,Field5 FROM USysTable28 WHERE Field2=?POLICY_ID AND Field3='?TYPE'";
  Fill(result, u"?POLICY_ID", Decimal(policy));
  return Fill(result, u"?TYPE", EncryptedInt(crypto, kind));
}

// The encrypted columns pass from row to row inside the database, so no cipher context is needed.
// Field1 is in neither list, so the base row's value is not carried over.
void CTrafficLimitAccessor::GetCopyFromBasePolicySql(Qub::OLEDB::IOLEDBRecordSet<CTrafficLimitAccessor>& recordSet,
                                                     LONG newPolicy, LONG basePolicy) {
  RunCopyFromBase(recordSet,
               u"INSERT INTO USysTable28 (Field2,Field3,Field4,Field5) SELECT "
               u"?IDPOLICY,USysTable28.Field3,USysTable28.Field4,USysTable28.Field5 FROM USysTable28 WHERE "
               u"(USysTable28.Field2=?IDBASEPOLICY)",
               newPolicy, basePolicy);
}

void CTrafficLimitAccessor::GetDeleteByPolicySql(Qub::OLEDB::IOLEDBRecordSet<CTrafficLimitAccessor>& recordSet,
                                                 LONG policy) {
  DeleteByPolicy(recordSet, u"DELETE FROM USysTable28 WHERE Field2=?POLICY", policy);
}

// The texts in braces fill the question marks in order: Field3, Field4, Field5. Column status is
// not looked at, so the caller must set the policy id and all three values first.
void CTrafficLimitAccessor::InsertRow(Qub::OLEDB::IOLEDBRecordSet<CTrafficLimitAccessor>& recordSet) {
  const CStringW kind = ColumnText(recordSet.m_kind.value);
  const CStringW in = ColumnText(recordSet.m_limitIn.value);
  const CStringW out = ColumnText(recordSet.m_limitOut.value);
  RunBound(recordSet,
           CStringW(u"INSERT INTO USysTable28 (Field2,Field3,Field4,Field5) VALUES(") +
               Decimal(recordSet.m_idPolicy.value) + u",?,?,?)",
           {kind, in, out});
}

void CTimeLimitAccessor::GetCopyFromBasePolicySql(Qub::OLEDB::IOLEDBRecordSet<CTimeLimitAccessor>& recordSet,
                                                  LONG newPolicy, LONG basePolicy) {
  RunCopyFromBase(recordSet,
               u"INSERT INTO USysTable30 (Field2,Field3,Field4) SELECT ?IDPOLICY,USysTable30.Field3,USysTable30.Field4 "
               u"FROM USysTable30 WHERE (USysTable30.Field2=?IDBASEPOLICY)",
               newPolicy, basePolicy);
}

void CTimeLimitAccessor::GetDeleteByPolicySql(Qub::OLEDB::IOLEDBRecordSet<CTimeLimitAccessor>& recordSet,
                                              LONG policy) {
  DeleteByPolicy(recordSet, u"DELETE FROM USysTable30 WHERE Field2=?POLICY", policy);
}

// m_second is the policy id that the delete above compares with Field2, so it goes in as a
// decimal; the other two are bound.
void CTimeLimitAccessor::InsertRow(Qub::OLEDB::IOLEDBRecordSet<CTimeLimitAccessor>& recordSet) {
  const CStringW kind = ColumnText(recordSet.m_third.value);
  const CStringW value = ColumnText(recordSet.m_fourth.value);
  RunBound(recordSet,
           CStringW(u"INSERT INTO USysTable30 (Field2,Field3,Field4) VALUES(") + Decimal(recordSet.m_second.value) +
               u",?,?)",
           {kind, value});
}

// The user text is bound as it comes, so the caller must supply it in the form the statement
// compares with.
void CLogSumTrafficUserAccessor::OpenForUser(Qub::OLEDB::IOLEDBRecordSet<CLogSumTrafficUserAccessor>& recordSet,
                                             const CStringW& statement, const CStringW& user) {
  OpenWithTexts(recordSet, statement, {user});
}
