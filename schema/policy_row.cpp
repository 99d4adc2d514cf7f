/*
 * Builds and runs the statements that read, copy, insert, update and delete policy rows of
 * USysTable4, and fills the record they draw on. The setters encrypt values into the record's
 * columns in memory; InsertRow and UpdateRow then turn those columns into SQL text and run it on
 * the record's own session. Policies are found by GUID through a comparison of cipher texts, and
 * that lookup also guards the copying of a base policy. A separate routine at the end records
 * which policy is the default.
 */
#include "schema/policy_row.h"

#include "platform/oledb/error_records.h"
#include "schema/cipher_literal.h"
#include "schema/encrypted_columns.h"
#include "schema/policy_accessors.h"
#include "schema/statement_text.h"
#include "schema/strings.h"
#include "support/conversions.h"
#include "support/shared_record_sets.h"

using Qub::Schema::AppendCipherSetClause;
using Qub::Schema::CipherLiteral;
using Qub::Schema::EncryptedGuid;
using Qub::Schema::MarkEncrypted;
using Qub::Schema::SetEncryptedInt;

namespace {

// Stops a missing cipher context before it is dereferenced. The code -1 sets this case apart from
// the 0 that GetCopyFromBaseGuidSql throws when encryption itself fails.
CColumnCrypto* RequireCrypto(CColumnCrypto* crypto) {
  if (crypto == nullptr) throw Qub::ExceptionCrypto(u"Encrypt Error", -1);
  return crypto;
}

// Adds one assignment to an UPDATE, with the comma placed before it only if another assignment
// precedes it. With Field2=3, Field3 ignored and Field4=9, the text becomes "Field2=3,Field4=9".
// The caller must pass the same flag through the whole SET list.
void AppendInteger(CStringW& sql, const Qub::OLEDB::I4Column& column, const char16_t* name, bool& appended) {
  if (column.status == DBSTATUS_S_IGNORE) return;
  if (appended) sql += u',';
  sql += name;
  sql += u'=';
  sql += Qub::IntToString(column.value, 10);
  appended = true;
}

}  // namespace

// A GUID in the usual braced form has 38 characters, so the limit of 49 cuts nothing. A cut GUID
// could no longer be matched or parsed back.
CPolicyAccessor& CPolicyAccessor::SetGuid(const GUID& guid) {
  Qub::SetEncryptedStringTruncated<49>(RequireCrypto(m_pCrypto), Qub::GuidToString(guid), m_field18);
  return *this;
}

CPolicyAccessor& CPolicyAccessor::SetBaseGuid(const GUID& guid) {
  Qub::SetEncryptedStringTruncated<49>(RequireCrypto(m_pCrypto), Qub::GuidToString(guid), m_field19);
  return *this;
}

// Like the other setters, this changes only the record; the table keeps its old value until
// InsertRow or UpdateRow runs.
CPolicyAccessor& CPolicyAccessor::SetDenyBanner(LONG value) {
  SetEncryptedInt(m_pCrypto, value, m_field6);
  return *this;
}

CPolicyAccessor& CPolicyAccessor::SetAllowCookies(LONG value) {
  SetEncryptedInt(m_pCrypto, value, m_field7);
  return *this;
}

// GetCopyFromBaseGuidSql does not carry this value over: a copied policy gets an encrypted 0 here,
// whatever its base holds.
CPolicyAccessor& CPolicyAccessor::SetStandard(LONG value) {
  SetEncryptedInt(m_pCrypto, value, m_field8);
  return *this;
}

CPolicyAccessor& CPolicyAccessor::SetViewHtmlInfo(LONG value) {
  SetEncryptedInt(m_pCrypto, value, m_field10);
  return *this;
}

CPolicyAccessor& CPolicyAccessor::SetPostQuery(LONG value) {
  SetEncryptedInt(m_pCrypto, value, m_field11);
  return *this;
}

