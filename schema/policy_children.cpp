/*
 * Builds and runs the SQL for the rows that belong to a policy (process and device rules, work
 * times, Windows switches, extension and port links) and for the catalogues and schedule beside
 * them. The select methods only return text, while the copy, delete and insert methods run their
 * statement at once on the caller's record set, even where the name ends in Sql. Setters encrypt a
 * value into a column in memory with the record set's own cipher context, so they must come before
 * the insert or update that stores it. Row ids are written into the text as decimals; inserted
 * cipher texts are bound to question marks.
 */
#include "schema/policy_children.h"

#include <algorithm>

#include "schema/cipher_literal.h"
#include "schema/encrypted_columns.h"
#include "schema/engine_accessors.h"
#include "schema/policy_info_accessors.h"
#include "schema/statement_text.h"
#include "schema/url_lists.h"
#include "support/shared_record_sets.h"

using Qub::Schema::ColumnText;
using Qub::Schema::Decimal;
using Qub::Schema::EncryptedGuid;
using Qub::Schema::EncryptedText;
using Qub::Schema::Fill;
using Qub::Schema::RunBound;
using Qub::Schema::RunCopyFromBase;
using Qub::Schema::SetEncryptedInt;

namespace {

// Removes a single link: both the linked row's id and the policy id must match, so other policies
// keep theirs. The item token is a parameter because each table's statement names it differently.
// For extension 7 of policy 3 the text becomes "DELETE FROM USysTable21 WHERE Field2=7 AND
// Field1=3".
template <class T>
void DeleteOne(Qub::OLEDB::IOLEDBRecordSet<T>& recordSet, CStringW sql, std::u16string_view itemToken, LONG item,
               LONG policy) {
  Fill(sql, itemToken, Decimal(item));
  Fill(sql, u"?POLICY", Decimal(policy));
  RunBound(recordSet, sql);
}

// The process and device rules differ only in their table.
template <class T>
void InsertRule(Qub::OLEDB::IOLEDBRecordSet<T>& recordSet, const char16_t* table) {
  // The table name has to be part of the text, since SQL cannot bind one; the callers here pass
  // only literals. The name is bound to Field3 and the access to Field4, so the order in braces
  // must follow the column list.
  const CStringW name = ColumnText(recordSet.m_name.value);
  const CStringW access = ColumnText(recordSet.m_access.value);
  RunBound(recordSet,
           CStringW(u"INSERT INTO ") + table + u" (Field2,Field3,Field4) VALUES(" +
               Decimal(recordSet.m_idPolicy.value) + u",?,?)",
           {name, access});
}

// Finds the rules by the plain policy id, so no cipher context is needed. For table USysTable34
// and policy 5 the text ends in "FROM USysTable34 WHERE Field2=5".
CStringW SelectRulesByPolicy(const char16_t* table, LONG policy) {
  CStringW sql = CStringW(u"SELECT Field1,Field2,Field3,Field4 FROM ") + table + u" WHERE Field2=?IDPOLICY";
  return Fill(sql, u"?IDPOLICY", Decimal(policy));
}

// The rules of the policy named by its encrypted GUID: "?T" is the table.
CStringW RulesByPolicyGuid(const char16_t* table, const GUID& policyGuid, CColumnCrypto* crypto) {
  // The text starts right after FROM, so the same condition serves both the row count and the
  // select. The GUID is compared as cipher text, so `crypto` must hold the key that the policy row
  // was written with; under another key no row matches.
  CStringW sql = u"?T,USysTable4 WHERE (?T.Field2=USysTable4.Field1) AND (USysTable4.Field18='?GUIDPOLICY')";
  Fill(sql, u"?T", table);
  return Fill(sql, u"?GUIDPOLICY", Qub::Schema::EncryptedGuid(crypto, policyGuid));
}

// The columns carry their table name because USysTable4 is joined in and has fields of the same
// names. The tail comes back already filled, so only this head needs its "?T" replaced here.
CStringW SelectRulesByPolicyGuid(const char16_t* table, const GUID& policyGuid, CColumnCrypto* crypto) {
  CStringW sql = u"SELECT ?T.Field1,?T.Field2,?T.Field3,?T.Field4 FROM ";
  Fill(sql, u"?T", table);
  return sql + RulesByPolicyGuid(table, policyGuid, crypto);
}

// Fills in the table at all five places and leaves ?IDPOLICY and ?IDBASEPOLICY for
// RunCopyFromBase, which is given the two ids. Neither of those tokens begins with "?T", so this
// step cannot damage them.
CStringW CopyRules(const char16_t* table) {
  CStringW sql =
      u"INSERT INTO ?T (Field2,Field3,Field4) SELECT ?IDPOLICY,?T.Field3,?T.Field4 FROM ?T WHERE (?T.Field2=?IDBASEPOLICY)";
  return Fill(sql, u"?T", table);
}

}  // namespace

