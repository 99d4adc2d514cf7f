/*
 * Adds texts to the string table USysTable32, replaces them and looks up their ids. Field2 is the
 * string id, which rows of different localities can share; Field3 holds the encrypted locality,
 * Field4 the encrypted text, and Field1 identifies the single row. Both add routines build an
 * INSERT that computes the next id and hand it to InsertNewString, which runs it and reads the id
 * back from the new row. SetString instead takes an id and a locality and updates the matching row
 * or inserts one.
 */
#include "schema/strings.h"

#include <memory>

#include "platform/oledb/error_records.h"
#include "schema/cipher_literal.h"
#include "schema/encrypted_columns.h"
#include "schema/statement_text.h"
#include "support/conversions.h"
#include "support/shared_record_sets.h"

using Qub::OLEDB::IOLEDBRecordSet;
using Qub::OLEDB::OLEDBSession;

namespace {

using StringsTable = OLEDBCryptoRecordTable<CStringsAccessor>;

// A null cipher context is an "Encrypt Error" here, before anything runs.
CStringW EncryptLocality(CColumnCrypto* crypto, LONG locality) { return Qub::Schema::EncryptedInt(crypto, locality); }

// A text beyond kMaxText characters is cut without an error. The cut comes before the encryption,
// as cipher text itself cannot be shortened.
CStringW EncryptText(CColumnCrypto* crypto, const CStringW& text) {
  return Qub::Schema::EncryptedText(crypto, std::u16string_view(text).substr(0, CStringsAccessor::kMaxText));
}

// The string id of the row that the last insert of `session` wrote. Both
// add routines insert one row with one statement, which computes the new
// id itself; reading it back by the session's own last row, rather than by
// the greatest row id, keeps adds on other sessions from answering for it.
LONG StringIdOfInsertedRow(OLEDBSession& session, CColumnCrypto* crypto) {
  LONG rowId = 0;
  {
    // The block closes this record set before the next statement is opened. If no row comes back,
    // rowId stays 0.
    Qub::OLEDB::OLEDBRecordSet<CLastIdentityAccessor> identity(session);
    if (identity.MoveFirst()) rowId = identity.m_id.value;
  }
  const CStringW sql =
      u"SELECT Field1,Field2,Field3,Field4 FROM USysTable32 WHERE (Field1=" + Qub::IntToString(rowId, 10) + u")";
  OLEDBCryptoRecordSet<CStringsAccessor> row(session, crypto, sql.c_str());
  if (!row.MoveFirst()) {
    platform::oledb::SetProviderError(E_FAIL, std::u16string(u"The inserted string row cannot be read back"));
    throw Qub::OLEDB::ExceptionDB(E_FAIL);
  }
  return row.m_idString.value;
}

LONG InsertNewString(CStringW sql, OLEDBSession& session, CColumnCrypto* crypto) {
  auto table = std::make_unique<StringsTable>(session, crypto);
  table->Open(sql.c_str(), false);
  // An INSERT fed by a SELECT without rows succeeds and inserts nothing. AddString meets this when
  // USysTable1 is empty, so the row count is what reveals it.
  if (table->RowsAffected() != 1) {
    platform::oledb::SetProviderError(E_FAIL, std::u16string(u"The settings row is missing"));
    throw Qub::OLEDB::ExceptionDB(E_FAIL);
  }
  // Releases the record set of the insert before the read-back opens its own on the same session.
  table.reset();
  return StringIdOfInsertedRow(session, crypto);
}

}  // namespace

// Answers with the string id of the row that has the greatest Field1, which need not be the
// greatest string id: if that row holds 4, the result is 4 even when another row holds 9.
LONG GetLastStringId(OLEDBSession& session, CColumnCrypto* crypto) {
  LONG rowId = 0;
  {
    Qub::OLEDB::OLEDBRecordSet<CLastIdentityAccessor> greatest(session, u"SELECT MAX(Field1) FROM USysTable32");
    // MAX over an empty table still yields one row, holding NULL, so the status is tested besides
    // the fetch.
    if (!greatest.MoveFirst() || greatest.m_id.status != DBSTATUS_S_OK) return 0;
    rowId = greatest.m_id.value;
  }
  const CStringW sql =
      u"SELECT Field1,Field2,Field3,Field4 FROM USysTable32 WHERE (Field1=" + Qub::IntToString(rowId, 10) + u")";
  OLEDBCryptoRecordSet<CStringsAccessor> row(session, crypto, sql.c_str());
  return row.MoveFirst() ? row.m_idString.value : 0;
}

