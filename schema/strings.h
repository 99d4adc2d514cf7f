// The localized string table (USysTable32): new string ids, the text of a
// string id in one locality, and the categories with their names in the
// current locality (the locality of the settings row).
//
// Every routine runs on the caller's session with the caller's cipher
// context and opens no transaction; database failures are thrown as
// Qub::OLEDB::ExceptionDB, cipher failures as Qub::ExceptionCrypto.
#pragma once

#include "schema/directory_accessors.h"
#include "support/column_crypto.h"
#include "support/data_source.h"
#include "support/record_set.h"

// The string id of the row with the greatest row id, 0 for an empty table.
LONG GetLastStringId(Qub::OLEDB::OLEDBSession& session, CColumnCrypto* crypto);

// Stores `text` (cut to its first 1023 characters) under a new string id,
// one more than the greatest in the table, in the locality of the settings
// row, and returns that id: the id of the row this call inserted, also
// while other sessions add strings. Throws Qub::OLEDB::ExceptionDB with
// E_FAIL, inserting nothing, when there is no settings row.
LONG AddString(const CStringW& text, Qub::OLEDB::OLEDBSession& session, CColumnCrypto* crypto);

// The same in locality 1, whatever the settings row says.
LONG AddStringForLocality(const CStringW& text, Qub::OLEDB::OLEDBSession& session, CColumnCrypto* crypto);

// Stores `text` (cut to 1023 characters) as the text of `idString` in
// `locality`: changes the row of that pair when it exists, else inserts
// one, whether or not the id has rows in other localities.
void SetString(LONG idString, LONG locality, const CStringW& text, Qub::OLEDB::OLEDBSession& session,
               CColumnCrypto* crypto);

// One category with its name in the current locality: category id,
// encrypted category number, encrypted name. A category whose name has no
// row in that locality is not returned. Requery with a policy id gives the
// categories linked to that policy.
class CCategoryStringAccessor : public CCryptoViewAccessor<CCategoryStringAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand =
      u"SELECT USysTable7.Field1,USysTable7.Field2,USysTable32.Field4 FROM USysTable7,USysTable32,USysTable1 WHERE "
      u"(USysTable7.Field3=USysTable32.Field2) AND (USysTable32.Field3=USysTable1.Field6)";
  CCategoryStringAccessor()
      : CCryptoViewAccessor(
            u"SELECT USysTable7.Field1,USysTable7.Field2,USysTable32.Field4 FROM USysTable7,USysTable32,USysTable1 "
            u"WHERE (USysTable7.Field1 IN (SELECT Field2 FROM USysTable6 WHERE Field1 = ?)) AND "
            u"(USysTable7.Field3=USysTable32.Field2) AND (USysTable32.Field3=USysTable1.Field6)") {}

  Qub::OLEDB::I4Column m_id;
  Qub::OLEDB::StrColumn<45> m_number;
  Qub::OLEDB::StrColumn<3316> m_name;

  BEGIN_COLUMN_MAP(CCategoryStringAccessor)
    COLUMN_ENTRY(1, m_id)
    COLUMN_ENTRY(2, m_number)
    COLUMN_ENTRY(3, m_name)
  END_COLUMN_MAP()
};