// ---- Process and device rules -----------------------------------------------

CStringW CProcessesAccessor::GetSelectByPolicySql(LONG policy) { return SelectRulesByPolicy(u"USysTable34", policy); }

CStringW CProcessesAccessor::GetSelectByPolicyGuidSql(const GUID& policyGuid, CColumnCrypto* crypto) {
  return SelectRulesByPolicyGuid(u"USysTable34", policyGuid, crypto);
}

// Counts with the same condition that GetSelectByPolicyGuidSql uses, so the two agree as long as
// the tables do not change in between. A GUID that no policy has gives 0.
LONG CProcessesAccessor::GetCountByPolicyGuid(const GUID& policyGuid, Qub::OLEDB::OLEDBSession& session,
                                              CColumnCrypto* crypto) {
  return GetRowCount(session, RulesByPolicyGuid(u"USysTable34", policyGuid, crypto));
}

// The rules are copied inside the database with their cipher text unchanged. Rules that the new
// policy already has are not removed first; a caller who wants an exact copy deletes them
// beforehand.
void CProcessesAccessor::GetCopyFromBasePolicySql(Qub::OLEDB::IOLEDBRecordSet<CProcessesAccessor>& recordSet,
                                                  LONG newPolicy, LONG basePolicy) {
  RunCopyFromBase(recordSet, CopyRules(u"USysTable34"), newPolicy, basePolicy);
}

void CProcessesAccessor::DeleteByPolicy(Qub::OLEDB::IOLEDBRecordSet<CProcessesAccessor>& recordSet, LONG policy) {
  RunBound(recordSet, CStringW(u"DELETE FROM USysTable34 WHERE Field2=") + Decimal(policy));
}

// Needs m_idPolicy, m_name and m_access set beforehand; their values are stored whatever their
// status says.
void CProcessesAccessor::InsertRow(Qub::OLEDB::IOLEDBRecordSet<CProcessesAccessor>& recordSet) {
  InsertRule(recordSet, u"USysTable34");
}

// Device rules have the same four columns in USysTable35 as process rules have in USysTable34, so
// both go through the same helpers: a change to a helper's statement affects both tables.
CStringW CDevicesAccessor::GetSelectByPolicySql(LONG policy) { return SelectRulesByPolicy(u"USysTable35", policy); }

CStringW CDevicesAccessor::GetSelectByPolicyGuidSql(const GUID& policyGuid, CColumnCrypto* crypto) {
  return SelectRulesByPolicyGuid(u"USysTable35", policyGuid, crypto);
}

LONG CDevicesAccessor::GetCountByPolicyGuid(const GUID& policyGuid, Qub::OLEDB::OLEDBSession& session,
                                            CColumnCrypto* crypto) {
  return GetRowCount(session, RulesByPolicyGuid(u"USysTable35", policyGuid, crypto));
}

void CDevicesAccessor::GetCopyFromBasePolicySql(Qub::OLEDB::IOLEDBRecordSet<CDevicesAccessor>& recordSet,
                                                LONG newPolicy, LONG basePolicy) {
  RunCopyFromBase(recordSet, CopyRules(u"USysTable35"), newPolicy, basePolicy);
}