LONG AddString(const CStringW& text, OLEDBSession& session, CColumnCrypto* crypto) {
  // The new id is the greatest Field2 plus 1: 8 after 7, and 1 in an empty table. The locality is
  // copied from the settings row as stored cipher text, without being decrypted.
  CStringW sql =
      u"INSERT INTO USysTable32 (Field2,Field3,Field4) SELECT (SELECT IFNULL(MAX(Field2),0)+1 FROM "
      u"USysTable32),USysTable1.Field6,'?STRING' FROM USysTable1 LIMIT 1";
  sql.Replace(u"?STRING", EncryptText(crypto, text));
  return InsertNewString(sql, session, crypto);
}

LONG AddStringForLocality(const CStringW& text, OLEDBSession& session, CColumnCrypto* crypto) {
  // An aggregate without GROUP BY yields one row even from an empty table, so this insert, unlike
  // AddString, does not depend on the settings row.
  CStringW sql =
      u"INSERT INTO USysTable32 (Field2,Field3,Field4) SELECT (IFNULL(MAX(Field2),0)+1),'?LOCALITY','?STRING' FROM "
      u"USysTable32 LIMIT 1";
  // The locality is fixed at 1. Its cipher text is Base64 and has no question mark, so the next
  // Replace cannot match inside it.
  sql.Replace(u"?LOCALITY", EncryptLocality(crypto, 1));
  sql.Replace(u"?STRING", EncryptText(crypto, text));
  return InsertNewString(sql, session, crypto);
}

void SetString(LONG idString, LONG locality, const CStringW& text, OLEDBSession& session, CColumnCrypto* crypto) {
  // The stored locality is compared as cipher text, so a row is found only when the same locality
  // encrypts to the same text.
  const CStringW localityCipher = EncryptLocality(crypto, locality);
  CStringW select =
      u"SELECT Field1,Field2,Field3,Field4 FROM USysTable32 WHERE (Field2=?IDSTRING) AND (Field3='?LOCALITY')";
  select.Replace(u"?IDSTRING", Qub::IntToString(idString, 10));
  select.Replace(u"?LOCALITY", localityCipher);

  auto table = std::make_unique<StringsTable>(session, crypto);
  table->OpenCommand(select.c_str());
  if (table->MoveFirst()) {
    CStringsAccessor::SetText(*table, text);
    CStringsAccessor::UpdateRow(*table, idString, localityCipher);
    return;
  }
  // No row exists for this id and locality. The record is filled first because the INSERT takes
  // both cipher texts from its buffers.
  table->m_idString.value = idString;
  table->m_idString.length = 0;
  table->m_idString.status = DBSTATUS_S_OK;
  Qub::Schema::SetEncryptedInt(crypto, locality, table->m_locality);
  CStringsAccessor::SetText(*table, text);
  CStringW insert;
  insert.Format("INSERT INTO USysTable32 (Field2,Field3,Field4) VALUES(%d,'%s','%s')", idString,
                Qub::Schema::CipherLiteral(table->m_locality.value), Qub::Schema::CipherLiteral(table->m_text.value));
  table->Open(insert.c_str(), false);
}

IOLEDBRecordSet<CStringsAccessor>& CStringsAccessor::SetText(IOLEDBRecordSet<CStringsAccessor>& recordSet,
                                                             const CStringW& text) {
  Qub::SetEncryptedStringTruncated<kMaxText>(recordSet.m_pCrypto, text, recordSet.m_text);
  return recordSet;
}

// `locality` is pasted between quotes, so it is checked to be cipher text before any SQL is built.
// It selects the row, while the record's own m_locality is a value to be written.
CStringW CStringsAccessor::GetUpdateSql(const CStringsAccessor& record, LONG idString, const CStringW& locality) {
  Qub::Schema::RequireCipherText(std::u16string_view(locality));
  CStringW sql = u"UPDATE USysTable32 SET ";
  bool appended = false;
  if (record.m_idString.status != DBSTATUS_S_IGNORE) {
    sql += u"Field2=";
    sql += Qub::IntToString(record.m_idString.value, 10);
    appended = true;
  }
  Qub::Schema::AppendCipherSetClause<45>(sql, record.m_locality, u"Field3", appended);
  Qub::Schema::AppendCipherSetClause<3316>(sql, record.m_text, u"Field4", appended);
  // The condition is filled on its own and joined afterwards, so the replacements do not scan the
  // SET clauses.
  CStringW where = u"WHERE(Field2=?IDSTRING) AND (Field3='?LOCALITY')";
  where.Replace(u"?IDSTRING", Qub::IntToString(idString, 10));
  where.Replace(u"?LOCALITY", locality);
  return sql + where;
}

void CStringsAccessor::UpdateRow(IOLEDBRecordSet<CStringsAccessor>& recordSet, LONG idString,
                                 const CStringW& locality) {
  const CStringW sql = GetUpdateSql(recordSet, idString, locality);
  recordSet.Open(sql.c_str(), false);
}
