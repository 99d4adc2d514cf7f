// Routines that the Manager's facets share: the plain values of cipher
// columns, the localized texts of a row and the error record that names an
// entity number.
#pragma once

#include "platform/com/atlstr.h"
#include "support/column_crypto.h"
#include "support/data_source.h"
#include "support/event_log.h"

namespace Qub::Manager {

// The plain value of the fixed-size cipher column text `text`. Cipher
// errors are thrown as Qub::ExceptionCrypto (CColumnCrypto::Decrypt).
template <class T>
T DecryptValue(CColumnCrypto& crypto, const char* text) {
  T value{};
  crypto.Decrypt(text, value);
  return value;
}

// The plain text of the cipher column text `text` (CColumnCrypto::DecryptStr).
inline CStringW DecryptText(CColumnCrypto& crypto, const char* text) {
  CStringW plain;
  crypto.DecryptStr(plain, text);
  return plain;
}

// The texts of `idName` and `idDescription` in the locality of the
// settings row, each the empty string when the id has no text there.
// Database errors are thrown as Qub::OLEDB::ExceptionDB, cipher errors as
// Qub::ExceptionCrypto; the outputs are written only when both were read.
void LoadLocalizedTexts(CStringW& name, CStringW& description, LONG idName, LONG idDescription,
                        Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto);

// An unforced error record (event id 0xC0001000) of `text` with every "?"
// replaced by `number` in signed decimal, for `user`.
Qub::CEventLogRecord MakeErrorRecordWithNumber(const CStringW& text, LONG number, const CSid& user);

}  // namespace Qub::Manager