void CDevicesAccessor::DeleteByPolicy(Qub::OLEDB::IOLEDBRecordSet<CDevicesAccessor>& recordSet, LONG policy) {
  RunBound(recordSet, CStringW(u"DELETE FROM USysTable35 WHERE Field2=") + Decimal(policy));
}

void CDevicesAccessor::InsertRow(Qub::OLEDB::IOLEDBRecordSet<CDevicesAccessor>& recordSet) {
  InsertRule(recordSet, u"USysTable35");
}

// ---- Work times ---------------------------------------------------------------

void CWorkTimesAccessor::GetCopyFromBasePolicySql(Qub::OLEDB::IOLEDBRecordSet<CWorkTimesAccessor>& recordSet,
                                                  LONG newPolicy, LONG basePolicy) {
  // The insert list and the select list pair up by position, with the new policy id in the place
  // of Field2. A column added to one list must be added at the same place in the other.
  RunCopyFromBase(recordSet,
               u"INSERT INTO USysTable2 (Field2,Field3,Field4,Field5) SELECT "
               u"?IDPOLICY,USysTable2.Field3,USysTable2.Field4,USysTable2.Field5 FROM USysTable2 WHERE "
               u"(USysTable2.Field2=?IDBASEPOLICY)",
               newPolicy, basePolicy);
}

// Runs the delete instead of returning its text, and removes all work times of the policy, not a
// single interval.
void CWorkTimesAccessor::GetDeleteByPolicySql(Qub::OLEDB::IOLEDBRecordSet<CWorkTimesAccessor>& recordSet,
                                              LONG policy) {
  CStringW sql = u"DELETE FROM USysTable2 WHERE Field2=?POLICY";
  RunBound(recordSet, Fill(sql, u"?POLICY", Decimal(policy)));
}

void CWorkTimesAccessor::InsertRow(Qub::OLEDB::IOLEDBRecordSet<CWorkTimesAccessor>& recordSet) {
  const CStringW from = ColumnText(recordSet.m_timeFrom.value);
  const CStringW to = ColumnText(recordSet.m_timeTo.value);
  const CStringW day = ColumnText(recordSet.m_dayOfWeek.value);
  // The column list is not in numeric order: Field4 and Field5 take the start and end, and Field3,
  // the day, comes last. The texts in braces follow that order, so reordering one list alone would
  // store the day as a time.
  RunBound(recordSet,
           CStringW(u"INSERT INTO USysTable2 (Field2,Field4,Field5,Field3) VALUES(") +
               Decimal(recordSet.m_idPolicy.value) + u",?,?,?)",
           {from, to, day});
}

// Passes the table and condition that follow FROM, as the rule counts do. A policy without work
// times gives 0.
LONG CWorkTimesAccessor::CountByPolicy(Qub::OLEDB::OLEDBSession& session, LONG policy) {
  return GetRowCount(session, CStringW(u"USysTable2 WHERE Field2=") + Decimal(policy));
}

// Fills the record for one interval but writes nothing to the database; InsertRow does that. The
// policy id stays a plain integer, while both times and the day are encrypted with the record
// set's cipher context. No check is made that timeFrom comes before timeTo. The record set is
// returned so that calls can be chained.
Qub::OLEDB::IOLEDBRecordSet<CWorkTimesAccessor>& CWorkTimesAccessor::SetWorkTime(
    Qub::OLEDB::IOLEDBRecordSet<CWorkTimesAccessor>& recordSet, LONG policy, LONG timeFrom, LONG timeTo,
    LONG dayOfWeek) {
  recordSet.m_idPolicy.value = policy;
  recordSet.m_idPolicy.status = DBSTATUS_S_OK;
  recordSet.m_idPolicy.length = 0;
  SetEncryptedInt(recordSet.m_pCrypto, timeFrom, recordSet.m_timeFrom);
  SetEncryptedInt(recordSet.m_pCrypto, timeTo, recordSet.m_timeTo);
  SetEncryptedInt(recordSet.m_pCrypto, dayOfWeek, recordSet.m_dayOfWeek);
  return recordSet;
}

