// Building blocks of the statements that the table routines run: decimal
// and cipher texts for placeholders, the text of an encrypted column, and
// running a statement with texts bound to its markers.
//
// What is pasted into a statement is only ever a decimal number or cipher
// text that the cipher has just produced (Base64, which holds no quote).
// Texts that come from a record (which may have been read from the
// database) or from outside are bound as parameters instead.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "platform/com/atlstr.h"
#include "platform/com/guid.h"
#include "support/column_crypto.h"
#include "support/exceptions.h"
#include "support/record_set.h"

namespace Qub::Schema {

// Signed decimal text, as placeholders and appended ids take it.
CStringW Decimal(LONG value);

// Replaces every occurrence of `token` in `text` by `value`; returns `text`.
CStringW& Fill(CStringW& text, std::u16string_view token, std::u16string_view value);

// The cipher texts of a 4-byte integer (width 45), a 2-byte integer (42), a
// double or DATE (52) and a text with its terminator (EncryptStr), widened.
// Throw Qub::ExceptionCrypto "Encrypt Error" when `crypto` is null or the
// cipher fails.
CStringW EncryptedInt(CColumnCrypto* crypto, LONG value);
// `*crypto`; throws Qub::ExceptionCrypto "Encrypt Error" when it is null.
CColumnCrypto& RequireCipher(CColumnCrypto* crypto);
CStringW EncryptedShort(CColumnCrypto* crypto, SHORT value);
CStringW EncryptedDouble(CColumnCrypto* crypto, double value);
CStringW EncryptedText(CColumnCrypto* crypto, std::u16string_view text);
// The cipher text of a GUID's braced upper-case form, as USysTable4.Field18
// holds it.
CStringW EncryptedGuid(CColumnCrypto* crypto, const GUID& guid);

// The 8-bit text of an encrypted column's buffer, up to its first zero (or
// the end of the buffer), widened character by character.
CStringW ColumnText(const char* value, std::size_t capacity);
template <std::size_t N>
CStringW ColumnText(const char (&value)[N]) {
  return ColumnText(value, N);
}

// Runs `statement`, which returns no rows, through the record set's Open
// without binding, with `texts` bound in order to the markers ?1, ?2, ...
// The record set keeps none of these parameters afterwards, also when the
// statement fails (Qub::OLEDB::ExceptionDB passes to the caller).
template <class T>
void RunBound(Qub::OLEDB::IOLEDBRecordSet<T>& recordSet, const CStringW& statement,
              std::initializer_list<std::u16string_view> texts = {}) {
  struct Clear {
    Qub::OLEDB::IOLEDBRecordSet<T>& rs;
    ~Clear() { rs.ClearParameterTexts(); }
  } clear{recordSet};
  recordSet.ClearParameterTexts();
  ULONG ordinal = 1;
  for (std::u16string_view text : texts) recordSet.SetParameterText(ordinal++, text);
  recordSet.Open(statement.c_str(), false);
}

// Records an encryption into `column`: its cipher length and
// DBSTATUS_S_OK. A length of 0 or less (the text did not fit) would leave a
// value that decrypts to nothing, so it throws Qub::ExceptionCrypto
// "Encrypt Error" and leaves the length and status as they were.
template <class Column>
void MarkEncrypted(Column& column, int length) {
  if (length <= 0) throw ExceptionCrypto(u"Encrypt Error", length);
  column.length = static_cast<DBLENGTH>(length);
  column.status = DBSTATUS_S_OK;
}

// Encrypts the 4-byte `value` into a column of width 45 and marks it as
// above. Throws Qub::ExceptionCrypto when `crypto` is null or the cipher
// fails.
template <class Column>
void SetEncryptedInt(CColumnCrypto* crypto, LONG value, Column& column) {
  static_assert(sizeof(column.value) == 45, "an encrypted 4-byte integer column");
  if (crypto == nullptr) throw ExceptionCrypto(u"Encrypt Error", -1);
  MarkEncrypted(column, crypto->EncryptInt(&value, column.value, sizeof column.value));
}

// Fills "?IDPOLICY" with `newPolicy` and "?IDBASEPOLICY" with `basePolicy`
// in the copy statement `sql` and runs it as RunBound does.
template <class T>
void RunCopyFromBase(Qub::OLEDB::IOLEDBRecordSet<T>& recordSet, CStringW sql, LONG newPolicy, LONG basePolicy) {
  Fill(sql, u"?IDPOLICY", Decimal(newPolicy));
  Fill(sql, u"?IDBASEPOLICY", Decimal(basePolicy));
  RunBound(recordSet, sql);
}

// Opens `statement`, which returns rows, with binding and with `texts`
// bound in order to the markers ?1, ?2, ... The texts stay bound to the
// record set, so that a reopen of the same statement finds them again.
template <class T>
void OpenWithTexts(Qub::OLEDB::IOLEDBRecordSet<T>& recordSet, const CStringW& statement,
                   std::initializer_list<std::u16string_view> texts) {
  recordSet.ClearParameterTexts();
  ULONG ordinal = 1;
  for (std::u16string_view text : texts) recordSet.SetParameterText(ordinal++, text);
  recordSet.OpenCommand(statement.c_str());
}

}  // namespace Qub::Schema