CPolicyAccessor& CPolicyAccessor::SetProcessingURL(LONG value) {
  SetEncryptedInt(m_pCrypto, value, m_field12);
  return *this;
}

CPolicyAccessor& CPolicyAccessor::SetDynamicFiltration(LONG value) {
  SetEncryptedInt(m_pCrypto, value, m_field13);
  return *this;
}

CPolicyAccessor& CPolicyAccessor::SetContentFiltering(LONG value) {
  SetEncryptedInt(m_pCrypto, value, m_field14);
  return *this;
}

CPolicyAccessor& CPolicyAccessor::SetStealthMode(LONG value) {
  SetEncryptedInt(m_pCrypto, value, m_field17);
  return *this;
}

// Longer text is cut at the limit without an error, so a caller that must keep all of it has to
// check the length first.
CPolicyAccessor& CPolicyAccessor::SetTextOnBlockPage(const CStringW& text) {
  Qub::SetEncryptedStringTruncated<kMaxTextOnBlockPage>(RequireCrypto(m_pCrypto), text, m_field15);
  return *this;
}

CPolicyAccessor& CPolicyAccessor::SetUrlRedirect(const CStringW& text) {
  Qub::SetEncryptedStringTruncated<kMaxUrlRedirect>(RequireCrypto(m_pCrypto), text, m_field16);
  return *this;
}

// The value is encrypted as a 2-byte integer, unlike the LONG switches, so it must be read back as
// a short too.
CPolicyAccessor& CPolicyAccessor::SetStandbyMode(SHORT value) {
  MarkEncrypted(m_field20, RequireCrypto(m_pCrypto)->EncryptShort(&value, m_field20.value, sizeof m_field20.value));
  return *this;
}

// DATE is a double that counts days, so half a day is 0.5; it can go to EncryptDouble without
// conversion.
CPolicyAccessor& CPolicyAccessor::SetStandbyTime(DATE value) {
  MarkEncrypted(m_field21, RequireCrypto(m_pCrypto)->EncryptDouble(&value, m_field21.value, sizeof m_field21.value));
  return *this;
}

// Field18 is compared as cipher text, so a row is found only if encrypting guid yields exactly the
// text stored there.
CStringW CPolicyAccessor::GetSelectByGuidSql(const GUID& guid, CColumnCrypto* crypto) {
  CStringW sql =
      u"SELECT Field1,Field2,Field3,Field4,Field5,Field6,Field7,Field8,Field9,Field10,Field11,Field12,Field13,Field14,"
      u"Field15,Field16,Field17,Field18,Field19,Field20,Field21 FROM USysTable4 WHERE Field18='?GUID'";
  sql.Replace(u"?GUID", EncryptedGuid(crypto, guid));
  return sql;
}

// Runs the DELETE at once and returns no text. It touches only USysTable4; rows of the child
// tables that carry this policy id need their own deletes. An id without a row deletes nothing and
// raises no error.
void CPolicyAccessor::GetDeleteSql(LONG id) {
  CStringW sql = u"DELETE FROM USysTable4 WHERE Field1 = ?POLICY";
  sql.Replace(u"?POLICY", Qub::IntToString(id, 10));
  Open(sql.c_str(), false);
}