namespace Qub::Schema {

// ---- Windows switches ---------------------------------------------------------

CStringW SystemPolicyTable::GetSelectByPolicySql(LONG policy) {
  CStringW sql = u"SELECT Field1,Field2,Field3,Field4,Field5,Field6,Field7,Field8 FROM USysTable33 WHERE Field2=?IDPOLICY";
  return Fill(sql, u"?IDPOLICY", Decimal(policy));
}

// Joins USysTable4 only to turn the encrypted GUID into the policy's row id; the result holds
// columns of USysTable33 alone, in the order of the accessor's column map.
CStringW SystemPolicyTable::GetSelectByPolicyGuidSql(const GUID& policyGuid, CColumnCrypto* crypto) {
  CStringW sql =
      u"SELECT USysTable33.Field1,USysTable33.Field2,USysTable33.Field3,USysTable33.Field4,USysTable33.Field5,"
      u"USysTable33.Field6,USysTable33.Field7,USysTable33.Field8 FROM USysTable33,USysTable4 WHERE "
      u"(USysTable33.Field2=USysTable4.Field1) AND (USysTable4.Field18='?GUIDPOLICY')";
  return Fill(sql, u"?GUIDPOLICY", EncryptedGuid(crypto, policyGuid));
}

// The "?USID" token comes from the appended subquery, as the select itself has none, so Fill must
// run after the two are joined. The SID goes in as cipher text.
CStringW SystemPolicyTable::GetSelectByUserSql(const CStringW& sid, CColumnCrypto* crypto) {
  CStringW sql =
      CStringW(u"SELECT USysTable33.Field1,USysTable33.Field2,USysTable33.Field3,USysTable33.Field4,"
               u"USysTable33.Field5,USysTable33.Field6,USysTable33.Field7,USysTable33.Field8 FROM USysTable33 "
               u"WHERE USysTable33.Field2 IN ") +
      Qub::Schema::kUserPolicySubquery;
  return Fill(sql, u"?USID", EncryptedText(crypto, sid));
}

// Updates only the columns whose status is not ignored, so a caller can change one switch and
// leave the others as stored. `appended` is passed along from column to column to tell whether the
// list already has an entry. At least one column must be set, since SET needs an assignment.
void SystemPolicyTable::UpdateByPolicy(RecordSet<CSystemPolicyAccessor>& recordSet, LONG policy) {
  CStringW setList;
  bool appended = false;
  if (recordSet.m_idPolicy.status != Qub::kColumnIgnored) {
    // `policy` selects the rows by their present id, while m_idPolicy is the id to store. With
    // policy 3 and m_idPolicy 8 the statement says SET Field2=8 and WHERE Field2=3, which moves
    // the row to policy 8.
    setList += CStringW(u"Field2=") + Decimal(recordSet.m_idPolicy.value);
    appended = true;
  }
  AppendCipherSetClause<45>(setList, recordSet.m_taskManager, u"Field3", appended);
  AppendCipherSetClause<45>(setList, recordSet.m_registryEditor, u"Field4", appended);
  AppendCipherSetClause<45>(setList, recordSet.m_controlPanel, u"Field5", appended);
  AppendCipherSetClause<45>(setList, recordSet.m_runProgram, u"Field6", appended);
  AppendCipherSetClause<45>(setList, recordSet.m_startSearch, u"Field7", appended);
  AppendCipherSetClause<45>(setList, recordSet.m_network, u"Field8", appended);
  RunBound(recordSet, CStringW(u"UPDATE USysTable33 SET ") + setList + u" WHERE Field2=" + Decimal(policy));
}

void SystemPolicyTable::GetCopyFromBasePolicySql(RecordSet<CSystemPolicyAccessor>& recordSet, LONG newPolicy,
                                                 LONG basePolicy) {
  RunCopyFromBase(recordSet,
               u"INSERT INTO USysTable33 (Field2,Field3,Field4,Field5,Field6,Field7,Field8) SELECT "
               u"?IDPOLICY,USysTable33.Field3,USysTable33.Field4,USysTable33.Field5,USysTable33.Field6,USysTable33."
               u"Field7,USysTable33.Field8 FROM USysTable33 WHERE (USysTable33.Field2=?IDBASEPOLICY)",
               newPolicy, basePolicy);
}

void SystemPolicyTable::DeleteByPolicy(RecordSet<CSystemPolicyAccessor>& recordSet, LONG policy) {
  RunBound(recordSet, CStringW(u"DELETE FROM USysTable33 WHERE Field2=") + Decimal(policy));
}

// Writes all six switches, unlike UpdateByPolicy, which skips ignored ones. Each must therefore
// hold cipher text beforehand; SetDefaults gives them a starting value.
void SystemPolicyTable::InsertRow(RecordSet<CSystemPolicyAccessor>& recordSet) {
  const CStringW taskManager = ColumnText(recordSet.m_taskManager.value);
  const CStringW registryEditor = ColumnText(recordSet.m_registryEditor.value);
  const CStringW controlPanel = ColumnText(recordSet.m_controlPanel.value);
  const CStringW runProgram = ColumnText(recordSet.m_runProgram.value);
  const CStringW startSearch = ColumnText(recordSet.m_startSearch.value);
  const CStringW network = ColumnText(recordSet.m_network.value);
  RunBound(recordSet,
           CStringW(u"INSERT INTO USysTable33 (Field2,Field3,Field4,Field5,Field6,Field7,Field8) VALUES(") +
               Decimal(recordSet.m_idPolicy.value) + u",?,?,?,?,?,?)",
           {taskManager, registryEditor, controlPanel, runProgram, startSearch, network});
}

// Like the five setters after it, changes only its own column in memory and returns the record set
// for chaining. The value is encrypted as given; 0 means that the restriction is off.
RecordSet<CSystemPolicyAccessor>& SystemPolicyTable::SetBlockTaskManager(RecordSet<CSystemPolicyAccessor>& recordSet,
                                                                         LONG value) {
  SetEncryptedInt(recordSet.m_pCrypto, value, recordSet.m_taskManager);
  return recordSet;
}
RecordSet<CSystemPolicyAccessor>& SystemPolicyTable::SetBlockRegistryEditor(
    RecordSet<CSystemPolicyAccessor>& recordSet, LONG value) {
  SetEncryptedInt(recordSet.m_pCrypto, value, recordSet.m_registryEditor);
  return recordSet;
}
RecordSet<CSystemPolicyAccessor>& SystemPolicyTable::SetBlockControlPanel(RecordSet<CSystemPolicyAccessor>& recordSet,
                                                                          LONG value) {
  SetEncryptedInt(recordSet.m_pCrypto, value, recordSet.m_controlPanel);
  return recordSet;
}
RecordSet<CSystemPolicyAccessor>& SystemPolicyTable::SetBlockRunProgram(RecordSet<CSystemPolicyAccessor>& recordSet,
                                                                        LONG value) {
  SetEncryptedInt(recordSet.m_pCrypto, value, recordSet.m_runProgram);
  return recordSet;
}
RecordSet<CSystemPolicyAccessor>& SystemPolicyTable::SetBlockStartSearch(RecordSet<CSystemPolicyAccessor>& recordSet,
                                                                         LONG value) {
  SetEncryptedInt(recordSet.m_pCrypto, value, recordSet.m_startSearch);
  return recordSet;
}
RecordSet<CSystemPolicyAccessor>& SystemPolicyTable::SetBlockNetwork(RecordSet<CSystemPolicyAccessor>& recordSet,
                                                                     LONG value) {
  SetEncryptedInt(recordSet.m_pCrypto, value, recordSet.m_network);
  return recordSet;
}

// Stores an encrypted 0 in each switch rather than leaving it empty, so that readers find a number
// to decrypt. The policy id is not touched and must be set separately before InsertRow.
void SystemPolicyTable::SetDefaults(RecordSet<CSystemPolicyAccessor>& recordSet) {
  SetBlockTaskManager(recordSet, 0);
  SetBlockRegistryEditor(recordSet, 0);
  SetBlockControlPanel(recordSet, 0);
  SetBlockRunProgram(recordSet, 0);
  SetBlockStartSearch(recordSet, 0);
  SetBlockNetwork(recordSet, 0);
}

// ---- File-type rules and links ------------------------------------------------

CStringW FileTypesInPolicyTable::GetSelectByPolicyAndTypeSql(LONG policy, LONG fileType) {
  // Both conditions compare plain ids, so this lookup needs no cipher context; only the rule in
  // Field3 comes back encrypted.
  CStringW sql = u"SELECT Field1,Field2,Field3 FROM USysTable31 WHERE Field1=?POLICY AND Field2=?FILE_TYPE";
  Fill(sql, u"?POLICY", Decimal(policy));
  return Fill(sql, u"?FILE_TYPE", Decimal(fileType));
}

// In the link tables the policy id is Field1, not Field2 as in the rule tables, so the new id
// takes the first place and the linked row's id is copied. The extensions themselves are shared,
// not duplicated.
void PolicyExtensionTable::GetCopyFromBasePolicySql(RecordSet<CPolicyExtensionAccessor>& recordSet, LONG newPolicy,
                                                    LONG basePolicy) {
  RunCopyFromBase(recordSet,
               u"INSERT INTO USysTable21 (Field1,Field2) SELECT ?IDPOLICY,USysTable21.Field2 FROM USysTable21 WHERE "
               u"(USysTable21.Field1=?IDBASEPOLICY)",
               newPolicy, basePolicy);
}

void PolicyExtensionTable::GetDeleteByPolicySql(RecordSet<CPolicyExtensionAccessor>& recordSet, LONG policy) {
  CStringW sql = u"DELETE FROM USysTable21 WHERE Field1=?POLICY";
  RunBound(recordSet, Fill(sql, u"?POLICY", Decimal(policy)));
}

void PolicyExtensionTable::GetDeleteOneSql(RecordSet<CPolicyExtensionAccessor>& recordSet, LONG extension,
                                           LONG policy) {
  DeleteOne(recordSet, u"DELETE FROM USysTable21 WHERE Field2=?EXTENSION AND Field1=?POLICY", u"?EXTENSION",
            extension, policy);
}

// Only the links are copied, so both policies then refer to the same rows of the port catalogue.
void PolicyPortsTable::GetCopyFromBasePolicySql(RecordSet<CPolicyPortsAccessor>& recordSet, LONG newPolicy,
                                                LONG basePolicy) {
  RunCopyFromBase(recordSet,
               u"INSERT INTO USysTable23 (Field1,Field2) SELECT ?IDPOLICY,USysTable23.Field2 FROM USysTable23 WHERE "
               u"(USysTable23.Field1=?IDBASEPOLICY)",
               newPolicy, basePolicy);
}

void PolicyPortsTable::GetDeleteByPolicySql(RecordSet<CPolicyPortsAccessor>& recordSet, LONG policy) {
  CStringW sql = u"DELETE FROM USysTable23 WHERE Field1=?POLICY";
  RunBound(recordSet, Fill(sql, u"?POLICY", Decimal(policy)));
}

// The port argument is compared with the linked row id in Field2, not with a port number; numbers
// are stored encrypted in USysTable22.
void PolicyPortsTable::GetDeleteOneSql(RecordSet<CPolicyPortsAccessor>& recordSet, LONG port, LONG policy) {
  DeleteOne(recordSet, u"DELETE FROM USysTable23 WHERE Field2=?PORT AND Field1=?POLICY", u"?PORT", port, policy);
}

// ---- Catalogues ---------------------------------------------------------------

void ExtensionTable::DeleteById(RecordSet<CExtensionAccessor>& recordSet, LONG id) {
  // The statement names only the catalogue table. Links from policies to this extension are
  // deleted through PolicyExtensionTable.
  RunBound(recordSet, CStringW(u"DELETE FROM USysTable20 WHERE Field1=") + Decimal(id));
}

// Only the extension text is encrypted and bound. The file type and string ids are plain numbers
// written on either side of its question mark, as Field2 and Field4.
void ExtensionTable::InsertRow(RecordSet<CExtensionAccessor>& recordSet) {
  const CStringW extension = ColumnText(recordSet.m_extension.value);
  RunBound(recordSet,
           CStringW(u"INSERT INTO USysTable20 (Field2,Field3,Field4) VALUES(") +
               Decimal(recordSet.m_idFileType.value) + u",?," + Decimal(recordSet.m_idString.value) + u")",
           {extension});
}

RecordSet<CExtensionAccessor>& ExtensionTable::SetName(RecordSet<CExtensionAccessor>& recordSet, const char16_t* name) {
  // A null name is treated as an empty one, because building a view from a null pointer is
  // undefined.
  const std::u16string_view text = name != nullptr ? std::u16string_view(name) : std::u16string_view();
  // The name is cut to kMaxName UTF-16 units before encryption, so the stored value decrypts to
  // the shortened name. A longer name is not reported to the caller.
  const int count = static_cast<int>(std::min<std::size_t>(text.size(), kMaxName));
  SetEncryptedChars<244>(recordSet.m_pCrypto, text.data(), count, recordSet.m_extension);
  return recordSet;
}

void FileTypesTable::DeleteById(RecordSet<CFileTypesAccessor>& recordSet, LONG id) {
  RunBound(recordSet, CStringW(u"DELETE FROM USysTable19 WHERE Field1=") + Decimal(id));
}

// Field2 is the plain id of the type's string, and Field3 the cipher text that SetContentType
// prepares.
void FileTypesTable::InsertRow(RecordSet<CFileTypesAccessor>& recordSet) {
  const CStringW contentType = ColumnText(recordSet.m_contentType.value);
  RunBound(recordSet,
           CStringW(u"INSERT INTO USysTable19 (Field2,Field3) VALUES(") + Decimal(recordSet.m_idString.value) + u",?)",
           {contentType});
}

RecordSet<CFileTypesAccessor>& FileTypesTable::SetContentType(RecordSet<CFileTypesAccessor>& recordSet, LONG value) {
  SetEncryptedInt(recordSet.m_pCrypto, value, recordSet.m_contentType);
  return recordSet;
}

// The port comes first in this column list, so its question mark stands before the two plain
// string ids.
void ServicePortsTable::InsertRow(RecordSet<CServicePortsAccessor>& recordSet) {
  const CStringW port = ColumnText(recordSet.m_port.value);
  RunBound(recordSet,
           CStringW(u"INSERT INTO USysTable22 (Field2,Field3,Field4) VALUES(?,") + Decimal(recordSet.m_idName.value) +
               u"," + Decimal(recordSet.m_idDescription.value) + u")",
           {port});
}

// Encrypts the number as given, without a range check, so the caller must pass a valid port.
RecordSet<CServicePortsAccessor>& ServicePortsTable::SetPort(RecordSet<CServicePortsAccessor>& recordSet, LONG port) {
  SetEncryptedInt(recordSet.m_pCrypto, port, recordSet.m_port);
  return recordSet;
}

void FilterTimesTable::InsertRow(RecordSet<CFilterTimesAccessor>& recordSet) {
  const CStringW day = ColumnText(recordSet.m_dayOfWeek.value);
  const CStringW from = ColumnText(recordSet.m_timeFrom.value);
  const CStringW to = ColumnText(recordSet.m_timeTo.value);
  // The schedule has no policy id, so all three values are bound and the text never varies. The
  // day comes first here, whereas the work times insert binds it last.
  RunBound(recordSet, u"INSERT INTO USysTable25 (Field2,Field3,Field4) VALUES(?,?,?)", {day, from, to});
}

}  // namespace Qub::Schema