// Copies the base row inside the database with INSERT ... SELECT, replacing the name and
// description ids, Field8 and both GUIDs. The columns of this record are not used, only its cipher
// context and session.
void CPolicyAccessor::GetCopyFromBaseGuidSql(const GUID& newGuid, const GUID& baseGuid,
                                             Qub::OLEDB::OLEDBSession& session) {
  CColumnCrypto* crypto = RequireCrypto(m_pCrypto);
  // The base row is looked up first: a copy of nothing must not leave its
  // two new strings behind.
  if (GetPolicyIdByGuid(baseGuid, session, crypto) == 0) {
    // The description is set before the throw so that it is already in place when the exception is
    // raised.
    platform::oledb::SetProviderError(E_INVALIDARG,
                                      u"No policy has the base GUID " + std::u16string(Qub::GuidToString(baseGuid)));
    throw Qub::OLEDB::ExceptionDB(E_INVALIDARG);
  }
  // The copy gets its own string ids instead of the base's Field4 and Field5, so changing its name
  // or description does not alter the base policy's texts.
  const LONG nameId = AddString(u"[indefinite]", session, crypto);
  const LONG descId = AddString(u"[indefinite]", session, crypto);

  CStringW sql =
      u"INSERT INTO USysTable4 "
      u"(Field2,Field3,Field4,Field5,Field6,Field7,Field8,Field9,Field10,Field11,Field12,Field13,Field14,Field15,"
      u"Field16,Field17,Field18,Field19,Field20,Field21) SELECT "
      u"USysTable4.Field2,USysTable4.Field3,?IDSTRINGNAME,?IDSTRINGDESC,USysTable4.Field6,USysTable4.Field7,"
      u"'?STANDARD',USysTable4.Field9,USysTable4.Field10,USysTable4.Field11,USysTable4.Field12,USysTable4.Field13,"
      u"USysTable4.Field14,USysTable4.Field15,USysTable4.Field16,USysTable4.Field17,'?GUID', "
      u"'?BASEGUID',USysTable4.Field20,USysTable4.Field21 FROM USysTable4 WHERE (((USysTable4.Field18)='?BASEGUID'))";
  char standard[45] = {};
  const LONG zero = 0;
  if (crypto->EncryptInt(&zero, standard, sizeof standard) <= 0) throw Qub::ExceptionCrypto(u"Encrypt Error", 0);
  sql.Replace(u"?IDSTRINGNAME", Qub::IntToString(nameId, 10));
  sql.Replace(u"?IDSTRINGDESC", Qub::IntToString(descId, 10));
  sql.Replace(u"?STANDARD", CipherLiteral(standard));
  sql.Replace(u"?GUID", EncryptedGuid(crypto, newGuid));
  // This fills two places: the new row's Field19, which records the policy it came from, and the
  // WHERE clause that selects the base row.
  sql.Replace(u"?BASEGUID", EncryptedGuid(crypto, baseGuid));
  Open(sql.c_str(), false);
}

// Pastes all twenty values without looking at their status, so every column must hold its intended
// value, even one that an update would skip. Field1 is left out and thus comes from the database.
// The arguments must stay in the order of the column list.
CStringW CPolicyAccessor::GetInsertSql() const {
  CStringW sql;
  sql.Format(
      "INSERT INTO USysTable4 "
      "(Field2,Field3,Field4,Field5,Field6,Field7,Field8,Field9,Field10,Field11,Field12,Field13,Field14,Field15,"
      "Field16,Field17,Field18,Field19,Field20,Field21) "
      "VALUES('%d','%d','%d','%d','%s','%s','%s','%d','%s','%s','%s','%s','%s','%s','%s','%s','%s','%s','%s','%s')",
      m_field2.value, m_field3.value, m_field4.value, m_field5.value, CipherLiteral(m_field6.value),
      CipherLiteral(m_field7.value), CipherLiteral(m_field8.value), m_field9.value, CipherLiteral(m_field10.value),
      CipherLiteral(m_field11.value), CipherLiteral(m_field12.value), CipherLiteral(m_field13.value),
      CipherLiteral(m_field14.value), CipherLiteral(m_field15.value), CipherLiteral(m_field16.value),
      CipherLiteral(m_field17.value), CipherLiteral(m_field18.value), CipherLiteral(m_field19.value),
      CipherLiteral(m_field20.value), CipherLiteral(m_field21.value));
  return sql;
}

void CPolicyAccessor::InsertRow() {
  const CStringW sql = GetInsertSql();
  Open(sql.c_str(), false);
}

// Writes only the columns not marked DBSTATUS_S_IGNORE, so a caller can change one value and leave
// the rest alone. With only Field3 set to 7 and id 5, the assignment is "Field3=7" for the row
// with Field1=5. At least one column must be set, since an empty SET list is not valid SQL.
CStringW CPolicyAccessor::GetUpdateSql(LONG id) const {
  CStringW sql = u"UPDATE USysTable4 SET ";
  bool appended = false;
  AppendInteger(sql, m_field2, u"Field2", appended);
  AppendInteger(sql, m_field3, u"Field3", appended);
  AppendInteger(sql, m_field4, u"Field4", appended);
  AppendInteger(sql, m_field5, u"Field5", appended);
  AppendCipherSetClause<45>(sql, m_field6, u"Field6", appended);
  AppendCipherSetClause<45>(sql, m_field7, u"Field7", appended);
  AppendCipherSetClause<45>(sql, m_field8, u"Field8", appended);
  AppendInteger(sql, m_field9, u"Field9", appended);
  AppendCipherSetClause<45>(sql, m_field10, u"Field10", appended);
  AppendCipherSetClause<45>(sql, m_field11, u"Field11", appended);
  AppendCipherSetClause<45>(sql, m_field12, u"Field12", appended);
  AppendCipherSetClause<45>(sql, m_field13, u"Field13", appended);
  AppendCipherSetClause<45>(sql, m_field14, u"Field14", appended);
  AppendCipherSetClause<6593>(sql, m_field15, u"Field15", appended);
  AppendCipherSetClause<1677>(sql, m_field16, u"Field16", appended);
  AppendCipherSetClause<45>(sql, m_field17, u"Field17", appended);
  AppendCipherSetClause<199>(sql, m_field18, u"Field18", appended);
  AppendCipherSetClause<199>(sql, m_field19, u"Field19", appended);
  AppendCipherSetClause<42>(sql, m_field20, u"Field20", appended);
  AppendCipherSetClause<52>(sql, m_field21, u"Field21", appended);
  sql += u" WHERE Field1=";
  sql += Qub::IntToString(id, 10);
  return sql;
}

void CPolicyAccessor::UpdateRow(LONG id) {
  const CStringW sql = GetUpdateSql(id);
  Open(sql.c_str(), false);
}

CStringW GetPolicyIdSelectByGuidSql(const GUID& guid, CColumnCrypto* crypto) {
  return CPolicyIDAccessor::GetSelectByGuidSql(guid, crypto);
}

// Returns 0 when no row matches, which callers take as "no such policy". The lookup uses a record
// set of its own, so one the caller has open on another statement is not disturbed.
LONG GetPolicyIdByGuid(const GUID& guid, Qub::OLEDB::OLEDBSession& session, CColumnCrypto* crypto) {
  const CStringW sql = GetPolicyIdSelectByGuidSql(guid, crypto);
  Qub::OLEDB::OLEDBRecordSet<CPolicyIDAccessor> policy(session, sql.c_str());
  return policy.MoveFirst() ? policy.m_id.value : 0;
}

// Text that does not parse as a braced GUID gives GUID_NULL instead of an error. The second
// assignment discards whatever a failed parse may have left in guid.
GUID CPolicyGUIDAccessor::GetGuid() {
  CStringW text;
  RequireCrypto(m_pCrypto)->DecryptStr(text, m_value.value);
  GUID guid = GUID_NULL;
  if (FAILED(IIDFromString(text.c_str(), &guid))) guid = GUID_NULL;
  return guid;
}

// Updates the first row of the default-policy table, or inserts one if the table is empty, so
// repeated calls do not add rows. It does not check that the policy exists.
void SetDefaultPolicy(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto, LONG policy) {
  OLEDBCryptoRecordTable<CDefaultPolicyAccessor> row(session, &crypto);
  row.OpenDefault();
  const bool exists = row.MoveFirst();
  // Set after MoveFirst, because fetching a row would overwrite the new id with the stored one.
  row.m_id = {policy, DBSTATUS_S_OK, 0};
  if (exists) {
    row.UpdateRow();
  } else {
    row.InsertRow();
  }
}
